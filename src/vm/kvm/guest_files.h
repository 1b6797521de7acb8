#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vm/kvm/backend_status.h"
#include "vm/kvm/devices/serial/serial_protocol.h"
#include "vm/kvm/guest_channel.h"
#include "vm/kvm/vcpu_runner.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// Queues the FS frame `frame` and drives the vCPU until the guest's
// FSRESULT, for at most `timeout_secs` (30 s when absent); a timeout
// retires the back end. The caller holds the operation's scope.
std::expected<FsResult, MicrovmError> run_fs_operation_over_serial(VcpuRunner& runner, GuestChannel& channel,
                                                                   BackendStatus& status,
                                                                   std::optional<std::uint64_t> timeout_secs,
                                                                   std::string frame);

}  // namespace quorrel::vm
