#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/duration.h"
#include "vm/http_proxy/http_request.h"
#include "vm/kvm/backend_status.h"
#include "vm/kvm/devices/serial/serial_protocol.h"
#include "vm/kvm/guest_channel.h"
#include "vm/kvm/kvm_vm.h"
#include "vm/kvm/vcpu_watchdog.h"
#include "vm/vm/microvm_error.h"

struct kvm_run;

namespace quorrel::vm {

// Why a KVM_RUN ended, as far as the operation loops care.
enum class KvmExitReason : std::uint8_t { Io, Hlt, Shutdown, InternalError };
std::string_view exit_reason_name(KvmExitReason r);

// One step of the vCPU loop: an exit the caller must look at (Io: nothing
// of interest) or a parsed serial frame.
using VcpuStepOutcome = std::variant<KvmExitReason, SerialProtocolResult>;

// What an operation makes of one vCPU step: drive on, or it is over.
enum class StepControl : std::uint8_t { Continue, Stop };
// Sees every step outcome of an operation except guest HTTP requests.
using StepHandler = std::function<std::expected<StepControl, MicrovmError>(VcpuStepOutcome&)>;
// Decides how an operation ends when its watchdog interrupted a step; gets
// that step's error.
using WatchdogHandler = std::function<std::expected<void, MicrovmError>(const MicrovmError&)>;
// Serves one guest HTTP:REQUEST frame met while driving the vCPU.
using GuestHttpHandler =
    std::function<std::expected<void, MicrovmError>(std::uint32_t id, http_proxy::ProxyResult<http_proxy::HttpRequest>)>;

inline constexpr std::size_t kIoHistoryCapacity = 16;
// How long an operation without a limit of its own waits for the guest.
inline constexpr std::uint64_t kDefaultWaitSecs = 30;

// Runs the first vCPU of a KvmVm on the calling thread: one KVM_RUN at a
// time, with the emulation of the exit that ends it (UART ports through the
// GuestChannel, other ports and MMIO answered as absent hardware), under a
// watchdog that kicks the vCPU out with the kick signal. Keeps what the
// exits tell about the guest: the last exit, the last port or MMIO access
// and a short history of them, and the number of KVM_RUN calls.
class VcpuRunner {
 public:
  // The runner works on `vm`, `channel` and `status` (for the guest_ready
  // flag the frame parser sets), which must outlive it; `serve_http` answers
  // guest HTTP requests; `watchdog_grace` is how long past a command's own
  // limit the host waits for the agent's answer.
  VcpuRunner(KvmVm& vm, GuestChannel& channel, BackendStatus& status, core::Duration watchdog_grace,
             GuestHttpHandler serve_http);
  VcpuRunner(const VcpuRunner&) = delete;
  VcpuRunner& operator=(const VcpuRunner&) = delete;

  // One step (run_loop.cpp): guest bytes left after an earlier result are
  // parsed first, then an exit that waited behind them is returned; only
  // then does the vCPU run. Bytes the guest transmitted before an exit are
  // parsed before that exit is reported.
  std::expected<VcpuStepOutcome, MicrovmError> run_vcpu_step(FrameBuffer& frame_buffer, ResponseCollector* collector,
                                                             const VcpuRunWatchdog* watchdog);
  std::expected<VcpuRunWatchdog, MicrovmError> start_watchdog(core::Duration timeout);

  // The one loop every operation drives the vCPU with (drive_loop.cpp):
  // starts a watchdog with `timeout`, runs steps with a fresh frame buffer
  // and `collector`, serves guest HTTP requests itself and hands every other
  // outcome to `on_step` until it says Stop or fails. A step error ends the
  // loop with that error unless the watchdog fired; then `on_watchdog`
  // decides. A KVM_RUN interrupted by a signal is no error: the installed
  // interruption check decides whether the loop ends with
  // MicrovmError::interrupted() or drives on.
  std::expected<void, MicrovmError> drive_until(core::Duration timeout, ResponseCollector* collector,
                                                const StepHandler& on_step, const WatchdogHandler& on_watchdog);
  // The watchdog deadline of a command limited to `timeout_secs` (30 s when
  // absent): that limit plus the grace for the agent's own answer.
  core::Duration command_wait(std::optional<std::uint64_t> timeout_secs) const;

  std::optional<KvmExitReason> last_exit() const { return last_exit_; }
  const std::optional<std::string>& last_io() const { return last_io_; }
  const std::deque<std::string>& io_history() const { return io_history_; }
  // KVM_RUN calls so far: each one is an exit to this process.
  std::uint64_t vcpu_run_count() const { return vcpu_runs_; }

  // A restore takes the last exit of the captured VM.
  void restore_last_exit(std::optional<KvmExitReason> reason) { last_exit_ = reason; }
  // Forgets the last exit, the last access and the history.
  void forget_diagnostics();
  // Drops an exit still waiting to be reported, when the microVM goes.
  void drop_deferred_step() { deferred_step_.reset(); }

 private:
  std::expected<VcpuStepOutcome, MicrovmError> handle_exit(kvm_run& run, ResponseCollector* collector);
  // Records one exit as "WHAT WHERE=0xADDRESS size=LEN" in last_io and the I/O history.
  void push_io_detail(const char* what, const char* where, std::uint64_t address, std::size_t len);

  KvmVm& vm_;
  GuestChannel& channel_;
  BackendStatus& status_;
  core::Duration watchdog_grace_;
  GuestHttpHandler serve_http_;

  // The outcome of an exit that had to wait behind a parsed result.
  std::optional<std::expected<VcpuStepOutcome, MicrovmError>> deferred_step_;
  std::uint64_t vcpu_runs_ = 0;
  // The last KVM_RUN was ended by a signal other than its watchdog's expiry.
  bool signal_interrupted_ = false;

  std::optional<KvmExitReason> last_exit_;
  std::optional<std::string> last_io_;
  std::deque<std::string> io_history_;
};

}  // namespace quorrel::vm
