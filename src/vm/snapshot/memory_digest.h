#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vm/snapshot/snapshot_file.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The read size used when hashing a memory file: bounds the memory the
// digest needs whatever the guest size.
inline constexpr std::size_t kDigestReadSize = 65536;

// An incremental SHA-256 computation. A failure of the library (it cannot
// allocate its context) is kept and reported by finish().
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of every byte passed to update; call once.
  std::expected<Sha256Digest, MicrovmError> finish();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
  bool failed_ = false;
};

// 64 lower-case hexadecimal digits.
std::string digest_to_hex(const Sha256Digest& digest);
// SHA-256 of bytes, as digest_to_hex text.
std::string memory_sha256_hex(std::string_view bytes);

// SHA-256 of the first `size` bytes of an open snapshot file, read from
// offset 0 in kDigestReadSize pieces; a file shorter than `size` is an I/O
// error.
std::expected<std::string, MicrovmError> snapshot_file_sha256_hex(const SnapshotFile& file, std::uint64_t size);
// The same for the first `size` bytes of a descriptor the caller owns.
std::expected<std::string, MicrovmError> fd_sha256_hex(int fd, std::uint64_t size);
// SHA-256 of a whole file, opened as open_snapshot_file opens it.
std::expected<std::string, MicrovmError> file_sha256_hex(const std::filesystem::path& path);

// An absent expected digest passes; otherwise the texts must have the same
// length and be equal ignoring ASCII case, else "memory.bin hash mismatch
// ({path}): expected {expected}, actual {actual}" (snapshot-format error).
std::expected<void, MicrovmError> verify_memory_hash(const std::filesystem::path& path, std::string_view actual_hex,
                                                     const std::optional<std::string>& expected_hex);

}  // namespace quorrel::vm
