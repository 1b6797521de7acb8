#include "vm/kvm/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vm/kvm/unique_fd.h"

namespace quorrel::vm {

std::expected<void, int> append_file_contents(const std::filesystem::path& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // Room for one byte beyond the reported size, so that a file of exactly
  // that size is read with no reallocation and its end is seen at once.
  std::size_t want = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1;
  for (;;) {
    const std::size_t used = out.size();
    std::size_t got = 0;
    int error = 0;
    out.resize_and_overwrite(used + want, [&](char* p, std::size_t) {
      while (got < want) {
        const ssize_t n = ::read(fd.get(), p + used + got, want - got);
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
    want = std::max<std::size_t>(want, 65536);  // the file grew: keep reading
  }
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  std::string data;
  if (auto ok = append_file_contents(path, data); !ok) return std::unexpected(ok.error());
  return data;
}

std::expected<void, int> write_private_file(const std::filesystem::path& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quorrel::vm
