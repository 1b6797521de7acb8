#pragma once

// Directories that hold guest memory images (snapshots, golden images) are
// private to the user who runs the VMs.
#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

inline constexpr mode_t kPrivateDirMode = 0700;

// mkdir -p of `dir`: every missing component is created with
// kPrivateDirMode (before the umask); components that exist already are kept
// as they are. A component that exists and is not a directory is ENOTDIR;
// every failure is an I/O error.
std::expected<void, MicrovmError> create_private_dirs(const std::filesystem::path& dir);

}  // namespace quorrel::vm
