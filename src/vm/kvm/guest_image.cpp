/*
 * Maps a guest's root image file into host memory so KVM can expose it as a read-only slot above
 * guest RAM. GuestImage::map opens and checks the file, places and sizes the range with the layout
 * helpers, reserves the whole range as anonymous read-only memory and maps the file over its
 * start. The object is move-only and owns the descriptor and the mapping; both move operations
 * empty their source, so each range is unmapped once.
 */
#include "vm/kvm/guest_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/io_error.h"

namespace quorrel::vm {

namespace {

constexpr std::uint64_t kHostPage = 4096;

// Correct only for a power-of-two alignment; 3 MiB rounded to 2 MiB is (3 MiB + 2 MiB − 1) & ~(2
// MiB − 1) = 4 MiB.
constexpr std::uint64_t round_up(std::uint64_t v, std::uint64_t alignment) {
  return (v + alignment - 1) & ~(alignment - 1);
}

std::unexpected<std::string> failed(std::string_view what, const std::filesystem::path& path) {
  // errno is saved first because building the message below may change it.
  const int err = errno;
  return std::unexpected(std::string(what) + ": " + path.string() + ": " + core::IoError::from_errno(err).to_string());
}

}  // namespace

std::uint64_t guest_image_base(std::uint64_t ram_end) {
  // A RAM end of 3 GiB rounds to itself and is then raised to 4 GiB; a RAM end of 5 GiB plus one
  // byte gives 6 GiB.
  return std::max(kGuestImageMinBase, round_up(ram_end, kGuestImageBaseAlignment));
}

std::uint64_t guest_image_range_size(std::uint64_t file_size) { return round_up(file_size, kGuestImageSizeAlignment); }

std::expected<GuestImage, std::string> GuestImage::map(const std::filesystem::path& path, std::uint64_t ram_end) {
  GuestImage image;
  image.path_ = path;
  // O_NONBLOCK: a FIFO put where the image belongs must not stall the
  // open; it is refused as not a regular file below.
  image.fd_.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!image.fd_) return failed("failed to open guest image", path);
  struct stat st {};
  if (::fstat(image.fd_.get(), &st) != 0) return failed("failed to examine guest image", path);
  if (!S_ISREG(st.st_mode)) return std::unexpected("guest image is not a regular file: " + path.string());
  if (st.st_size == 0) return std::unexpected("guest image is empty: " + path.string());
  image.file_size_ = static_cast<std::uint64_t>(st.st_size);
  image.guest_base_ = guest_image_base(ram_end);
  image.range_size_ = guest_image_range_size(image.file_size_);

  void* range = ::mmap(nullptr, image.range_size_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (range == MAP_FAILED) return failed("failed to map guest image", path);
  image.host_ = static_cast<std::uint8_t*>(range);  // owned from here on
  // MAP_FIXED replaces the start of the reservation; the file part is rounded to whole host pages,
  // so a 5000-byte file takes 8192 bytes, and the rest of the range stays anonymous zero pages.
  void* file = ::mmap(range, round_up(image.file_size_, kHostPage), PROT_READ, MAP_SHARED | MAP_FIXED, image.fd_.get(), 0);
  // host_ is already set, so returning here lets ~GuestImage unmap the reserved range.
  if (file == MAP_FAILED) return failed("failed to map guest image", path);
  return image;
}

GuestImage::GuestImage(GuestImage&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::move(o.fd_)),
      file_size_(std::exchange(o.file_size_, 0)),
      guest_base_(std::exchange(o.guest_base_, 0)),
      range_size_(std::exchange(o.range_size_, 0)),
      host_(std::exchange(o.host_, nullptr)) {}

GuestImage& GuestImage::operator=(GuestImage&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
    file_size_ = std::exchange(o.file_size_, 0);
    guest_base_ = std::exchange(o.guest_base_, 0);
    range_size_ = std::exchange(o.range_size_, 0);
    host_ = std::exchange(o.host_, nullptr);
  }
  return *this;
}

GuestImage::~GuestImage() { release(); }

void GuestImage::release() {
  // One munmap over range_size_ covers both the file mapping and the anonymous tail, since the
  // file was mapped inside the range.
  if (host_ != nullptr) ::munmap(host_, range_size_);
  host_ = nullptr;
  fd_.reset();
  path_.clear();
  file_size_ = guest_base_ = range_size_ = 0;
}

}  // namespace quorrel::vm
