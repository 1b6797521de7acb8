#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/io_error.h"
#include "core/unique_fd.h"

namespace quorrel::os {

// Whether the last component of a path is followed when it is a symbolic
// link outside the read-write trees (reading and writing a file follow it;
// removing and renaming act on the link itself).
enum class FinalLink { Follow, Keep };

// Where a host path leads, as a directory and one name in it.
struct HostPathAt {
  core::UniqueFd dir;
  // A single component; "." when the path names the root directory itself.
  std::string name;
  // The name lies beneath one of the sandbox's read-write trees, where a
  // sandboxed command may have put it: it must not be followed if it is a
  // symbolic link, and no link was followed to get there.
  bool beneath_tree = false;
};

// Resolves `path` (absolute, or relative to the working directory) the way
// the host's own file methods must: symbolic links the host made are
// followed, but once the walk has entered one of `read_write_trees` (found
// by the identity of each tree's root directory, whichever way it is
// reached) no further link is followed, since the sandbox could have made
// it; a link found there ends the walk with ELOOP (or ENOTDIR as the kernel
// reports it). The tree roots themselves are the host's and are followed
// like any host path. The path must not contain ".." (callers check it).
std::expected<HostPathAt, core::IoError> resolve_host_path(std::string_view path,
                                                           std::span<const std::filesystem::path> read_write_trees,
                                                           FinalLink final_link);

}  // namespace quorrel::os
