// Readiness probe and one-shot commands over the serial channel.
#include "core/utf8.h"
#include "vm/kvm/devices/serial/frame_encoders.h"
#include "vm/kvm/guest_commands.h"
#include "vm/kvm/kvm_backend.h"

namespace quorrel::vm {

namespace {

// Renders an optional exit code as Some(n) or None for error messages.
std::string exit_code_debug(const std::optional<std::int32_t>& c) {
  return c ? "Some(" + std::to_string(*c) + ")" : "None";
}

}  // namespace

std::expected<std::optional<std::uint64_t>, MicrovmError> effective_command_timeout_secs(
    std::optional<std::uint64_t> default_secs, std::optional<core::Duration> per_command) {
  if (!per_command) return default_secs;
  if (per_command->is_zero()) return std::unexpected(MicrovmError::invalid_config("per-command timeout must not be zero"));
  // 128-bit arithmetic so adding 999 below cannot wrap even for the largest millisecond count.
  const unsigned __int128 millis = per_command->as_millis();
  // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 1000 ms stays 1.
  unsigned __int128 secs = (millis + 999) / 1000;
  // A nonzero duration under one millisecond has 0 millis and would round to 0, so it is raised to
  // the one-second minimum.
  if (secs == 0) secs = 1;
  if (secs > ~std::uint64_t{0}) return std::unexpected(MicrovmError::invalid_config("per-command timeout exceeds u64 range"));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(secs));
}

std::expected<core::Duration, MicrovmError> KvmBackend::ping_with_timeout(core::Duration timeout) {
  if (timeout.is_zero()) return std::unexpected(MicrovmError::invalid_config("ping timeout must not be zero"));
  if (auto ok = ensure_guest_ready(); !ok) return std::unexpected(ok.error());
  // Checked only after ensure_guest_ready has run, which may have booted the guest or exchanged
  // entropy first.
  if (status_.state != BackendState::Ready) return std::unexpected(MicrovmError::not_ready());

  // Taken before the PING is queued, so the returned duration covers the whole round trip through
  // the vCPU.
  const auto started = std::chrono::steady_clock::now();
  OperationScope scope(status_);
  channel_.serial().queue_input(encode_ping());
  // A command collector, under which the parser also hands out guest HTTP requests, which
  // drive_until serves itself.
  ResponseCollector collector = CommandCollector{};

  auto on_step = [&](VcpuStepOutcome& step) -> std::expected<StepControl, MicrovmError> {
    if (auto* reason = std::get_if<KvmExitReason>(&step)) {
      // Unlike the command path, a halt is tolerated here and the vCPU is run again.
      if (*reason == KvmExitReason::Io || *reason == KvmExitReason::Hlt) return StepControl::Continue;
      return std::unexpected(MicrovmError::backend("guest exited unexpectedly before returning PONG: " +
                                                   std::string(exit_reason_name(*reason))));
    }
    auto& frame = std::get<SerialProtocolResult>(step);
    if (std::holds_alternative<frame::PingPong>(frame)) return StepControl::Stop;
    // An agent without PING support answers the frame as if it were a command, so a command result
    // means the probe is unsupported.
    if (auto* cmd = std::get_if<frame::Command>(&frame)) {
      return std::unexpected(MicrovmError::backend(
          "guest does not support PING readiness probe: exit_code=" + exit_code_debug(cmd->result.exit_code) +
          ", stdout=" + core::utf8_lossy(cmd->result.stdout_data)));
    }
    return std::unexpected(MicrovmError::backend("unexpected protocol frame during readiness probe"));
  };
  auto on_watchdog = [&](const MicrovmError& interrupted) -> std::expected<void, MicrovmError> {
    // A guest that never answers the probe retires the back end rather than leaving it Ready.
    status_.retire();
    return std::unexpected(MicrovmError::backend("guest readiness probe timed out: " + interrupted.text() +
                                                 "; serial=" + preview_serial_output(channel_.console_output())));
  };

  if (auto done = scope.finish(runner_.drive_until(timeout, &collector, on_step, on_watchdog)); !done) {
    return std::unexpected(done.error());
  }
  return core::Duration::from_chrono(std::chrono::steady_clock::now() - started);
}

std::expected<GuestCommandResult, MicrovmError> KvmBackend::run_command_with_options(const std::vector<std::string>& argv,
                                                                                     const GuestCommandOptions& options) {
  if (status_.state != BackendState::Ready) return std::unexpected(MicrovmError::not_ready());
  // The checks run before ensure_guest_ready so a bad call does not trigger a boot or an entropy
  // exchange.
  if (argv.empty()) return std::unexpected(MicrovmError::invalid_config("command must not be empty"));
  if (auto ok = ensure_guest_ready(); !ok) return std::unexpected(ok.error());
  auto timeout = effective_command_timeout_secs(sandbox_config_.timeout_secs, options.timeout);
  if (!timeout) return std::unexpected(timeout.error());
  // A frame the agent would refuse is refused here, before the operation
  // starts and before anything reaches the guest.
  if (auto frame = encode_command_payload(argv, options.env, *timeout, options.cwd); !frame) {
    return std::unexpected(frame.error());
  }
  // The readable command line is recorded first; run_command_over_serial replaces it with the
  // encoded frame once queued.
  channel_.set_last_command(build_guest_command(argv));
  OperationScope scope(status_);
  return scope.finish(run_command_over_serial(runner_, channel_, status_, argv, options.env, *timeout, options.cwd));
}

std::expected<GuestCommandResult, MicrovmError> run_command_over_serial(VcpuRunner& runner, GuestChannel& channel,
                                                                        BackendStatus& status,
                                                                        const std::vector<std::string>& argv,
                                                                        const std::map<std::string, std::string>& env,
                                                                        std::optional<std::uint64_t> timeout_secs,
                                                                        const std::optional<std::string>& cwd) {
  // Encoded again here because this entry point is also usable by callers that have not validated
  // the frame.
  auto frame = encode_command_payload(argv, env, timeout_secs, cwd);
  if (!frame) return std::unexpected(frame.error());
  channel.serial().queue_input(*frame);
  // The frame is moved into the last command only after a copy of it sits in the UART input queue.
  channel.set_last_command(std::move(*frame));
  return run_until_command_result(runner, status, timeout_secs);
}

std::expected<GuestCommandResult, MicrovmError> run_until_command_result(VcpuRunner& runner, BackendStatus& status,
                                                                         std::optional<std::uint64_t> timeout_secs) {
  ResponseCollector collector = CommandCollector{};
  GuestCommandResult result;
  auto on_step = [&](VcpuStepOutcome& step) -> std::expected<StepControl, MicrovmError> {
    if (auto* reason = std::get_if<KvmExitReason>(&step)) {
      // Only an I/O exit continues; a halt or shutdown before the EXIT frame is an error here.
      if (*reason == KvmExitReason::Io) return StepControl::Continue;
      return std::unexpected(MicrovmError::backend("guest exited unexpectedly before returning EXIT frame: " +
                                                   std::string(exit_reason_name(*reason))));
    }
    auto& frame = std::get<SerialProtocolResult>(step);
    // The first command result ends the drive; result holds it once drive_until returns.
    if (auto* cmd = std::get_if<frame::Command>(&frame)) {
      result = std::move(cmd->result);
      return StepControl::Stop;
    }
    if (std::holds_alternative<frame::PingPong>(frame)) {
      return std::unexpected(MicrovmError::backend("unexpected PONG frame during command execution"));
    }
    if (std::holds_alternative<frame::Fs>(frame)) {
      return std::unexpected(MicrovmError::backend("unexpected FSRESULT frame during command execution"));
    }
    if (std::holds_alternative<frame::EntropyReply>(frame)) {
      return std::unexpected(MicrovmError::backend("unexpected ENTROPY reply during command execution"));
    }
    // Every remaining variant is a STREAM frame, which this non-streaming path refuses.
    return std::unexpected(
        MicrovmError::backend("STREAM frame received before streaming command execution path is enabled"));
  };
  // The agent answers a command that outlives its limit itself; a guest
  // still silent after the grace is given up. Either way the command's end
  // is a result, not an error.
  auto on_watchdog = [&](const MicrovmError&) -> std::expected<void, MicrovmError> {
    status.retire();
    // Always a CommandCollector, since it is created as one above and nothing replaces it.
    auto& partial = std::get<CommandCollector>(collector);
    // No exit code and the timed-out flag set, keeping whatever stdout and stderr arrived before
    // the watchdog fired.
    result = GuestCommandResult{std::move(partial.stdout_data), std::move(partial.stderr_data), std::nullopt, true};
    return {};
  };
  // The wait is the command's limit plus the watchdog grace, saturating on overflow: 30 seconds
  // with a 5-second grace waits 35; no limit uses kDefaultWaitSecs.
  auto done = runner.drive_until(runner.command_wait(timeout_secs), &collector, on_step, on_watchdog);
  if (!done) return std::unexpected(done.error());
  // Either the agent's own result or the partial one built by the watchdog handler.
  return result;
}

}  // namespace quorrel::vm
