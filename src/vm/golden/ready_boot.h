#pragma once

#include <expected>
#include <memory>

#include "core/sandbox.h"
#include "vm/kvm/kvm_backend.h"
#include "vm/vm/microvm_config.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// Creates a VM and boots it until its guest agent is ready; the VM starts
// with empty diagnostics. A guest that stops before "READY" is the backend
// error "预热 VM 后 guest 未进入 READY 状态: {reason}".
std::expected<std::unique_ptr<KvmBackend>, MicrovmError> boot_ready_backend(const core::SandboxConfig& sandbox_config,
                                                                            const MicrovmConfig& microvm_config,
                                                                            const KvmBuildOptions& options);

}  // namespace quorrel::vm
