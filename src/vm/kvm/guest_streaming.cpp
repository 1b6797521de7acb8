// Streaming command execution: STREAM frames become GuestStreamEvents.
#include <thread>

#include "vm/kvm/devices/serial/frame_encoders.h"
#include "vm/kvm/guest_commands.h"
#include "vm/kvm/guest_streaming.h"
#include "vm/kvm/kvm_backend.h"

namespace quorrel::vm {

namespace {

// The refusal of a guest agent that does not know EXECS: one of the
// agent's refusal texts alone on stdout.
std::optional<protocol::Refusal> streaming_refusal(const GuestCommandResult& r) {
  if (r.timed_out || !r.stderr_data.empty()) return std::nullopt;
  return protocol::parse_refusal(r.stdout_data);
}

// Moves events from the unbounded internal channel into the bounded outer
// one, so that the vCPU loop never waits for a slow consumer. The thread
// ends when the internal channel is done or the consumer has gone.
std::thread spawn_stream_event_forwarder(GuestEventReceiver inner, GuestEventSender outer) {
  return std::thread([inner = std::move(inner), outer = std::move(outer)]() mutable {
    while (auto event = inner.receive()) {
      if (!outer.send(std::move(*event))) return;
    }
  });
}

std::unexpected<MicrovmError> fail(std::string text) { return std::unexpected(MicrovmError::backend(std::move(text))); }

}  // namespace

void emit_command_result_as_stream(GuestEventSender& sender, const GuestCommandResult& result) {
  if (!result.stdout_data.empty()) (void)sender.send(GuestStreamEvent::out(result.stdout_data));
  if (!result.stderr_data.empty()) (void)sender.send(GuestStreamEvent::err(result.stderr_data));
  if (result.timed_out) {
    (void)sender.send(GuestStreamEvent::timed_out());
  } else if (result.exit_code) {
    (void)sender.send(GuestStreamEvent::exit(*result.exit_code));
  }
}

std::expected<GuestEventStream, MicrovmError> KvmBackend::run_command_streaming_with_options(
    const std::vector<std::string>& argv, const GuestCommandOptions& options) {
  if (status_.state != BackendState::Ready) return std::unexpected(MicrovmError::not_ready());
  if (argv.empty()) return std::unexpected(MicrovmError::invalid_config("command must not be empty"));
  if (auto ok = ensure_guest_ready(); !ok) return std::unexpected(ok.error());
  auto timeout = effective_command_timeout_secs(sandbox_config_.timeout_secs, options.timeout);
  if (!timeout) return std::unexpected(timeout.error());

  // The EXEC frame of the fallback, which holds the EXECS command and
  // more, must fit the agent's limit: checked before anything reaches the
  // guest.
  if (auto exec = encode_command_payload(argv, options.env, *timeout, options.cwd); !exec) {
    return std::unexpected(exec.error());
  }
  const std::string frame = encode_stream_command(0, build_guest_command(argv));
  auto [inner_tx, inner_rx] = core::make_unbounded_channel<GuestStreamEvent>();
  auto [outer_tx, outer_rx] = core::make_bounded_channel<GuestStreamEvent>(kStreamChannelCapacity);
  std::optional<GuestEventStream> events;
  try {
    events.emplace(std::move(outer_rx), spawn_stream_event_forwarder(std::move(inner_rx), std::move(outer_tx)));
  } catch (const std::system_error&) {
    return std::unexpected(MicrovmError::backend("failed to spawn thread"));
  }
  OperationScope scope(status_);
  // Each output stream reaches the channels up to its cap, so the internal
  // channel holds at most two caps of data whatever the guest prints.
  OutputBudget stdout_budget;
  OutputBudget stderr_budget;
  auto send_output = [&](OutputBudget& budget, GuestStreamEvent::Kind kind, std::string data) {
    std::string kept = budget.admit(std::move(data));
    if (kept.empty()) return;
    (void)inner_tx.send(GuestStreamEvent{kind, std::move(kept), 0});
  };

  // Runs the EXECS exchange; returns true when the guest refused streaming.
  auto stream = [&]() -> std::expected<bool, MicrovmError> {
    channel_.serial().queue_input(frame);
    channel_.set_last_command(frame);
    ResponseCollector collector = CommandCollector{};
    bool started = false;
    bool refused = false;
    auto on_step = [&](VcpuStepOutcome& step) -> std::expected<StepControl, MicrovmError> {
      constexpr auto go_on = StepControl::Continue;
      constexpr auto done = StepControl::Stop;
      if (auto* reason = std::get_if<KvmExitReason>(&step)) {
        if (*reason == KvmExitReason::Io) return go_on;
        return fail("guest exited unexpectedly before returning STREAM:END: " + std::string(exit_reason_name(*reason)));
      }
      auto& f = std::get<SerialProtocolResult>(step);
      if (auto* s = std::get_if<frame::StreamStart>(&f)) {
        if (s->id != 0) return fail("unexpected STREAM:START id, expected 0, got " + std::to_string(s->id));
        started = true;
        return go_on;
      }
      if (auto* s = std::get_if<frame::StreamStdout>(&f)) {
        if (s->id != 0) return fail("unexpected STREAM:STDOUT id, expected 0, got " + std::to_string(s->id));
        if (!started) return fail("missing STREAM:START before STREAM:STDOUT");
        send_output(stdout_budget, GuestStreamEvent::Kind::Stdout, std::move(s->data));
        return go_on;
      }
      if (auto* s = std::get_if<frame::StreamStderr>(&f)) {
        if (s->id != 0) return fail("unexpected STREAM:STDERR id, expected 0, got " + std::to_string(s->id));
        if (!started) return fail("missing STREAM:START before STREAM:STDERR");
        send_output(stderr_budget, GuestStreamEvent::Kind::Stderr, std::move(s->data));
        return go_on;
      }
      if (auto* s = std::get_if<frame::StreamEnd>(&f)) {
        if (s->id != 0) return fail("unexpected STREAM:END id, expected 0, got " + std::to_string(s->id));
        if (!started) return fail("missing STREAM:START before STREAM:END");
        (void)inner_tx.send(GuestStreamEvent::exit(s->exit_code));
        return done;
      }
      if (auto* s = std::get_if<frame::StreamTimeout>(&f)) {
        if (s->id != 0) return fail("unexpected STREAM:TIMEOUT id, expected 0, got " + std::to_string(s->id));
        if (!started) return fail("missing STREAM:START before STREAM:TIMEOUT");
        (void)inner_tx.send(GuestStreamEvent::timed_out());
        return done;
      }
      if (auto* c = std::get_if<frame::Command>(&f)) {
        refused = streaming_refusal(c->result).has_value();
        if (!refused) emit_command_result_as_stream(inner_tx, c->result);
        return done;
      }
      if (std::holds_alternative<frame::PingPong>(f)) return fail("unexpected PONG frame during streaming execution");
      if (std::holds_alternative<frame::EntropyReply>(f)) return fail("unexpected ENTROPY reply during streaming execution");
      return fail("unexpected FSRESULT frame during streaming execution");
    };
    auto on_watchdog = [&](const MicrovmError&) -> std::expected<void, MicrovmError> {
      status_.retire();
      (void)inner_tx.send(GuestStreamEvent::timed_out());
      return {};
    };
    auto ok = runner_.drive_until(runner_.command_wait(*timeout), &collector, on_step, on_watchdog);
    if (!ok) return std::unexpected(ok.error());
    return refused;
  };

  auto run = [&]() -> std::expected<void, MicrovmError> {
    auto refused = stream();
    if (!refused) return std::unexpected(refused.error());
    if (!*refused) return {};
    // The agent has no streaming: send the command again as one EXEC frame.
    channel_.serial().clear_input();
    auto exec = encode_command_payload(argv, options.env, *timeout, options.cwd);
    if (!exec) return std::unexpected(exec.error());
    channel_.serial().queue_input(*exec);
    channel_.set_last_command(std::move(*exec));
    auto result = run_until_command_result(runner_, status_, *timeout);
    if (!result) return std::unexpected(result.error());
    emit_command_result_as_stream(inner_tx, *result);
    return {};
  };

  auto result = scope.finish(run());
  inner_tx.close();
  // On failure `events` closes and joins the forwarder on the way out.
  if (!result) return std::unexpected(result.error());
  return std::move(*events);
}

}  // namespace quorrel::vm
