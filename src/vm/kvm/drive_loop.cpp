// The loop that drives the vCPU for every operation until it has its answer.
#include "vm/kvm/kvm_backend.h"

namespace quorrel::vm {

std::expected<void, MicrovmError> KvmBackend::drive_until(core::Duration timeout, ResponseCollector* collector,
                                                          const StepHandler& on_step,
                                                          const WatchdogHandler& on_watchdog) {
  auto watchdog = start_watchdog(timeout);
  if (!watchdog) return std::unexpected(watchdog.error());
  FrameBuffer frames;
  for (;;) {
    auto step = run_vcpu_step(frames, collector, &*watchdog);
    if (!step) {
      if (watchdog->fired()) return on_watchdog(step.error());
      return std::unexpected(std::move(step.error()));
    }
    // Guest HTTP requests are served wherever they may arrive: the parser
    // hands them out only under a command collector.
    if (auto* frame = std::get_if<SerialProtocolResult>(&*step)) {
      if (auto* http = std::get_if<frame::HttpRequest>(frame)) {
        if (auto ok = run_http_proxy_request(http->frame.id, std::move(http->frame.request)); !ok) return ok;
        continue;
      }
    }
    auto control = on_step(*step);
    if (!control) return std::unexpected(std::move(control.error()));
    if (*control == StepControl::Stop) return {};
  }
}

}  // namespace quorrel::vm
