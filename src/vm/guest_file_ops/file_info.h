#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorrel::vm {

// What a guest path names. The text forms are those the file scripts print.
enum class FileType : std::uint8_t { File = 0, Dir = 1, Symlink = 2, Other = 3 };

// "file", "dir", "symlink" or "other".
std::string_view file_type_name(FileType type);

// Metadata of one guest path, described without following a final symbolic link.
struct FileStat {
  std::string path;  // as the caller gave it
  bool is_dir = false;
  bool is_file = false;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // raw st_mode, file-type bits included
  std::optional<std::uint64_t> modified_ms;

  friend bool operator==(const FileStat&, const FileStat&) = default;
};

// One entry of a guest directory listing.
struct DirEntry {
  std::string name;  // the last path component
  FileType file_type = FileType::Other;
  std::uint64_t size = 0;
  bool is_symlink = false;

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

}  // namespace quorrel::vm
