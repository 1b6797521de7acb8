#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "vm/kvm/backend_status.h"
#include "vm/kvm/guest_channel.h"
#include "vm/kvm/guest_command.h"
#include "vm/kvm/vcpu_runner.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// The limit a command runs under: the per-command timeout rounded up to
// whole seconds (at least one) when given, else the sandbox's default.
std::expected<std::optional<std::uint64_t>, MicrovmError> effective_command_timeout_secs(
    std::optional<std::uint64_t> default_secs, std::optional<core::Duration> per_command);

// Sends one EXEC frame and drives the vCPU until its result
// (run_until_command_result). The caller holds the operation's scope.
std::expected<GuestCommandResult, MicrovmError> run_command_over_serial(VcpuRunner& runner, GuestChannel& channel,
                                                                        BackendStatus& status,
                                                                        const std::vector<std::string>& argv,
                                                                        const std::map<std::string, std::string>& env,
                                                                        std::optional<std::uint64_t> timeout_secs,
                                                                        const std::optional<std::string>& cwd);

// Drives the vCPU until the agent's answer to the command already queued on
// the UART. A guest still silent past the command's limit and the watchdog
// grace retires the back end, and the command ends as timed out with the
// output collected so far.
std::expected<GuestCommandResult, MicrovmError> run_until_command_result(VcpuRunner& runner, BackendStatus& status,
                                                                         std::optional<std::uint64_t> timeout_secs);

}  // namespace quorrel::vm
