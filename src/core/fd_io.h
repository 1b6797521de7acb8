#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorrel::core {

// Whole-descriptor reads and writes, each retried across EINTR and short
// transfers. Errors are errno values.

// Reads `fd` to its end and appends the bytes to `out`, sized up front from
// fstat so that a regular file is read without reallocation.
std::expected<void, int> append_fd_contents(int fd, std::string& out);

// Writes all of `data` to `fd`.
std::expected<void, int> write_all(int fd, std::string_view data);

}  // namespace quorrel::core
