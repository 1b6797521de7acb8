/*
 * Builds the CPUID table every vCPU gets before boot, then installs it. apply_boot_cpuid reads the
 * KVM-supported table, host leaf 1 and the TSC frequency into BootCpuidInputs. prepare_boot_cpuid
 * edits that table as a pure function: it adds host APIC and TSC-deadline bits, sets the
 * hypervisor bit, and adds or updates the KVM signature and timing leaves. The sorted result is
 * copied back into the same heap buffer and set on each vCPU descriptor in turn.
 */
#include "vm/kvm/boot/boot_cpuid.h"

#include <cpuid.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "vm/kvm/kvm_abi.h"

namespace quorrel::vm {

namespace {

constexpr std::uint32_t kKvmSignatureLeaf = 0x40000000;
constexpr std::uint32_t kKvmTimingLeaf = 0x40000010;
constexpr std::uint32_t kLeaf1EdxApic = 1u << 9;
constexpr std::uint32_t kLeaf1EcxTscDeadline = 1u << 24;
constexpr std::uint32_t kLeaf1EcxHypervisor = 1u << 31;

// Linear search over the table; returns a pointer into `t`, so a later push_back on `t` can leave
// it dangling and it must be looked up again.
kvm_cpuid_entry2* find(std::vector<kvm_cpuid_entry2>& t, std::uint32_t function, std::uint32_t index) {
  for (auto& e : t) {
    if (e.function == function && e.index == index) return &e;
  }
  return nullptr;
}


}  // namespace

std::vector<kvm_cpuid_entry2> prepare_boot_cpuid(BootCpuidInputs in) {
  auto& t = in.supported;
  // Only the host's own APIC bit is copied in, so a host without an APIC leaves edx unchanged;
  // TSC-deadline also needs the KVM capability flag.
  if (auto* leaf1 = find(t, 1, 0)) {
    leaf1->edx |= in.host_leaf1_edx & kLeaf1EdxApic;
    if (in.tsc_deadline_capable) leaf1->ecx |= in.host_leaf1_ecx & kLeaf1EcxTscDeadline;
    // KVM_GET_SUPPORTED_CPUID leaves this bit clear; without it Linux never
    // looks at the KVM leaves below and boots without kvm-clock.
    leaf1->ecx |= kLeaf1EcxHypervisor;
  }
  // The KVM leaves are only added when a TSC frequency is known.
  if (in.tsc_khz) {
    // Counts the leaves still to be appended, 0 to 2, so the capacity check covers both pushes at
    // once.
    const std::size_t missing = (find(t, kKvmSignatureLeaf, 0) ? 0 : 1) + (find(t, kKvmTimingLeaf, 0) ? 0 : 1);
    // For example, 79 entries with both leaves missing gives 81 > 80, so neither leaf is added and
    // the table stays as KVM gave it.
    if (t.size() + missing <= kMaxCpuidEntries) {
      if (auto* sig = find(t, kKvmSignatureLeaf, 0)) {
        // The signature leaf's eax is the highest KVM leaf; raising it to the timing leaf makes
        // that leaf reachable without lowering a larger existing value.
        sig->eax = std::max(sig->eax, kKvmTimingLeaf);
      } else {
        kvm_cpuid_entry2 e{};
        e.function = kKvmSignatureLeaf;
        e.eax = kKvmTimingLeaf;
        std::memcpy(&e.ebx, "KVMK", 4);
        std::memcpy(&e.ecx, "VMKV", 4);
        std::memcpy(&e.edx, "M\0\0\0", 4);
        t.push_back(e);
      }
      // Looked up again after the possible push_back above.
      kvm_cpuid_entry2* timing = find(t, kKvmTimingLeaf, 0);
      if (timing == nullptr) {
        t.push_back(kvm_cpuid_entry2{});
        timing = &t.back();
        timing->function = kKvmTimingLeaf;
      }
      // The timing leaf carries the TSC frequency in kHz in eax, with the other registers cleared.
      timing->eax = *in.tsc_khz;
      timing->ebx = timing->ecx = timing->edx = 0;
      timing->flags = 0;
    }
  }
  // Orders entries by function, then index, so appended leaves land after the lower ones.
  std::sort(t.begin(), t.end(), [](const kvm_cpuid_entry2& a, const kvm_cpuid_entry2& b) {
    return a.function != b.function ? a.function < b.function : a.index < b.index;
  });
  return t;
}

std::expected<void, MicrovmError> apply_boot_cpuid(int kvm_fd, const std::vector<int>& vcpu_fds) {
  // Heap-allocated because the table holds kMaxCpuidEntries entries; nent is the capacity on input
  // and KVM rewrites it with the count it filled.
  auto buffer = std::make_unique<kvm_abi::CpuidTable<kMaxCpuidEntries>>();
  buffer->header.nent = kMaxCpuidEntries;
  if (::ioctl(kvm_fd, kvm_abi::kGetSupportedCpuid, buffer.get()) < 0) return std::unexpected(MicrovmError::backend_errno(errno));

  BootCpuidInputs in;
  in.supported.assign(buffer->entries, buffer->entries + buffer->header.nent);
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // If leaf 1 is unavailable, __get_cpuid returns 0 and all four values stay 0, so no host bits
  // are added.
  __get_cpuid(1, &eax, &ebx, &ecx, &edx);
  in.host_leaf1_ecx = ecx;
  in.host_leaf1_edx = edx;
  in.tsc_deadline_capable = ::ioctl(kvm_fd, KVM_CHECK_EXTENSION, KVM_CAP_TSC_DEADLINE_TIMER) > 0;
  // The frequency is read from the first vCPU only and is then used for every vCPU.
  if (::ioctl(kvm_fd, KVM_CHECK_EXTENSION, KVM_CAP_GET_TSC_KHZ) > 0 && !vcpu_fds.empty()) {
    const int khz = ::ioctl(vcpu_fds.front(), KVM_GET_TSC_KHZ, 0);
    if (khz > 0) in.tsc_khz = static_cast<std::uint32_t>(khz);
  }
  const auto table = prepare_boot_cpuid(std::move(in));

  // The table always fits the buffer, because KVM returned at most kMaxCpuidEntries entries and
  // prepare_boot_cpuid only grows the table within that limit.
  buffer->header.nent = static_cast<std::uint32_t>(table.size());
  std::copy(table.begin(), table.end(), buffer->entries);
  // Stops at the first vCPU that fails; vCPUs before it already hold the new table.
  for (int fd : vcpu_fds) {
    if (::ioctl(fd, kvm_abi::kSetCpuid2, buffer.get()) < 0) return std::unexpected(MicrovmError::backend_errno(errno));
  }
  return {};
}

}  // namespace quorrel::vm
