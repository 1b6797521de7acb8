/*
 * Moves microVM snapshots between three forms: an in-memory MicrovmSnapshot, a private directory
 * holding memory.bin and state.json, and the byte format made of encode_snapshot_header followed
 * by two length-prefixed blocks. Writing goes through write_snapshot_files, which records the
 * memory's SHA-256 in the state file. to_bytes later reopens memory.bin, checks its size against
 * the configured guest memory and its content against that digest, and only then emits bytes.
 * write_snapshot_dir owns the directory it creates and deletes it if any later step fails.
 */
#include "vm/snapshot/microvm_snapshot.h"

#include "core/base64.h"
#include "vm/kvm/guest_memory.h"
#include "vm/kvm/host_file.h"
#include "core/little_endian.h"
#include "vm/snapshot/memory_digest.h"
#include "vm/snapshot/snapshot_bytes.h"
#include "vm/snapshot/snapshot_dir.h"
#include "vm/snapshot/snapshot_file.h"
#include "vm/snapshot/snapshot_state_file.h"

namespace quorrel::vm {

namespace {

std::unexpected<MicrovmError> io_error(int err) { return std::unexpected(MicrovmError::io(core::IoError::from_errno(err))); }

// An invalid snapshot becomes a fixed snapshot-format message, an error carrying an I/O cause
// keeps that cause, and any other error keeps its text.
MicrovmError from_core_error(const core::SandboxError& e) {
  if (e.kind() == core::SandboxError::Kind::InvalidSnapshot) return MicrovmError::snapshot("invalid file snapshot");
  if (const auto* io = e.io_error()) return MicrovmError::io(*io);
  return MicrovmError::snapshot(e.to_string());
}

}  // namespace

std::expected<void, MicrovmError> write_snapshot_files(const std::filesystem::path& dir,
                                                       const core::SandboxConfig& sandbox_config,
                                                       const MicrovmConfig& microvm_config, std::string_view memory,
                                                       std::string_view vcpu_state) {
  // memory.bin is written before state.json; the digest stored in the state comes from the same
  // in-memory bytes, not from rereading the file.
  if (auto ok = write_private_file(dir / kMemoryFileName, memory); !ok) return io_error(ok.error());
  SnapshotStateFile state;
  state.sandbox_config = sandbox_config;
  state.microvm_config = microvm_config;
  state.vcpu_state_base64 = core::base64_encode(vcpu_state);
  state.memory_hash = memory_sha256_hex(memory);
  auto json = state.to_json();
  if (!json) return std::unexpected(MicrovmError::snapshot("failed to serialize state.json: " + json.error()));
  if (auto ok = write_private_file(dir / kStateFileName, *json); !ok) return io_error(ok.error());
  return {};
}

std::expected<core::SandboxSnapshot, MicrovmError> write_snapshot_dir(const core::SandboxConfig& sandbox_config,
                                                                      const MicrovmConfig& microvm_config,
                                                                      std::string_view memory, std::string_view vcpu_state) {
  auto dir = create_snapshot_dir();
  if (!dir) return std::unexpected(dir.error());
  // Every step after the directory exists runs in one immediately invoked lambda, so the single
  // check below can remove the directory whichever step failed.
  auto persisted = [&]() -> std::expected<core::SandboxSnapshot, MicrovmError> {
    if (auto ok = write_snapshot_files(*dir, sandbox_config, microvm_config, memory, vcpu_state); !ok) {
      return std::unexpected(ok.error());
    }
    auto file = core::SandboxSnapshot::from_file(*dir / kMemoryFileName);
    if (!file) return std::unexpected(from_core_error(file.error()));
    return std::move(*file);
  }();
  if (!persisted) remove_snapshot_dir(*dir);
  return persisted;
}

std::expected<core::SandboxSnapshot, MicrovmError> MicrovmSnapshot::persist_to_files(MicrovmSnapshot snapshot) {
  return write_snapshot_dir(snapshot.sandbox_config, snapshot.microvm_config, snapshot.memory, snapshot.vcpu_state);
}

std::expected<std::string, MicrovmError> MicrovmSnapshot::to_bytes(const core::SandboxSnapshot& snapshot) {
  // A bytes-form snapshot already holds the encoded format and is returned unchanged; otherwise
  // the file form's path is used.
  if (const auto* bytes = snapshot.bytes()) return bytes->data;
  const auto& path = snapshot.file()->path;
  auto loaded = load_snapshot_state_from_memory_file(path);
  if (!loaded) return std::unexpected(loaded.error());

  auto out = encode_snapshot_header(loaded->sandbox_config, loaded->microvm_config);
  if (!out) return std::unexpected(out.error());
  // The memory file is read straight into its place in the output, then
  // hashed there: one read, no second copy of the image. A file larger than
  // the guest memory is refused before it is read.
  auto file = open_snapshot_file(path);
  if (!file) return std::unexpected(file.error());
  const std::uint64_t expected = guest_memory_bytes(loaded->microvm_config);
  if (file->size > expected) return std::unexpected(memory_file_size_mismatch(file->size, expected));
  const std::uint64_t memory_size = file->size;
  // Reserves room for everything appended below, so the buffer is not reallocated after
  // advise_huge_pages has been applied to its current storage.
  out->reserve(out->size() + 8 + memory_size + 1 + 8 + loaded->vcpu_state.size());
  advise_huge_pages(out->data(), out->capacity());
  const std::size_t length_at = out->size();
  // A zero placeholder for the memory length; the real length is patched in at length_at only
  // after the read and the digest check succeed.
  core::append_le<std::uint64_t>(*out, 0);
  const std::size_t memory_at = out->size();
  std::expected<void, MicrovmError> read = {};
  // The file is read straight into the string's new tail without filling it first. On a failed
  // read the callback returns memory_at, cutting the string back so that no unread bytes become
  // part of it.
  out->resize_and_overwrite(memory_at + memory_size, [&](char* data, std::size_t n) {
    read = read_snapshot_file_at(*file, 0, data + memory_at, memory_size);
    return read ? n : memory_at;
  });
  if (!read) return std::unexpected(read.error());
  // The digest covers the bytes where they sit in the output. A file shorter than guest memory is
  // not refused here; it passes only if the digest check does.
  const std::string digest = memory_sha256_hex(std::string_view(*out).substr(memory_at));
  if (auto ok = verify_memory_hash(path, digest, loaded->memory_hash); !ok) return std::unexpected(ok.error());
  std::string length;
  core::append_le<std::uint64_t>(length, memory_size);
  // Overwrites the 8-byte placeholder in place, so the memory block ends in the same
  // length-then-bytes layout that append_snapshot_block produces.
  out->replace(length_at, length.size(), length);
  append_snapshot_block(*out, loaded->vcpu_state);
  return std::move(*out);
}

std::expected<MicrovmSnapshot, MicrovmError> MicrovmSnapshot::from_bytes(std::string_view bytes) {
  auto view = decode_snapshot_bytes(bytes);
  if (!view) return std::unexpected(view.error());
  // The memory and state are copied out of the decoded views, so the result does not depend on
  // `bytes` outliving it.
  return MicrovmSnapshot{std::move(view->sandbox_config), std::move(view->microvm_config), std::string(view->memory),
                         std::string(view->vcpu_state)};
}

std::expected<std::string, MicrovmError> MicrovmSnapshot::encode() const {
  auto out = encode_snapshot_header(sandbox_config, microvm_config);
  if (!out) return std::unexpected(out.error());
  // The 16 covers the two 8-byte lengths that the two append_snapshot_block calls write.
  out->reserve(out->size() + 16 + memory.size() + vcpu_state.size());
  append_snapshot_block(*out, memory);
  append_snapshot_block(*out, vcpu_state);
  return out;
}

}  // namespace quorrel::vm
