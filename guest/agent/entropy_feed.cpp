/*
 * Feeds host-supplied bytes into the kernel RNG. After the size checks it opens the random device
 * for writing and tries a credited RNDADDENTROPY; on any refusal it falls back to a plain write,
 * then forces a CRNG reseed. The helpers return an errno value, or 0 on success, so that
 * feed_kernel_entropy can join both failures into one message. The reseed comes only after the
 * bytes are in the pool.
 */
#include "entropy_feed.h"

#include <fcntl.h>
#include <linux/random.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/unique_fd.h"
#include "protocol/wire.h"

namespace quorrel::agent {
namespace {

constexpr const char* kRandomDevice = "/dev/urandom";

std::string failed(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// RNDADDENTROPY with every byte credited; the errno of a refusal.
int add_credited(int fd, std::string_view bytes) {
  // rand_pool_info ends in a flexible array: the buffer holds its header
  // and the bytes after it.
  std::vector<unsigned char> request(sizeof(rand_pool_info) + bytes.size());
  auto* info = reinterpret_cast<rand_pool_info*>(request.data());
  // entropy_count is in bits, so 32 bytes credit 256 bits.
  info->entropy_count = static_cast<int>(bytes.size() * 8);
  info->buf_size = static_cast<int>(bytes.size());
  std::memcpy(request.data() + sizeof(rand_pool_info), bytes.data(), bytes.size());
  return ::ioctl(fd, RNDADDENTROPY, info) == 0 ? 0 : errno;
}

// All of `bytes` written to the device (mixed in without credit).
int write_uncredited(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes would otherwise loop forever, so it is reported as EIO.
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::expected<void, std::string> feed_kernel_entropy(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected("no entropy bytes");
  if (bytes.size() > protocol::kEntropyLimit) return std::unexpected("too many entropy bytes");
  core::UniqueFd fd(::open(kRandomDevice, O_WRONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(failed(std::string("open ") + kRandomDevice, errno));
  // A refused ioctl followed by a successful plain write still counts as success.
  if (const int add_err = add_credited(fd.get(), bytes); add_err != 0) {
    if (const int write_err = write_uncredited(fd.get(), bytes); write_err != 0) {
      // Reached only when both the credited add and the plain write failed.
      return std::unexpected(failed("RNDADDENTROPY", add_err) + "; " + failed("write", write_err));
    }
  }
  if (::ioctl(fd.get(), RNDRESEEDCRNG) != 0) {
    return std::unexpected(failed("RNDRESEEDCRNG", errno) + " (the bytes were mixed in, the CRNG keeps its key)");
  }
  return {};
}

}  // namespace quorrel::agent
