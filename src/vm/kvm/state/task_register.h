#pragma once

// The task register of a restored vCPU.
//
// KVM on AMD (kvm_amd) reports the task register of a running guest with the
// busy bit set (type 0xB, a busy 64-bit TSS) to look like Intel's VMX, while
// the processor's own saved state carries the type the guest's `ltr` left in
// the hidden part of TR: 0x9, an available TSS. Handing 0xB back through
// KVM_SET_SREGS is harmless on AMD hardware, but an emulated SVM processor
// (QEMU's TCG, the nested-KVM rig) refuses every user-mode port access whose
// I/O permission check meets a TSS of any type but 0x9, and the guest agent's
// first serial access after a restore dies of #GP. On kvm_amd the restore
// therefore gives TR back the type the processor itself saved; on Intel the
// busy type stays, as VM entry requires it.
#include <linux/kvm.h>

#include <cstdint>

namespace quorrel::vm {

// The TR type to restore for a captured `type`, on KVM for AMD or not.
std::uint8_t restored_task_register_type(std::uint8_t type, bool kvm_for_amd);

// Adjusts captured special registers for this host (KVM for AMD when the
// kvm_amd module is loaded) before KVM_SET_SREGS.
void prepare_sregs_for_restore(kvm_sregs& sregs);

}  // namespace quorrel::vm
