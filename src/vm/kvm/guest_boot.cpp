// The boot run: from the first vCPU instruction until the guest agent
// prints "READY"; and the readiness every operation checks first, which
// includes the fresh entropy a restored guest is due.
#include "vm/kvm/devices/serial/frame_encoders.h"
#include "vm/kvm/guest_entropy.h"
#include "vm/kvm/kvm_backend.h"

namespace quorrel::vm {

std::uint64_t KvmBackend::boot_timeout_secs(std::optional<std::uint64_t> default_timeout) {
  return default_timeout && *default_timeout > kDefaultWaitSecs ? *default_timeout : kDefaultWaitSecs;
}

namespace {

std::string optional_debug(const std::optional<std::string>& s) { return s ? "Some(\"" + *s + "\")" : "None"; }

std::string history_list(const std::deque<std::string>& h) {
  std::string out = "[";
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + h[i] + "\"";
  }
  return out + "]";
}

}  // namespace

std::expected<KvmExitReason, MicrovmError> KvmBackend::boot() {
  if (status_.state != BackendState::Ready) return std::unexpected(MicrovmError::not_ready());
  if (status_.guest_ready) return KvmExitReason::Io;
  OperationScope scope(status_, OperationScope::OnFailure::KeepReady);

  auto run = [&]() -> std::expected<KvmExitReason, MicrovmError> {
    if (!status_.booted) {
      if (auto ok = vm_.apply_boot_cpuid_to_vcpus(); !ok) return std::unexpected(ok.error());
      for (std::size_t i = 0; i < vm_.vcpu_count(); ++i) {
        if (auto ok = vm_.prepare_vcpu(i); !ok) return std::unexpected(ok.error());
      }
    }
    KvmExitReason ended = KvmExitReason::Io;
    auto on_step = [&](VcpuStepOutcome& step) -> std::expected<StepControl, MicrovmError> {
      if (std::holds_alternative<SerialProtocolResult>(step)) {
        return std::unexpected(MicrovmError::backend("protocol completion event received unexpectedly during boot"));
      }
      ended = std::get<KvmExitReason>(step);
      // Hlt and Shutdown end the boot with that reason; InternalError always
      // arrives as an error value.
      if (ended == KvmExitReason::Io && !status_.guest_ready) return StepControl::Continue;
      return StepControl::Stop;
    };
    // A boot that times out leaves the backend Ready: the next operation
    // may try again.
    auto on_watchdog = [&](const MicrovmError& interrupted) -> std::expected<void, MicrovmError> {
      const auto last_exit_reason = runner_.last_exit();
      std::string last_exit =
          last_exit_reason ? "Some(" + std::string(exit_reason_name(*last_exit_reason)) + ")" : "None";
      return std::unexpected(MicrovmError::backend(
          "guest boot timed out: " + interrupted.text() + "; last_exit=" + last_exit +
          "; last_io=" + optional_debug(runner_.last_io()) + "; io_history=" + history_list(runner_.io_history()) +
          "; serial=" + preview_serial_output(channel_.console_output())));
    };
    auto done = runner_.drive_until(core::Duration::from_secs(boot_timeout_secs(sandbox_config_.timeout_secs)), nullptr,
                            on_step, on_watchdog);
    if (!done) return std::unexpected(done.error());
    return ended;
  };

  auto result = scope.finish(run());
  if (result) {
    status_.booted = true;
    status_.guest_ready = *result == KvmExitReason::Io;
  }
  return result;
}

std::expected<void, MicrovmError> KvmBackend::ensure_guest_ready() {
  if (status_.state == BackendState::Destroyed) return std::unexpected(MicrovmError::destroyed());
  if (!status_.guest_ready) {
    auto reason = boot();
    if (!reason) return std::unexpected(reason.error());
    if (*reason != KvmExitReason::Io) {
      return std::unexpected(MicrovmError::backend("guest exited before entering command loop: " +
                                                   std::string(exit_reason_name(*reason))));
    }
  }
  if (!status_.fresh_entropy_due) return {};
  if (status_.state != BackendState::Ready) return std::unexpected(MicrovmError::not_ready());
  // A guest that answered keeps the back end Ready, even with a failure:
  // the flag stays and the next operation tries again.
  OperationScope scope(status_);
  auto answer = scope.finish(exchange_fresh_entropy(runner_, channel_, status_));
  if (!answer) return std::unexpected(answer.error());
  if (answer->kind == FreshEntropyAnswer::Kind::Failed) {
    return std::unexpected(MicrovmError::backend("guest agent could not take fresh entropy: " + answer->failure));
  }
  status_.fresh_entropy_due = false;
  return {};
}

}  // namespace quorrel::vm
