/*
 * Opens one snapshot file, checks through its descriptor that it is a regular file and records its
 * size, then reads exact byte ranges through that same descriptor. read_fd_at loops until the
 * requested count is filled, and reports an end of file before that as an UnexpectedEof I/O error.
 */
#include "vm/snapshot/snapshot_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/io_error.h"

namespace quorrel::vm {

namespace {

std::unexpected<MicrovmError> io_error(int err) { return std::unexpected(MicrovmError::io(core::IoError::from_errno(err))); }

}  // namespace

std::expected<SnapshotFile, MicrovmError> open_snapshot_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once instead of
  // waiting; it changes nothing for a regular file.
  SnapshotFile file{core::UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)), 0};
  // With O_NOFOLLOW, a symbolic link as the last component makes open fail with ELOOP, which is
  // reported as a snapshot-format error instead of an I/O error.
  if (!file.fd) {
    if (errno == ELOOP) return std::unexpected(MicrovmError::snapshot("snapshot file is a symbolic link: " + path.string()));
    return io_error(errno);
  }
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return io_error(errno);
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(MicrovmError::snapshot("snapshot file is not a regular file: " + path.string()));
  }
  // The size comes from the open descriptor, so it describes the file that will be read even if
  // the path is replaced later.
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

std::expected<void, MicrovmError> read_snapshot_file_at(const SnapshotFile& file, std::uint64_t offset, char* out,
                                                        std::uint64_t size) {
  return read_fd_at(file.fd.get(), offset, out, size);
}

std::expected<void, MicrovmError> read_fd_at(int fd, std::uint64_t offset, char* out, std::uint64_t size) {
  std::uint64_t done = 0;
  while (done < size) {
    // pread leaves the descriptor's file offset untouched; done advances both the buffer and the
    // file position after a partial read, and EINTR retries without counting anything.
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(errno);
    if (n == 0) {
      return std::unexpected(
          MicrovmError::io(core::IoError::custom(core::IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
    }
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

MicrovmError memory_file_size_mismatch(std::uint64_t size, std::uint64_t expected) {
  return MicrovmError::snapshot("guest memory file size mismatch: file has " + std::to_string(size) + ", expected " +
                                std::to_string(expected));
}

}  // namespace quorrel::vm
