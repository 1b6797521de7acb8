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

// validate_host_file_path, then the whole file.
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
