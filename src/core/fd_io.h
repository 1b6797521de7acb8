#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace quorrel::core {

// Whole-descriptor reads and writes, each retried across EINTR and short
// transfers. Errors are errno values.

// Reads `fd` to its end and appends the bytes to `out`, sized up front from
// fstat so that a regular file is read without reallocation. With a
// `limit`, reading stops once more than `limit` bytes were appended (at most
// limit + 1 are), so a caller tells a source that fits from one that does
// not without ever holding more of it.
std::expected<void, int> append_fd_contents(int fd, std::string& out,
                                            std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes all of `data` to `fd`.
std::expected<void, int> write_all(int fd, std::string_view data);

}  // namespace quorrel::core
