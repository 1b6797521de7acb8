#pragma once

// The read-only root file system image of a guest: a host file mapped into
// guest-physical memory above guest RAM. The guest kernel learns of the range
// from the e820 map (kE820LegacyPersistentMemory) and drives it as a
// persistent-memory disk; KVM holds it as a read-only slot, so guest reads
// come straight from the host page cache (every VM that maps the same file
// shares its pages) and guest writes exit to the host, which drops them.
//
//   guest-physical:  [0, RAM) ... [base, base + range_size)
//   base        = max(4 GiB, RAM end rounded up to 1 GiB)
//   range_size  = file size rounded up to 2 MiB; the tail past the file
//                 reads as zeros.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/unique_fd.h"

namespace quorrel::vm {

// The lowest base: above the 32-bit hole under 4 GiB.
inline constexpr std::uint64_t kGuestImageMinBase = 4ull << 30;
inline constexpr std::uint64_t kGuestImageBaseAlignment = 1ull << 30;
// The granularity in which the guest kernel adds memory (a hotplug
// subsection): the range is a whole number of them.
inline constexpr std::uint64_t kGuestImageSizeAlignment = 2ull << 20;
// The e820 type of the range: legacy (pre-ACPI) persistent memory.
inline constexpr std::uint32_t kE820LegacyPersistentMemory = 12;
// The KVM memory slot of the image; slot 0 is guest RAM.
inline constexpr std::uint32_t kGuestImageSlot = 1;

// max(kGuestImageMinBase, ram_end rounded up to kGuestImageBaseAlignment).
std::uint64_t guest_image_base(std::uint64_t ram_end);
// file_size rounded up to kGuestImageSizeAlignment.
std::uint64_t guest_image_range_size(std::uint64_t file_size);

// One mapped image, or none (default-constructed). Owns the read-only
// descriptor and the mapping of the whole range; both go with it.
class GuestImage {
 public:
  GuestImage() = default;
  // Opens `path` read-only; it must be a regular, non-empty file. The range
  // is reserved as private, read-only anonymous memory and the file mapped
  // shared and read-only over its start, so nothing past the end of the
  // file is ever read from it. Errors name the path: "failed to open guest
  // image: {path}: {error}", "guest image is not a regular file: {path}",
  // "guest image is empty: {path}", "failed to map guest image: …".
  static std::expected<GuestImage, std::string> map(const std::filesystem::path& path, std::uint64_t ram_end);

  GuestImage(GuestImage&& o) noexcept;
  GuestImage& operator=(GuestImage&& o) noexcept;
  GuestImage(const GuestImage&) = delete;
  GuestImage& operator=(const GuestImage&) = delete;
  ~GuestImage();

  bool present() const { return host_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  std::uint64_t file_size() const { return file_size_; }
  std::uint64_t guest_base() const { return guest_base_; }
  std::uint64_t range_size() const { return range_size_; }
  const std::uint8_t* host_address() const { return host_; }
  // Whether guest-physical `address` lies in the range.
  bool contains(std::uint64_t address) const {
    return present() && address >= guest_base_ && address - guest_base_ < range_size_;
  }

 private:
  void release();

  std::filesystem::path path_;
  core::UniqueFd fd_;
  std::uint64_t file_size_ = 0;
  std::uint64_t guest_base_ = 0;
  std::uint64_t range_size_ = 0;
  std::uint8_t* host_ = nullptr;
};

}  // namespace quorrel::vm
