#pragma once

// The runtime state blob: everything besides guest memory that a VM of the
// same shape needs to continue where a captured one stopped. Little-endian,
// unpadded:
//   magic "KVMSNAP3" | u32 vCPU count | u64 id per vCPU
//   | kvm_clock_data | kvm_pit_state2 | kvm_irqchip ×3 (chip ids 0, 1, 2)
//   | per vCPU: regs, sregs, fpu, lapic, mp_state, xsave, xcrs, vcpu_events,
//     u32 MSR count, kvm_msr_entry × count
//   | backend tail (backend_tail.h)
// The legacy "KVMSNAP2" form has only magic, count, ids and tail. A blob
// of a VM whose guest had transmitted bytes the host had not yet read as
// frames is written as "KVMSNAP4": the KVMSNAP3 layout followed by
//   u32 length + those bytes (at most kMaxPendingGuestOutput)
// so that a restore hands them to its next operation; every other blob is
// still written as KVMSNAP3.
#include <linux/kvm.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "vm/kvm/kvm_abi.h"
#include "vm/kvm/state/backend_tail.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

class KvmBackend;

inline constexpr std::string_view kRuntimeStateMagic = "KVMSNAP3";
inline constexpr std::string_view kLegacyRuntimeStateMagic = "KVMSNAP2";
inline constexpr std::string_view kPendingOutputRuntimeStateMagic = "KVMSNAP4";
// Guest output left unread at a capture is what followed a result in one
// exit's worth of transmitted bytes; a blob claiming more is refused.
inline constexpr std::size_t kMaxPendingGuestOutput = 1 << 20;
// The most MSR entries one vCPU record may carry.
inline constexpr std::size_t kMaxRestoredMsrs = 256;

// One KVM structure of the VM or of a vCPU as it travels in the blob.
struct KvmStateItem {
  std::string_view what;  // the name used in "failed to restore {what}: …"
  unsigned long get_request;
  unsigned long set_request;
  std::size_t size;
};

// The per-vCPU structures in blob order.
inline constexpr std::array<KvmStateItem, 8> kVcpuStateItems = {{
    {"regs", KVM_GET_REGS, KVM_SET_REGS, sizeof(kvm_regs)},
    {"sregs", KVM_GET_SREGS, KVM_SET_SREGS, sizeof(kvm_sregs)},
    {"fpu", KVM_GET_FPU, KVM_SET_FPU, sizeof(kvm_fpu)},
    {"lapic", KVM_GET_LAPIC, KVM_SET_LAPIC, sizeof(kvm_lapic_state)},
    {"mp_state", KVM_GET_MP_STATE, KVM_SET_MP_STATE, sizeof(kvm_mp_state)},
    {"xsave", kvm_abi::kGetXsave, kvm_abi::kSetXsave, sizeof(kvm_abi::Xsave)},
    {"xcrs", KVM_GET_XCRS, KVM_SET_XCRS, sizeof(kvm_xcrs)},
    {"vcpu_events", KVM_GET_VCPU_EVENTS, KVM_SET_VCPU_EVENTS, sizeof(kvm_vcpu_events)},
}};
// Indices into kVcpuStateItems in the order they are applied: the special
// registers (modes, control registers) before everything that depends on them.
inline constexpr std::array<std::size_t, 8> kVcpuApplyOrder = {1, 0, 2, 3, 4, 5, 6, 7};

// The blob stores these structures as the kernel lays them out on x86-64.
static_assert(sizeof(kvm_clock_data) == 48);
static_assert(sizeof(kvm_pit_state2) == 112);
static_assert(sizeof(kvm_irqchip) == 520);
static_assert(sizeof(kvm_regs) == 144);
static_assert(sizeof(kvm_sregs) == 312);
static_assert(sizeof(kvm_fpu) == 416);
static_assert(sizeof(kvm_lapic_state) == 1024);
static_assert(sizeof(kvm_mp_state) == 4);
static_assert(sizeof(kvm_abi::Xsave) == 4096);
static_assert(sizeof(kvm_xcrs) == 392);
static_assert(sizeof(kvm_vcpu_events) == 64);
static_assert(sizeof(kvm_msr_entry) == 16);

// A captured VM: its memory from guest physical address 0 (memory_mb MiB)
// and its runtime state blob.
struct CapturedState {
  std::string memory;
  std::string state;
};

// How long the two halves of a restore took, for the caller's records.
struct RuntimeRestoreTimes {
  core::Duration vcpu;     // the vCPU records (zero for the legacy form)
  core::Duration devices;  // clock, PIT, interrupt controllers and the backend tail
};

// One vCPU record of a blob, borrowed from it.
struct VcpuStateRecord {
  std::array<std::string_view, kVcpuStateItems.size()> items;  // in kVcpuStateItems order
  std::uint32_t msr_count = 0;
  std::string_view msr_entries;  // msr_count × kvm_msr_entry
};

// A checked blob: KVM structures borrowed from it, the tail decoded. The
// VM-wide structures and the records are empty in the legacy form.
struct ParsedRuntimeState {
  bool legacy = false;
  // The blob is the KVMSNAP4 form (its pending-output section may be empty).
  bool with_pending_output = false;
  // Guest output transmitted but not yet read (KVMSNAP4 only).
  std::string pending_output;
  std::string_view clock;
  std::string_view pit;
  std::array<std::string_view, 3> irqchips;  // chip ids 0, 1, 2
  std::vector<VcpuStateRecord> vcpus;
  BackendTail tail;
};

// Checks the whole layout for a VM with `vcpu_count` vCPUs without touching
// KVM: magic, count and ids, irqchip ids, MSR counts, tail and trailing
// bytes. Format faults are snapshot-format errors.
std::expected<ParsedRuntimeState, MicrovmError> parse_runtime_state(std::string_view state, std::size_t vcpu_count);

// Applies a blob to a backend created in restore mode with the snapshot's
// vCPU count, whose memory is already filled and whose CPUID is already set.
// The blob is checked whole before anything is applied; a KVM failure while
// applying leaves what was applied so far: discard the backend then.
// Marks the back end due fresh guest entropy (BackendStatus).
std::expected<RuntimeRestoreTimes, MicrovmError> restore_runtime_state(KvmBackend& backend, std::string_view state);

}  // namespace quorrel::vm
