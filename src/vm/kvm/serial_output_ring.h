#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quorrel::vm {

// Guest writes to the UART's first four registers (data, IER, FCR, LCR)
// that KVM queues without leaving the kernel (coalesced port I/O,
// KVM_CAP_COALESCED_PIO); the VMM takes them, oldest first, at the next exit
// to user space and before handling that exit. A guest that sends a buffer
// with `rep outsb` or `rep outsl` then costs one exit per ring's worth of
// writes instead of one exit per write. Reads, and writes to the other
// registers, still exit at once, after the queued writes.
class SerialOutputRing {
 public:
  // Registers ports 0x3F8-0x3FB as a coalesced zone of the VM and finds
  // the ring in the first vCPU's kvm_run mapping. Absent when KVM does not
  // offer the feature or the ring does not fit the mapping; every write
  // then exits as before.
  static std::optional<SerialOutputRing> enable(int kvm_fd, int vm_fd, void* run_mapping, std::size_t mapping_size);

  // A view of `page` laid out as KVM lays out its ring (enable() uses this;
  // tests give it a page of their own).
  static SerialOutputRing over(void* page, std::size_t page_size);

  // Hands every queued write to `sink(port, bytes)`, oldest first, and
  // empties the ring.
  template <class Sink>
  void drain(Sink&& sink) {
    std::atomic_ref<std::uint32_t> first(header_->first);
    std::atomic_ref<std::uint32_t> last(header_->last);
    std::uint32_t i = first.load(std::memory_order_relaxed);
    const std::uint32_t end = last.load(std::memory_order_acquire);
    while (i != end && i < capacity_) {
      const Entry& e = entries_[i];
      sink(static_cast<std::uint16_t>(e.address), std::span<const std::uint8_t>(e.data, e.len < 8 ? e.len : 8));
      i = (i + 1) % capacity_;
    }
    first.store(i, std::memory_order_release);
  }

  std::uint32_t capacity() const { return capacity_; }

  // KVM's entry (struct kvm_coalesced_mmio) and the ring head; the entries
  // follow the head at offset 8, as the kernel's C layout has them.
  struct Entry {
    std::uint64_t address;  // the port, for port I/O
    std::uint32_t len;
    std::uint32_t pio;
    std::uint8_t data[8];
  };
  struct Header {
    std::uint32_t first;  // next entry for the VMM to take
    std::uint32_t last;   // next entry KVM fills
  };

 private:
  SerialOutputRing(Header* header, Entry* entries, std::uint32_t capacity)
      : header_(header), entries_(entries), capacity_(capacity) {}

  Header* header_;
  Entry* entries_;
  std::uint32_t capacity_;
};

}  // namespace quorrel::vm
