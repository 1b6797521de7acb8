#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorrel::vm {

// Whole-file reads and writes on the host. Errors are errno values.

// Reads the file to its end and appends its bytes to `out` (no intermediate copy).
std::expected<void, int> append_file_contents(const std::filesystem::path& path, std::string& out);
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// Creates (or truncates) a regular file readable and writable by its owner
// only (0600 before the umask) and writes `data` to it. A symbolic link at
// `path` is refused (ELOOP).
std::expected<void, int> write_private_file(const std::filesystem::path& path, std::string_view data);

}  // namespace quorrel::vm
