#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace quorrel::vm {

// madvise(MADV_HUGEPAGE) on the 2 MiB-aligned part of [p, p + n), for large
// buffers that are about to be filled; failures are ignored.
void advise_huge_pages(void* p, std::size_t n);

// Where a VM's guest memory comes from.
struct GuestMemorySource {
  enum class Kind : std::uint8_t {
    // Fresh zeroed memory of the VM's own.
    Anonymous,
    // A memfd of the VM's own, mapped shared: once the VM is gone, its pages
    // can be sealed and kept as a golden image (backing_fd()).
    SharedMemfd,
    // A copy-on-write view of `fd` from `offset`: the guest reads the file's
    // pages and its writes stay private to this VM. The file must not
    // change while the mapping lives.
    PrivateFile,
  };
  Kind kind = Kind::Anonymous;
  int fd = -1;  // PrivateFile: borrowed for the mapping call only
  std::uint64_t offset = 0;
};

// Guest RAM: one mapping that backs guest physical addresses [0, size),
// made as `GuestMemorySource` says. Unmapped on destruction.
class GuestMemory {
 public:
  GuestMemory() = default;
  // Error: the memory error's text.
  static std::expected<GuestMemory, std::string> allocate(std::uint64_t size);
  static std::expected<GuestMemory, std::string> create(std::uint64_t size, const GuestMemorySource& source);
  GuestMemory(GuestMemory&& o) noexcept;
  GuestMemory& operator=(GuestMemory&& o) noexcept;
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;
  ~GuestMemory();

  std::uint8_t* host_address() const { return base_; }
  std::uint64_t size() const { return size_; }
  // The memfd behind a SharedMemfd mapping, else -1.
  int backing_fd() const { return backing_.get(); }

  // madvise(MADV_HUGEPAGE); failures are ignored.
  void advise_huge_pages();

  // Errors name the range and the RAM size.
  std::expected<void, std::string> write(std::uint64_t gpa, std::string_view bytes);
  std::expected<void, std::string> read(std::uint64_t gpa, std::span<std::uint8_t> out) const;
  // Zero-filled read view of `len` bytes at `gpa`, or an error.
  std::expected<std::span<std::uint8_t>, std::string> slice(std::uint64_t gpa, std::uint64_t len) const;

 private:
  GuestMemory(std::uint8_t* base, std::uint64_t size) : base_(base), size_(size) {}
  void release();

  std::uint8_t* base_ = nullptr;
  std::uint64_t size_ = 0;
  core::UniqueFd backing_;
};

}  // namespace quorrel::vm
