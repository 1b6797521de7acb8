#pragma once

// File operations of the OS level. The sandboxed process shares the host's
// file system, so these act on host paths directly, with the host program's
// rights. Paths beneath the sandbox's read-write trees are walked without
// following any symbolic link there (the sandbox could have planted it);
// the trees' roots and everything outside them resolve as usual.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/error.h"
#include "sdk/file_info.h"

namespace quorrel::sdk {

using ReadWriteTrees = std::span<const std::filesystem::path>;

// The largest file read_host_file hands back (64 MiB). The sandboxed command
// can make a file of any apparent size (a sparse one costs it nothing), and
// the whole file is held in the host process, twice while it becomes a
// Python object.
inline constexpr std::uint64_t kMaxHostReadFileBytes = 64 * 1024 * 1024;

// validate_host_file_path, then the whole file. Only a regular file of at
// most kMaxHostReadFileBytes is read (an I/O error of kind InvalidInput
// otherwise, naming the path); the name is opened without waiting for a
// FIFO's other end, and a file that grows past the cap while it is read is
// refused the same way.
SdkResult<std::string> read_host_file(std::string_view path, ReadWriteTrees trees);
// validate_host_file_path, then creates or truncates the file and writes
// `data` (a new file's permissions follow the process's umask).
SdkResult<void> write_host_file(std::string_view path, std::string_view data, ReadWriteTrees trees);
// validate_path, then the metadata of the path, following symbolic links.
SdkResult<FileStat> stat_host_path(std::string_view path);
// No path check. Every entry but "." and "..", in the directory's order,
// described without following symbolic links; an entry whose metadata
// cannot be read is left out.
SdkResult<std::vector<DirEntry>> list_host_dir(std::string_view path);
// validate_path; then whether the metadata (following symbolic links) can be
// read, so a dangling symbolic link is absent.
SdkResult<bool> host_path_exists(std::string_view path);
// validate_path; a directory is removed only when empty, anything else
// (a path whose metadata cannot be read included) is unlinked. A symbolic
// link beneath a read-write tree is removed itself, never followed.
SdkResult<void> remove_host_path(std::string_view path, ReadWriteTrees trees);
// validate_path on both, then rename.
SdkResult<void> rename_host_path(std::string_view from, std::string_view to, ReadWriteTrees trees);

}  // namespace quorrel::sdk
