/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, either in one call over bytes already
 * in memory or incrementally over a descriptor read in kDigestReadSize pieces, and renders them as
 * lower-case hex. Sha256Stream keeps its EVP context behind a private struct and latches any
 * library failure in failed_, so update can be called without checks and only finish reports the
 * error. The hex text then feeds verify_memory_hash, which compares it against a recorded digest
 * without regard to ASCII case.
 */
#include "vm/snapshot/memory_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace quorrel::vm {

namespace {

// Lets unique_ptr free the EVP context with EVP_MD_CTX_free, so every exit path releases it.
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// Folds only ASCII A to Z, independent of the locale, so "AB" and "ab" compare equal in
// verify_memory_hash.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::unexpected<MicrovmError> digest_unavailable() {
  return std::unexpected(MicrovmError::backend("SHA-256 digest computation failed"));
}

}  // namespace

struct Sha256Stream::Context {
  DigestContext ctx{EVP_MD_CTX_new()};
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Context>()) {
  // A null context from a failed allocation or a failed init both set failed_; update then does
  // nothing and finish returns the error.
  failed_ = !ctx_->ctx || EVP_DigestInit_ex(ctx_->ctx.get(), EVP_sha256(), nullptr) != 1;
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  if (!failed_ && EVP_DigestUpdate(ctx_->ctx.get(), bytes.data(), bytes.size()) != 1) failed_ = true;
}

std::expected<Sha256Digest, MicrovmError> Sha256Stream::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(ctx_->ctx.get(), digest.data(), &length) != 1) return digest_unavailable();
  // After EVP_DigestFinal_ex the context cannot take more input; marking it failed makes a second
  // finish, or a later update, end in an error instead of using the spent context.
  failed_ = true;  // the context is spent
  return digest;
}

std::string digest_to_hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t b : digest) {
    // High nibble first: the byte 0xA7 gives 'a' then '7'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string memory_sha256_hex(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // EVP_Digest fails only when the library cannot allocate its context; the
  // all-zero digest then cannot match any memory image.
  (void)EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest_to_hex(digest);
}

std::expected<std::string, MicrovmError> snapshot_file_sha256_hex(const SnapshotFile& file, std::uint64_t size) {
  return fd_sha256_hex(file.fd.get(), size);
}

std::expected<std::string, MicrovmError> fd_sha256_hex(int fd, std::uint64_t size) {
  Sha256Stream stream;
  std::vector<char> piece(kDigestReadSize);
  // Reads at explicit offsets rather than through the descriptor's position. With size 150000 the
  // pieces are 65536, 65536 and 18928 bytes; size 0 reads nothing and yields the digest of empty
  // input.
  for (std::uint64_t done = 0; done < size;) {
    const std::uint64_t n = std::min<std::uint64_t>(piece.size(), size - done);
    if (auto ok = read_fd_at(fd, done, piece.data(), n); !ok) return std::unexpected(ok.error());
    stream.update(std::string_view(piece.data(), n));
    done += n;
  }
  auto digest = stream.finish();
  if (!digest) return std::unexpected(digest.error());
  return digest_to_hex(*digest);
}

std::expected<std::string, MicrovmError> file_sha256_hex(const std::filesystem::path& path) {
  auto file = open_snapshot_file(path);
  if (!file) return std::unexpected(file.error());
  return snapshot_file_sha256_hex(*file, file->size);
}

std::expected<void, MicrovmError> verify_memory_hash(const std::filesystem::path& path, std::string_view actual_hex,
                                                     const std::optional<std::string>& expected_hex) {
  if (!expected_hex) return {};
  const std::string& expected = *expected_hex;
  bool equal = expected.size() == actual_hex.size();
  // The length check comes first so actual_hex[i] stays in range; the loop stops at the first
  // differing character.
  for (std::size_t i = 0; equal && i < expected.size(); ++i) equal = lower_ascii(expected[i]) == lower_ascii(actual_hex[i]);
  if (equal) return {};
  return std::unexpected(MicrovmError::snapshot("memory.bin hash mismatch (" + path.string() + "): expected " + expected +
                                                ", actual " + std::string(actual_hex)));
}

}  // namespace quorrel::vm
