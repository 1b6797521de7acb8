/*
 * Reads and writes whole host files. Each function opens a close-on-exec descriptor that UniqueFd
 * closes on every return path, and read_whole_file builds on append_file_contents. Errors come
 * back as errno values.
 */
#include "vm/kvm/host_file.h"

#include <fcntl.h>

#include <cerrno>

#include "core/fd_io.h"
#include "core/unique_fd.h"

namespace quorrel::vm {

std::expected<void, int> append_file_contents(const std::filesystem::path& path, std::string& out) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // errno is read right after the failed open, before any other call can change it.
  if (!fd) return std::unexpected(errno);
  return core::append_fd_contents(fd.get(), out);
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  std::string data;
  if (auto ok = append_file_contents(path, data); !ok) return std::unexpected(ok.error());
  return data;
}

std::expected<void, int> write_private_file(const std::filesystem::path& path, std::string_view data) {
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(errno);
  return core::write_all(fd.get(), data);
}

}  // namespace quorrel::vm
