// Readiness probe and one-shot commands over the serial channel.
#include "core/utf8.h"
#include "vm/kvm/devices/serial/frame_encoders.h"
#include "vm/kvm/kvm_backend.h"

namespace quorrel::vm {

namespace {

std::string exit_code_debug(const std::optional<std::int32_t>& c) {
  return c ? "Some(" + std::to_string(*c) + ")" : "None";
}

}  // namespace

void KvmBackend::mark_timed_out() {
  state_ = BackendState::Destroyed;
  guest_ready_ = false;
}

std::expected<void, MicrovmError> KvmBackend::ensure_guest_ready() {
  if (state_ == BackendState::Destroyed) return std::unexpected(MicrovmError::destroyed());
  if (guest_ready_) return {};
  auto reason = boot();
  if (!reason) return std::unexpected(reason.error());
  if (*reason != KvmExitReason::Io) {
    return std::unexpected(MicrovmError::backend("guest exited before entering command loop: " +
                                                 std::string(exit_reason_name(*reason))));
  }
  return {};
}

std::expected<std::optional<std::uint64_t>, MicrovmError> KvmBackend::effective_command_timeout_secs(
    std::optional<std::uint64_t> default_secs, std::optional<core::Duration> per_command) {
  if (!per_command) return default_secs;
  if (per_command->is_zero()) return std::unexpected(MicrovmError::invalid_config("per-command timeout must not be zero"));
  const unsigned __int128 millis = per_command->as_millis();
  unsigned __int128 secs = (millis + 999) / 1000;
  if (secs == 0) secs = 1;
  if (secs > ~std::uint64_t{0}) return std::unexpected(MicrovmError::invalid_config("per-command timeout exceeds u64 range"));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(secs));
}

std::expected<core::Duration, MicrovmError> KvmBackend::ping_with_timeout(core::Duration timeout) {
  if (timeout.is_zero()) return std::unexpected(MicrovmError::invalid_config("ping timeout must not be zero"));
  if (auto ok = ensure_guest_ready(); !ok) return std::unexpected(ok.error());
  if (state_ != BackendState::Ready) return std::unexpected(MicrovmError::not_ready());

  const auto started = std::chrono::steady_clock::now();
  OperationScope scope(*this);
  serial_.queue_input(encode_ping());
  ResponseCollector collector = CommandCollector{};

  auto on_step = [&](VcpuStepOutcome& step) -> std::expected<StepControl, MicrovmError> {
    if (auto* reason = std::get_if<KvmExitReason>(&step)) {
      if (*reason == KvmExitReason::Io || *reason == KvmExitReason::Hlt) return StepControl::Continue;
      return std::unexpected(MicrovmError::backend("guest exited unexpectedly before returning PONG: " +
                                                   std::string(exit_reason_name(*reason))));
    }
    auto& frame = std::get<SerialProtocolResult>(step);
    if (std::holds_alternative<frame::PingPong>(frame)) return StepControl::Stop;
    if (auto* cmd = std::get_if<frame::Command>(&frame)) {
      return std::unexpected(MicrovmError::backend(
          "guest does not support PING readiness probe: exit_code=" + exit_code_debug(cmd->result.exit_code) +
          ", stdout=" + core::utf8_lossy(cmd->result.stdout_data)));
    }
    return std::unexpected(MicrovmError::backend("unexpected protocol frame during readiness probe"));
  };
  auto on_watchdog = [&](const MicrovmError& interrupted) -> std::expected<void, MicrovmError> {
    mark_timed_out();
    return std::unexpected(MicrovmError::backend("guest readiness probe timed out: " + interrupted.text() +
                                                 "; serial=" + preview_serial_output(console_output_)));
  };

  if (auto done = scope.finish(drive_until(timeout, &collector, on_step, on_watchdog)); !done) {
    return std::unexpected(done.error());
  }
  return core::Duration::from_chrono(std::chrono::steady_clock::now() - started);
}

std::expected<GuestCommandResult, MicrovmError> KvmBackend::run_command_with_options(const std::vector<std::string>& argv,
                                                                                     const GuestCommandOptions& options) {
  if (state_ != BackendState::Ready) return std::unexpected(MicrovmError::not_ready());
  if (argv.empty()) return std::unexpected(MicrovmError::invalid_config("command must not be empty"));
  if (auto ok = ensure_guest_ready(); !ok) return std::unexpected(ok.error());
  auto timeout = effective_command_timeout_secs(sandbox_config_.timeout_secs, options.timeout);
  if (!timeout) return std::unexpected(timeout.error());
  // A frame the agent would refuse is refused here, before the operation
  // starts and before anything reaches the guest.
  if (auto frame = encode_command_payload(argv, options.env, *timeout, options.cwd); !frame) {
    return std::unexpected(frame.error());
  }
  last_command_ = build_guest_command(argv);
  OperationScope scope(*this);
  return scope.finish(run_command_over_serial(argv, options.env, *timeout, options.cwd));
}

std::expected<GuestCommandResult, MicrovmError> KvmBackend::run_command_over_serial(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
    std::optional<std::uint64_t> timeout_secs, const std::optional<std::string>& cwd) {
  auto frame = encode_command_payload(argv, env, timeout_secs, cwd);
  if (!frame) return std::unexpected(frame.error());
  serial_.queue_input(*frame);
  last_command_ = std::move(*frame);
  return run_until_command_result(timeout_secs);
}

std::expected<GuestCommandResult, MicrovmError> KvmBackend::run_until_command_result(
    std::optional<std::uint64_t> timeout_secs) {
  ResponseCollector collector = CommandCollector{};
  GuestCommandResult result;
  auto on_step = [&](VcpuStepOutcome& step) -> std::expected<StepControl, MicrovmError> {
    if (auto* reason = std::get_if<KvmExitReason>(&step)) {
      if (*reason == KvmExitReason::Io) return StepControl::Continue;
      return std::unexpected(MicrovmError::backend("guest exited unexpectedly before returning EXIT frame: " +
                                                   std::string(exit_reason_name(*reason))));
    }
    auto& frame = std::get<SerialProtocolResult>(step);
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
    return std::unexpected(
        MicrovmError::backend("STREAM frame received before streaming command execution path is enabled"));
  };
  // The agent answers a command that outlives its limit itself; a guest
  // still silent after the grace is given up. Either way the command's end
  // is a result, not an error.
  auto on_watchdog = [&](const MicrovmError&) -> std::expected<void, MicrovmError> {
    mark_timed_out();
    auto& partial = std::get<CommandCollector>(collector);
    result = GuestCommandResult{std::move(partial.stdout_data), std::move(partial.stderr_data), std::nullopt, true};
    return {};
  };
  auto done = drive_until(command_wait(timeout_secs), &collector, on_step, on_watchdog);
  if (!done) return std::unexpected(done.error());
  return result;
}

}  // namespace quorrel::vm
