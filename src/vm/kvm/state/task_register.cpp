/*
 * Turns a captured busy 64-bit TSS type into the available type when the host's kvm_amd module
 * exists; any other type or host keeps it.
 */
#include "vm/kvm/state/task_register.h"

#include <unistd.h>

namespace quorrel::vm {

namespace {

constexpr std::uint8_t kBusyTss64Type = 0xB;
constexpr std::uint8_t kAvailableTss64Type = 0x9;

bool host_kvm_is_for_amd() {
  // Probed once per process; a module loaded later goes unseen.
  static const bool loaded = ::access("/sys/module/kvm_amd", F_OK) == 0;
  return loaded;
}

}  // namespace

std::uint8_t restored_task_register_type(std::uint8_t type, bool kvm_for_amd) {
  if (kvm_for_amd && type == kBusyTss64Type) return kAvailableTss64Type;
  return type;
}

void prepare_sregs_for_restore(kvm_sregs& sregs) {
  sregs.tr.type = restored_task_register_type(sregs.tr.type, host_kvm_is_for_amd());
}

}  // namespace quorrel::vm
