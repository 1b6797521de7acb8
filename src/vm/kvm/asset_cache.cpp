/*
 * Keeps the last kernel image and rootfs read from disk in one process-wide cache, and reads a
 * file again only when its path or its modification second changes. get_kernel and get_rootfs
 * share one mutex and each passes its own slot to load. validate_initrd_image checks rootfs bytes
 * for the gzip signature.
 */
#include "vm/kvm/asset_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "vm/kvm/host_file.h"

namespace quorrel::vm {

namespace {

std::string os_text(int err) { return core::IoError::from_errno(err).to_string(); }

// Drops empty components, which a trailing separator yields, and '.' except as the first
// component, so "a/./b/" equals "a/b"; '..' is kept, so nothing is resolved.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.native();
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

std::expected<SharedBytes, MicrovmError> AssetCache::load(const std::filesystem::path& path,
                                                          std::optional<Entry>& entry) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(MicrovmError::backend("failed to read asset metadata: " + path.string() + ": " + os_text(errno)));
  }
  // Only whole seconds are compared, and a time before the epoch counts as 0.
  const std::uint64_t mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
  // A hit returns the stored bytes without reading; a failed stat or read leaves the previous
  // entry untouched.
  if (entry && entry->mtime_secs == mtime && same_path_components(entry->path, path)) return entry->bytes;
  auto data = read_whole_file(path);
  if (!data) {
    return std::unexpected(MicrovmError::backend("failed to read asset file: " + path.string() + ": " + os_text(data.error())));
  }
  entry = Entry{path, mtime, std::make_shared<const std::string>(std::move(*data))};
  return entry->bytes;
}

std::expected<SharedBytes, MicrovmError> AssetCache::get_kernel(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  return load(path, kernel_);
}

std::expected<SharedBytes, MicrovmError> AssetCache::get_rootfs(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  return load(path, rootfs_);
}

AssetCache& ASSET_CACHE() {
  static AssetCache cache;
  return cache;
}

std::expected<void, MicrovmError> validate_initrd_image(std::string_view bytes) {
  // Only the two gzip magic bytes are checked, not the cpio archive inside.
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1F || static_cast<unsigned char>(bytes[1]) != 0x8B) {
    return std::unexpected(MicrovmError::backend("rootfs must be a gzip-compressed cpio initrd"));
  }
  return {};
}

}  // namespace quorrel::vm
