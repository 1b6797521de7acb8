#pragma once

// Opening the files of a snapshot directory. A snapshot directory may come
// from anywhere, so each file is opened once, without following a symbolic
// link and without blocking on a FIFO, and must be a regular file; every
// later read (size, digest, contents) uses that one descriptor, so the bytes
// that are checked are the bytes that are used.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/unique_fd.h"
#include "vm/vm/microvm_config.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

struct SnapshotFile {
  core::UniqueFd fd;
  std::uint64_t size = 0;  // from fstat right after opening
};

// Opens `path` read-only. A missing or unreadable file is an I/O error; a
// symbolic link is "snapshot file is a symbolic link: {path}" and anything
// else that is not a regular file (FIFO, device, directory, socket) is
// "snapshot file is not a regular file: {path}" (snapshot-format errors).
std::expected<SnapshotFile, MicrovmError> open_snapshot_file(const std::filesystem::path& path);

// Reads exactly `size` bytes at `offset` of `file` into `out`, which must
// hold that many; a file that has become shorter is an I/O error
// ("failed to fill whole buffer").
std::expected<void, MicrovmError> read_snapshot_file_at(const SnapshotFile& file, std::uint64_t offset, char* out,
                                                        std::uint64_t size);
// The same for a descriptor the caller owns.
std::expected<void, MicrovmError> read_fd_at(int fd, std::uint64_t offset, char* out, std::uint64_t size);

// The size of a VM's guest memory, which its memory image must have.
inline std::uint64_t guest_memory_bytes(const MicrovmConfig& config) { return std::uint64_t{config.memory_mb} * 1048576; }

// "guest memory file size mismatch: file has {size}, expected {expected}".
MicrovmError memory_file_size_mismatch(std::uint64_t size, std::uint64_t expected);

}  // namespace quorrel::vm
