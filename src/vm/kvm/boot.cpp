// One-time vCPU preparation for the direct 64-bit entry.
#include <linux/kvm.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "vm/kvm/boot/boot_cpuid.h"
#include "vm/kvm/boot/gdt.h"
#include "vm/kvm/cpu_msrs.h"
#include "vm/kvm/kernel_loader.h"
#include "vm/kvm/kvm_abi.h"
#include "vm/kvm/kvm_vm.h"

namespace quorrel::vm {

namespace {

// Reads errno, so it must run right after the failing call, before anything else can change it.
std::unexpected<MicrovmError> os_error() { return std::unexpected(MicrovmError::backend_errno(errno)); }

// Control and paging bits of the direct 64-bit entry.
constexpr std::uint64_t kCr0ProtectedMode = 1ull << 0;
constexpr std::uint64_t kCr0Paging = 1ull << 31;
constexpr std::uint64_t kCr4Pae = 1ull << 5;
constexpr std::uint64_t kEferLongModeEnable = 1ull << 8;
constexpr std::uint64_t kEferLongModeActive = 1ull << 10;
constexpr std::uint64_t kPagePresent = 1ull << 0;
constexpr std::uint64_t kPageWritable = 1ull << 1;
constexpr std::uint64_t kPageHuge = 1ull << 7;  // a 2 MiB page in a page directory entry
constexpr std::uint64_t kHugePageSize = 2ull << 20;
constexpr std::uint64_t kEntriesPerTable = 512;
constexpr std::uint64_t kRflagsReserved = 1ull << 1;  // bit 1 always reads as one

// Power-on defaults of the x87 control word and of MXCSR.
constexpr std::uint16_t kFpuDefaultControlWord = 0x37F;
constexpr std::uint32_t kMxcsrDefault = 0x1F80;

// IA32_APIC_BASE: the local APIC at its architectural address, enabled;
// vCPU 0 is the bootstrap processor.
constexpr std::uint64_t kApicDefaultBase = 0xFEE00000;
constexpr std::uint64_t kApicBaseBootstrapProcessor = 1ull << 8;
constexpr std::uint64_t kApicBaseGlobalEnable = 1ull << 11;
constexpr std::uint64_t kMiscEnableFastStrings = 1ull << 0;
constexpr std::uint64_t kMtrrDefaultEnable = 1ull << 11;
constexpr std::uint64_t kMemoryTypeWriteBack = 6;

// The value each boot MSR starts with on vCPU `index`.
std::uint64_t boot_msr_value(std::uint32_t msr, std::size_t index) {
  switch (msr) {
    case kMsrApicBase:
      return kApicDefaultBase | kApicBaseGlobalEnable | (index == 0 ? kApicBaseBootstrapProcessor : 0);
    case kMsrMiscEnable: return kMiscEnableFastStrings;
    case kMsrMtrrDefType: return kMtrrDefaultEnable | kMemoryTypeWriteBack;
    default: return 0;
  }
}

// The boot set is the same list as kCpuStateMsrs, so every MSR in that list gets a defined
// starting value.
constexpr const auto& kBootMsrIndices = kCpuStateMsrs;
constexpr std::size_t kBootMsrCount = kBootMsrIndices.size();

// Local APIC register access inside the kvm_lapic_state blob.
std::uint32_t lapic_get(const kvm_lapic_state& s, std::size_t reg) {
  // memcpy reads a 32-bit register at a byte offset into the regs blob with no alignment or
  // aliasing concern; reg is the register's offset in the APIC register map.
  std::uint32_t v = 0;
  std::memcpy(&v, s.regs + reg, 4);
  return v;
}
void lapic_set(kvm_lapic_state& s, std::size_t reg, std::uint32_t v) { std::memcpy(s.regs + reg, &v, 4); }

constexpr std::size_t kApicSpurious = 0xF0;
constexpr std::size_t kApicLvtLint0 = 0x350;
constexpr std::size_t kApicLvtLint1 = 0x360;
constexpr std::uint32_t kApicSoftwareEnable = 1u << 8;  // in the spurious-interrupt register
constexpr std::uint32_t kApicSpuriousVectorMask = 0xFF;
// LVT delivery modes: LINT0 takes the legacy PIC's interrupts, LINT1 NMIs.
constexpr std::uint32_t kDeliveryModeNmi = 4;
constexpr std::uint32_t kDeliveryModeExtInt = 7;
constexpr std::uint32_t kLvtDeliveryModeShift = 8;
constexpr std::uint32_t kLvtDeliveryModeMask = 0x7u << kLvtDeliveryModeShift;

std::uint32_t with_delivery_mode(std::uint32_t lvt, std::uint32_t mode) {
  return (lvt & ~kLvtDeliveryModeMask) | (mode << kLvtDeliveryModeShift);
}

// The GDT as guest bytes, followed by the empty IDT.
constexpr std::size_t kIdtBytes = 8;
std::string gdt_and_idt_bytes() {
  // Each descriptor takes 8 bytes copied in host byte order, which on x86 is the guest's
  // little-endian order; the trailing kIdtBytes stay zero.
  std::string tables(boot_gdt::kTable.size() * 8 + kIdtBytes, '\0');
  for (std::size_t i = 0; i < boot_gdt::kTable.size(); ++i) {
    const std::uint64_t raw = boot_gdt::encode(boot_gdt::kTable[i]);
    std::memcpy(tables.data() + i * 8, &raw, 8);
  }
  return tables;
}

}  // namespace

std::expected<void, MicrovmError> KvmVm::apply_boot_cpuid_to_vcpus() {
  std::vector<int> fds;
  for (const auto& v : vcpus_) fds.push_back(v.fd());
  // Collects every vCPU's descriptor so that one CPUID setup is applied to all of them through the
  // system KVM descriptor.
  return apply_boot_cpuid(kvm_fd_.get(), fds);
}

std::expected<void, MicrovmError> KvmVm::prepare_vcpu(std::size_t index) {
  const int fd = vcpus_[index].fd();

  kvm_sregs sregs{};
  if (::ioctl(fd, KVM_GET_SREGS, &sregs) < 0) return os_error();
  // The tables written here are the same bytes for every index.
  if (auto ok = write_guest_bytes(kGdtAddress, gdt_and_idt_bytes()); !ok) return ok;
  sregs.cs = boot_gdt::to_kvm_segment(boot_gdt::kCode64, boot_gdt::kCodeSelector);
  sregs.ds = sregs.es = sregs.fs = sregs.gs = sregs.ss =
      boot_gdt::to_kvm_segment(boot_gdt::kData, boot_gdt::kDataSelector);
  sregs.tr = boot_gdt::to_kvm_segment(boot_gdt::kTask, boot_gdt::kTaskSelector);
  sregs.gdt.base = kGdtAddress;
  // Limits are the last valid byte offset, hence size minus one.
  sregs.gdt.limit = boot_gdt::kTable.size() * 8 - 1;
  sregs.idt.base = kIdtAddress;
  sregs.idt.limit = kIdtBytes - 1;
  // Identity map of the first GiB with 2 MiB pages: PML4[0] -> PDPT[0] -> PD.
  std::string page(4096, '\0');
  const std::uint64_t pml4e = kPdptAddress | kPagePresent | kPageWritable;
  const std::uint64_t pdpte = kPageDirectoryAddress | kPagePresent | kPageWritable;
  std::memcpy(page.data(), &pml4e, 8);
  if (auto ok = write_guest_bytes(kPml4Address, page); !ok) return ok;
  std::memcpy(page.data(), &pdpte, 8);
  if (auto ok = write_guest_bytes(kPdptAddress, page); !ok) return ok;
  for (std::uint64_t i = 0; i < kEntriesPerTable; ++i) {
    const std::uint64_t pde = i * kHugePageSize | kPagePresent | kPageWritable | kPageHuge;
    std::memcpy(page.data() + i * 8, &pde, 8);
  }
  if (auto ok = write_guest_bytes(kPageDirectoryAddress, page); !ok) return ok;
  // CR3 points at the PML4. PAE, paging, protected mode and EFER's long-mode bits are ORed onto
  // what KVM reported, so the vCPU starts directly in 64-bit mode with the segments set above.
  sregs.cr3 = kPml4Address;
  sregs.cr4 |= kCr4Pae;
  sregs.cr0 |= kCr0Paging | kCr0ProtectedMode;
  sregs.efer |= kEferLongModeEnable | kEferLongModeActive;
  if (::ioctl(fd, KVM_SET_SREGS, &sregs) < 0) return os_error();

  kvm_fpu fpu{};
  fpu.fcw = kFpuDefaultControlWord;
  fpu.mxcsr = kMxcsrDefault;
  if (::ioctl(fd, KVM_SET_FPU, &fpu) < 0) return os_error();

  kvm_abi::MsrTable<kBootMsrCount> msrs;
  msrs.header.nmsrs = kBootMsrCount;
  kvm_msr_entry* e = msrs.entries;
  for (std::size_t i = 0; i < kBootMsrCount; ++i) {
    e[i].index = kBootMsrIndices[i];
    e[i].data = boot_msr_value(kBootMsrIndices[i], index);
  }
  // KVM_SET_MSRS returns how many entries it set; fewer than requested is turned into an error
  // that gives both counts.
  const int written = ::ioctl(fd, kvm_abi::kSetMsrs, &msrs);
  if (written < 0) return os_error();
  if (static_cast<std::size_t>(written) < kBootMsrCount) {
    return std::unexpected(MicrovmError::backend("启动 MSR 仅写入 " + std::to_string(written) + "/" +
                                                 std::to_string(kBootMsrCount) + " 项"));
  }

  // KVM holds local APIC state only with the in-kernel irqchip, so without it this step is
  // skipped.
  if (in_kernel_irqchip_) {
    kvm_lapic_state lapic{};
    if (::ioctl(fd, KVM_GET_LAPIC, &lapic) < 0) return os_error();
    std::uint32_t svr = lapic_get(lapic, kApicSpurious);
    // A zero spurious vector becomes 0xFF, and the software-enable bit turns the APIC on. LINT0 is
    // then routed as ExtINT and LINT1 as NMI, keeping each LVT's other bits.
    if ((svr & kApicSpuriousVectorMask) == 0) svr |= kApicSpuriousVectorMask;
    svr |= kApicSoftwareEnable;
    lapic_set(lapic, kApicSpurious, svr);
    lapic_set(lapic, kApicLvtLint0, with_delivery_mode(lapic_get(lapic, kApicLvtLint0), kDeliveryModeExtInt));
    lapic_set(lapic, kApicLvtLint1, with_delivery_mode(lapic_get(lapic, kApicLvtLint1), kDeliveryModeNmi));
    if (::ioctl(fd, KVM_SET_LAPIC, &lapic) < 0) return os_error();
  }

  kvm_regs regs{};
  if (::ioctl(fd, KVM_GET_REGS, &regs) < 0) return os_error();
  // RIP is the kernel entry and RSI carries the boot_params address, as the 64-bit Linux boot
  // protocol expects. RFLAGS holds only its reserved bit, so interrupts start disabled.
  regs.rip = layout_.kernel_entry;
  regs.rsp = kBootStackTop;
  regs.rbp = kBootStackTop;
  regs.rsi = layout_.boot_params_addr;
  regs.rflags = kRflagsReserved;
  if (::ioctl(fd, KVM_SET_REGS, &regs) < 0) return os_error();
  return {};
}

}  // namespace quorrel::vm
