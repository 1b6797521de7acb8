/*
 * Creates the host mapping behind guest RAM from fresh anonymous memory, a memfd kept for later
 * use, or a copy-on-write view of a file. GuestMemory owns that mapping, and for a memfd the
 * descriptor too, and is move-only; release unmaps and closes both. Guest-physical addresses are
 * plain offsets into the mapping: slice checks a range against the size, and read and write copy
 * through it.
 */
#include "vm/kvm/guest_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/io_error.h"

namespace quorrel::vm {

namespace {

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
  return buf;
}

std::unexpected<std::string> map_error() {
  return std::unexpected("failed to map guest memory: " + core::IoError::from_errno(errno).to_string());
}

}  // namespace

std::expected<GuestMemory, std::string> GuestMemory::allocate(std::uint64_t size) {
  return create(size, GuestMemorySource{});
}

std::expected<GuestMemory, std::string> GuestMemory::create(std::uint64_t size, const GuestMemorySource& source) {
  constexpr int kProt = PROT_READ | PROT_WRITE;
  switch (source.kind) {
    case GuestMemorySource::Kind::Anonymous: {
      void* p = ::mmap(nullptr, size, kProt, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) return map_error();
      return GuestMemory(static_cast<std::uint8_t*>(p), size);
    }
    case GuestMemorySource::Kind::SharedMemfd: {
      // The memfd is kept in backing_ after mapping so backing_fd can hand it out; if ftruncate or
      // mmap fails, UniqueFd closes it on return.
      core::UniqueFd memfd(::memfd_create("quorrel-guest-memory", MFD_CLOEXEC | MFD_ALLOW_SEALING));
      if (!memfd) return map_error();
      if (::ftruncate(memfd.get(), static_cast<off_t>(size)) < 0) return map_error();
      void* p = ::mmap(nullptr, size, kProt, MAP_SHARED | MAP_NORESERVE, memfd.get(), 0);
      if (p == MAP_FAILED) return map_error();
      GuestMemory memory(static_cast<std::uint8_t*>(p), size);
      memory.backing_ = std::move(memfd);
      return memory;
    }
    case GuestMemorySource::Kind::PrivateFile: {
      // source.fd is not kept: the mapping stays valid after the caller closes the descriptor, and
      // MAP_PRIVATE keeps guest writes out of the file.
      void* p = ::mmap(nullptr, size, kProt, MAP_PRIVATE | MAP_NORESERVE, source.fd, static_cast<off_t>(source.offset));
      if (p == MAP_FAILED) return map_error();
      return GuestMemory(static_cast<std::uint8_t*>(p), size);
    }
  }
  // Reached only when kind holds a value outside the three enumerators.
  return std::unexpected(std::string("unknown guest memory source"));
}

GuestMemory::GuestMemory(GuestMemory&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)), size_(std::exchange(o.size_, 0)), backing_(std::move(o.backing_)) {}

GuestMemory& GuestMemory::operator=(GuestMemory&& o) noexcept {
  if (this != &o) {
    release();
    base_ = std::exchange(o.base_, nullptr);
    size_ = std::exchange(o.size_, 0);
    backing_ = std::move(o.backing_);
  }
  return *this;
}

GuestMemory::~GuestMemory() { release(); }

void GuestMemory::release() {
  if (base_ != nullptr) ::munmap(base_, size_);
  base_ = nullptr;
  size_ = 0;
  backing_.reset();
}

void advise_huge_pages(void* p, std::size_t n) {
  constexpr std::uintptr_t kHugePage = 2u << 20;
  // Rounds the start up and the end down to 2 MiB: p = 0x1ff000, n = 0x401000 advises [0x200000,
  // 0x600000); a buffer holding no whole aligned huge page is left alone.
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHugePage - 1);
  if (begin < end) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void GuestMemory::advise_huge_pages() {
  if (base_ != nullptr) (void)::madvise(base_, size_, MADV_HUGEPAGE);
}

std::expected<std::span<std::uint8_t>, std::string> GuestMemory::slice(std::uint64_t gpa, std::uint64_t len) const {
  // Compares len against size_ - gpa instead of adding gpa + len, so no sum can wrap; with size
  // 0x1000, gpa 0x800 and len 0x800 pass, len 0x801 fails, and gpa equal to the size with len 0
  // gives an empty span.
  if (gpa > size_ || len > size_ - gpa) {
    return std::unexpected("guest memory range out of bounds: address=" + hex(gpa) + ", len=" + std::to_string(len) +
                           ", size=" + std::to_string(size_));
  }
  return std::span<std::uint8_t>(base_ + gpa, static_cast<std::size_t>(len));
}

std::expected<void, std::string> GuestMemory::write(std::uint64_t gpa, std::string_view bytes) {
  auto s = slice(gpa, bytes.size());
  if (!s) return std::unexpected(s.error());
  // An empty string_view may carry a null data pointer, which memcpy must not receive even for
  // zero bytes.
  if (!bytes.empty()) std::memcpy(s->data(), bytes.data(), bytes.size());
  return {};
}

std::expected<void, std::string> GuestMemory::read(std::uint64_t gpa, std::span<std::uint8_t> out) const {
  auto s = slice(gpa, out.size());
  if (!s) return std::unexpected(s.error());
  if (!out.empty()) std::memcpy(out.data(), s->data(), out.size());
  return {};
}

}  // namespace quorrel::vm
