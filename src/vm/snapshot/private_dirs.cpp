/*
 * Creates each component of a path in turn with mkdir, as mkdir -p does. Components that already
 * exist as directories are accepted, and the first other failure is reported as an I/O error.
 */
#include "vm/snapshot/private_dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/io_error.h"

namespace quorrel::vm {

std::expected<void, MicrovmError> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (prefix == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), kPrivateDirMode) == 0) continue;
    const int err = errno;
    struct stat st {};
    // EEXIST alone is not enough: stat must show that the existing entry is a directory, otherwise
    // ENOTDIR is reported.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(MicrovmError::io(core::IoError::from_errno(err == EEXIST ? ENOTDIR : err)));
  }
  return {};
}

}  // namespace quorrel::vm
