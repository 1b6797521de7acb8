#include "core/fd_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorrel::core {

std::expected<void, int> append_fd_contents(int fd, std::string& out, std::size_t limit) {
  constexpr std::size_t kGrowthChunk = 65536;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  // Room for one byte beyond the reported size, so that a file of exactly
  // that size is read with no reallocation and its end is seen at once.
  const auto reported = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
  std::size_t want = std::min(reported, limit) + 1;
  std::size_t appended = 0;
  for (;;) {
    const std::size_t used = out.size();
    std::size_t got = 0;
    int error = 0;
    out.resize_and_overwrite(used + want, [&](char* p, std::size_t) {
      while (got < want) {
        const ssize_t n = ::read(fd, p + used + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      return used + got;
    });
    if (error != 0) {
      out.resize(used);
      return std::unexpected(error);
    }
    if (got < want) return {};  // end of file
    appended += got;
    if (appended > limit) return {};
    // More than reported (a growing file, a pipe): keep reading, but never
    // past one byte beyond the limit.
    const std::size_t room = limit - appended;
    want = std::max(want, kGrowthChunk);
    if (want > room) want = room + 1;
  }
}

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quorrel::core
