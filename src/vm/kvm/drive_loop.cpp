// The loop that drives the vCPU for every operation until it has its answer.
#include "vm/kvm/vcpu_runner.h"

namespace quorrel::vm {

core::Duration VcpuRunner::command_wait(std::optional<std::uint64_t> timeout_secs) const {
  const std::uint64_t secs = timeout_secs.value_or(kDefaultWaitSecs);
  const std::uint64_t total = secs > ~std::uint64_t{0} - watchdog_grace_.secs ? ~std::uint64_t{0} : secs + watchdog_grace_.secs;
  return core::Duration{total, watchdog_grace_.nanos};
}

std::expected<void, MicrovmError> VcpuRunner::drive_until(core::Duration timeout, ResponseCollector* collector,
                                                          const StepHandler& on_step,
                                                          const WatchdogHandler& on_watchdog) {
  auto watchdog = start_watchdog(timeout);
  if (!watchdog) return std::unexpected(watchdog.error());
  FrameBuffer frames;
  for (;;) {
    signal_interrupted_ = false;
    auto step = run_vcpu_step(frames, collector, &*watchdog);
    if (signal_interrupted_) {
      if (auto check = interruption_check(); check != nullptr && check()) {
        return std::unexpected(MicrovmError::interrupted());
      }
    }
    if (!step) {
      if (watchdog->fired()) return on_watchdog(step.error());
      return std::unexpected(std::move(step.error()));
    }
    // Guest HTTP requests are served wherever they may arrive: the parser
    // hands them out only under a command collector.
    if (auto* frame = std::get_if<SerialProtocolResult>(&*step)) {
      if (auto* http = std::get_if<frame::HttpRequest>(frame)) {
        if (auto ok = serve_http_(http->frame.id, std::move(http->frame.request)); !ok) return ok;
        continue;
      }
    }
    auto control = on_step(*step);
    if (!control) return std::unexpected(std::move(control.error()));
    if (*control == StepControl::Stop) return {};
  }
}

}  // namespace quorrel::vm
