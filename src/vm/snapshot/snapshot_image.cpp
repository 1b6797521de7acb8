/*
 * Hashes guest images and checks a snapshot's recorded image against the file on disk. Digests are
 * cached process-wide in a mutex-guarded map keyed by FileVersion, so fd_sha256_hex runs once per
 * version of a file. config_recording_image fills the configuration a snapshot stores;
 * check_snapshot_image opens the recorded path on restore and compares its digest with the stored
 * one.
 */
#include "vm/snapshot/snapshot_image.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "core/io_error.h"
#include "core/unique_fd.h"
#include "vm/snapshot/memory_digest.h"

namespace quorrel::vm {

namespace {

// What identifies one version of a file's bytes.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  // The defaulted ordering compares the fields in declaration order, which std::map needs for its
  // keys.
  friend auto operator<=>(const FileVersion&, const FileVersion&) = default;
};

// Folds seconds and nanoseconds into one count, so two stat times within the same second still
// differ.
std::int64_t nanos(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

MicrovmError os_error(std::string_view what, const std::filesystem::path& path, int err) {
  return MicrovmError::backend(std::string(what) + ": " + path.string() + ": " + core::IoError::from_errno(err).to_string());
}

std::expected<FileVersion, MicrovmError> version_of(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error("failed to examine guest image", path, errno));
  // The type is checked on the descriptor itself, so a directory or FIFO opened with O_NONBLOCK is
  // rejected here before any byte is read.
  if (!S_ISREG(st.st_mode)) return std::unexpected(MicrovmError::backend("guest image is not a regular file: " + path.string()));
  return FileVersion{st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
}

// The SHA-256 of the file open as `fd`, from the cache or computed once.
std::expected<std::string, MicrovmError> sha256_of(int fd, const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::map<FileVersion, std::string> digests;
  auto version = version_of(fd, path);
  if (!version) return std::unexpected(version.error());
  {
    // The lock covers only the lookup; hashing runs unlocked, so two threads may hash the same
    // version at once, and emplace keeps whichever entry is stored first.
    std::lock_guard lock(mutex);
    if (auto it = digests.find(*version); it != digests.end()) return it->second;
  }
  auto digest = fd_sha256_hex(fd, static_cast<std::uint64_t>(version->size));
  if (!digest) return digest;
  // A file changed while it was read gets another identity: keep the
  // digest only when the identity still holds.
  auto after = version_of(fd, path);
  if (after && *after == *version) {
    std::lock_guard lock(mutex);
    digests.emplace(*version, *digest);
  }
  return digest;
}

}  // namespace

std::expected<std::string, MicrovmError> guest_image_sha256(const GuestImage& image) {
  return sha256_of(image.fd(), image.path());
}

std::expected<MicrovmConfig, MicrovmError> config_recording_image(const KvmVm& vm, const MicrovmConfig& config) {
  MicrovmConfig recorded = config;
  // Both fields are cleared first, so image fields in the incoming config never survive when the
  // VM mapped no image.
  recorded.image_path.clear();
  recorded.image_sha256.clear();
  if (!vm.image().present()) return recorded;
  auto digest = guest_image_sha256(vm.image());
  if (!digest) return std::unexpected(digest.error());
  recorded.image_path = vm.image().path();
  recorded.image_sha256 = std::move(*digest);
  return recorded;
}

std::expected<void, MicrovmError> check_snapshot_image(const MicrovmConfig& config) {
  const std::filesystem::path& path = config.image_path;
  if (config.image_sha256.empty()) {
    if (path.empty()) return {};
    // Snapshots only ever record both. A path alone would have the restored
    // guest read whatever host file it names.
    return std::unexpected(MicrovmError::backend("snapshot names a guest image without its sha256: " + path.string()));
  }
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // a FIFO must not stall it
  if (!fd) {
    const int err = errno;
    // ENOENT or ENOTDIR means the file or one of its directories is gone and is reported as a
    // missing image; other failures keep their errno text.
    if (err == ENOENT || err == ENOTDIR) {
      return std::unexpected(MicrovmError::backend("snapshot guest image is missing: " + path.string()));
    }
    return std::unexpected(os_error("failed to open guest image", path, err));
  }
  // The digest may come from the cache when the file's identity is unchanged, so an unchanged
  // image is not read again.
  auto actual = sha256_of(fd.get(), path);
  if (!actual) return std::unexpected(actual.error());
  if (*actual != config.image_sha256) {
    return std::unexpected(MicrovmError::backend("snapshot guest image differs: " + path.string() + " has sha256 " +
                                                 *actual + ", the snapshot needs " + config.image_sha256));
  }
  return {};
}

}  // namespace quorrel::vm
