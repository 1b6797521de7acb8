/*
 * Creates a VM, boots it until its guest agent is ready and returns it with its boot diagnostics
 * cleared, or else an error.
 */
#include "vm/golden/ready_boot.h"

namespace quorrel::vm {

std::expected<std::unique_ptr<KvmBackend>, MicrovmError> boot_ready_backend(const core::SandboxConfig& sandbox_config,
                                                                            const MicrovmConfig& microvm_config,
                                                                            const KvmBuildOptions& options) {
  auto vm = KvmBackend::create_vm_with_options(sandbox_config, microvm_config, false, options);
  if (!vm) return std::unexpected(std::move(vm.error()));
  auto reason = (*vm)->boot();
  if (!reason) return std::unexpected(std::move(reason.error()));
  // Ready means the boot stopped on an I/O exit, with the guest reporting ready and the backend in
  // the Ready state; any other outcome puts the exit reason's name in the error.
  if (*reason != KvmExitReason::Io || !(*vm)->guest_ready() || (*vm)->state() != BackendState::Ready) {
    return std::unexpected(
        MicrovmError::backend("预热 VM 后 guest 未进入 READY 状态: " + std::string(exit_reason_name(*reason))));
  }
  (*vm)->clear_pool_artifacts();
  return std::move(*vm);
}

}  // namespace quorrel::vm
