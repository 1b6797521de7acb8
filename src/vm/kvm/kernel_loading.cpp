// Placing the kernel, the initrd and the boot parameters in guest RAM.
#include <cstring>

#include "vm/kvm/kernel_loader.h"
#include "vm/kvm/kvm_vm.h"

namespace quorrel::vm {

std::expected<void, MicrovmError> KvmVm::write_guest_bytes(std::uint64_t address, std::string_view bytes) {
  if (auto ok = memory_.write(address, bytes); !ok) return std::unexpected(MicrovmError::backend(ok.error()));
  return {};
}

std::expected<void, MicrovmError> KvmVm::load_kernel() {
  static const std::string empty;
  // A VM without a kernel passes an empty image, which fails the ELF header length test; the
  // static string keeps that view valid. layout_.kernel_end is the starting end.
  auto loaded = load_elf_kernel(kernel_ ? *kernel_ : empty, memory_, layout_.kernel_end);
  if (!loaded) return std::unexpected(loaded.error());
  layout_.kernel_entry = loaded->entry;
  layout_.kernel_end = loaded->end;
  return {};
}

std::expected<void, MicrovmError> KvmVm::load_initrd() {
  // The address depends on kernel_end, so load_kernel must run first.
  auto addr = initrd_load_address(layout_.kernel_end);
  if (!addr) return std::unexpected(addr.error());
  layout_.initrd_addr = *addr;
  // Without an initrd, an empty range is written at the computed address.
  return write_guest_bytes(layout_.initrd_addr, initrd_ ? std::string_view(*initrd_) : std::string_view());
}

std::expected<void, MicrovmError> KvmVm::write_boot_params(std::uint32_t memory_mb) {
  std::string cmdline(kKernelCommandLine);
  cmdline.push_back('\0');
  if (auto ok = write_guest_bytes(kCommandLineAddress, cmdline); !ok) return ok;
  std::optional<GuestPhysicalRange> image;
  if (image_.present()) image = GuestPhysicalRange{image_.guest_base(), image_.range_size()};
  // Uses the entry and initrd address that the two earlier steps stored in layout_, and an initrd
  // length of 0 when there is none.
  auto zp = build_zero_page(layout_.kernel_entry, layout_.initrd_addr, initrd_ ? initrd_->size() : 0, memory_mb, image);
  if (!zp) return std::unexpected(zp.error());
  return write_guest_bytes(kZeroPageAddress, std::string_view(reinterpret_cast<const char*>(zp->data()), zp->size()));
}

}  // namespace quorrel::vm
