// Fresh random bytes for the guest kernel's RNG after a restore or fork.
#include "vm/kvm/guest_entropy.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/utf8.h"
#include "protocol/encode.h"
#include "vm/kvm/devices/serial/frame_encoders.h"

namespace quorrel::vm {

namespace {

std::expected<std::string, MicrovmError> host_random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(MicrovmError::backend(std::string("getrandom failed: ") + std::strerror(errno)));
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The agent's text, unescaped where it is well formed.
std::string failure_text(std::string_view escaped) {
  const std::string text = core::utf8_lossy(escaped);
  std::string out;
  if (!protocol::unescape_output(text, out)) return text;
  return out;
}

bool is_unknown_frame_refusal(const GuestCommandResult& result) {
  return result.exit_code == protocol::kRefusalExitCode &&
         protocol::parse_refusal(result.stdout_data) == protocol::Refusal::UnsupportedCommandPrefix;
}

}  // namespace

std::expected<FreshEntropyAnswer, MicrovmError> exchange_fresh_entropy(VcpuRunner& runner, GuestChannel& channel,
                                                                       BackendStatus& status) {
  auto bytes = host_random_bytes(protocol::kEntropyBytes);
  if (!bytes) return std::unexpected(bytes.error());
  // Output the guest wrote before the capture belongs to the operation
  // that asked for this exchange: set aside, then put back in front of
  // whatever follows the answer.
  std::string carried = channel.pending_output();
  channel.clear_pending_output();
  // The frame is not kept as the last command: diagnostics must not show
  // the guest's seed.
  channel.serial().queue_input(protocol::encode_entropy(*bytes));

  FreshEntropyAnswer answer;
  ResponseCollector collector = CommandCollector{};
  auto on_step = [&](VcpuStepOutcome& step) -> std::expected<StepControl, MicrovmError> {
    if (auto* reason = std::get_if<KvmExitReason>(&step)) {
      if (*reason == KvmExitReason::Io || *reason == KvmExitReason::Hlt) return StepControl::Continue;
      return std::unexpected(MicrovmError::backend("guest exited unexpectedly before answering ENTROPY: " +
                                                   std::string(exit_reason_name(*reason))));
    }
    auto& frame = std::get<SerialProtocolResult>(step);
    if (auto* reply = std::get_if<frame::EntropyReply>(&frame)) {
      if (!reply->ok) answer = {FreshEntropyAnswer::Kind::Failed, failure_text(reply->escaped_failure)};
      return StepControl::Stop;
    }
    if (auto* cmd = std::get_if<frame::Command>(&frame); cmd != nullptr && is_unknown_frame_refusal(cmd->result)) {
      answer.kind = FreshEntropyAnswer::Kind::Declined;
      return StepControl::Stop;
    }
    return std::unexpected(
        MicrovmError::backend("unexpected protocol frame while waiting for the ENTROPY answer: " + debug_string(frame)));
  };
  auto on_watchdog = [&](const MicrovmError& interrupted) -> std::expected<void, MicrovmError> {
    status.retire();
    return std::unexpected(MicrovmError::backend("guest did not answer ENTROPY: " + interrupted.text() +
                                                 "; serial=" + preview_serial_output(channel.console_output())));
  };
  auto done = runner.drive_until(kFreshEntropyTimeout, &collector, on_step, on_watchdog);
  channel.restore_pending_output(carried + channel.pending_output());
  if (!done) return std::unexpected(done.error());
  return answer;
}

}  // namespace quorrel::vm
