#include "vm/kvm/serial_output_ring.h"

#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>

#include "vm/kvm/devices/serial/serial_device.h"

namespace quorrel::vm {

// The uapi header declares the entries as a flexible array, which C++
// places 8 bytes later than C does; the layout is spelled out instead and
// checked against the kernel's entry type here.
static_assert(sizeof(SerialOutputRing::Entry) == sizeof(kvm_coalesced_mmio));
static_assert(offsetof(SerialOutputRing::Entry, address) == offsetof(kvm_coalesced_mmio, phys_addr));
static_assert(offsetof(SerialOutputRing::Entry, len) == offsetof(kvm_coalesced_mmio, len));
static_assert(offsetof(SerialOutputRing::Entry, pio) == offsetof(kvm_coalesced_mmio, pio));
static_assert(offsetof(SerialOutputRing::Entry, data) == offsetof(kvm_coalesced_mmio, data));
static_assert(sizeof(SerialOutputRing::Header) == 8);

SerialOutputRing SerialOutputRing::over(void* page, std::size_t page_size) {
  auto* base = static_cast<unsigned char*>(page);
  const auto capacity = static_cast<std::uint32_t>((page_size - sizeof(Header)) / sizeof(Entry));
  return SerialOutputRing(reinterpret_cast<Header*>(base), reinterpret_cast<Entry*>(base + sizeof(Header)), capacity);
}

std::optional<SerialOutputRing> SerialOutputRing::enable(int kvm_fd, int vm_fd, void* run_mapping,
                                                         std::size_t mapping_size) {
  if (::ioctl(kvm_fd, KVM_CHECK_EXTENSION, KVM_CAP_COALESCED_PIO) <= 0) return std::nullopt;
  // The answer for KVM_CAP_COALESCED_MMIO is the ring's page in the mapping.
  const int page_index = ::ioctl(kvm_fd, KVM_CHECK_EXTENSION, KVM_CAP_COALESCED_MMIO);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_index <= 0 || page_size <= 0) return std::nullopt;
  const std::size_t offset = static_cast<std::size_t>(page_index) * static_cast<std::size_t>(page_size);
  if (offset + static_cast<std::size_t>(page_size) > mapping_size) return std::nullopt;
  kvm_coalesced_mmio_zone zone{};
  // The zone spans the data register and the three after it, so that a
  // 4-byte write to the data register (`rep outsl`; four data bytes to this
  // UART) is queued too. Writes to IER, FCR and LCR are queued with it and
  // reach the device in the guest's order, before any access that exits.
  zone.addr = kSerialPortBase;
  zone.size = 4;
  zone.pio = 1;
  if (::ioctl(vm_fd, KVM_REGISTER_COALESCED_MMIO, &zone) < 0) return std::nullopt;
  return over(static_cast<unsigned char*>(run_mapping) + offset, static_cast<std::size_t>(page_size));
}

}  // namespace quorrel::vm
