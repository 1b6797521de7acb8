#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorrel::sdk {

// One entry of a directory listing, from the host or from a guest.
struct DirEntry {
  std::string name;       // UTF-8
  std::string file_type;  // "file", "dir", "symlink" (guests only) or "other"
  std::uint64_t size = 0;
  bool is_symlink = false;

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// Metadata of one path, from the host or from a guest.
struct FileStat {
  bool is_dir = false;
  bool is_file = false;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;                   // raw st_mode, file-type bits included
  std::optional<std::int64_t> modified_ms;  // absent before the epoch or when unknown

  friend bool operator==(const FileStat&, const FileStat&) = default;
};

}  // namespace quorrel::sdk
