#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/duration.h"
#include "vm/vm/microvm_error.h"

struct kvm_run;

namespace quorrel::vm {

// The signal that kicks a vCPU thread out of KVM_RUN: a real-time signal,
// so that an application's own SIGUSR1 (or SIGUSR2) handler, or its choice
// to ignore one of them, never meets ours. Nothing else in this process
// uses it.
inline constexpr int kKickSignalOffset = 0;
int kick_signal();

// How long past a command's own limit the host waits for the guest agent's
// answer: the agent stops an overrunning command itself and reports it as
// timed out; only a guest silent beyond this grace is given up on.
inline constexpr core::Duration kWatchdogGrace = core::Duration::from_secs(5);

// How often a running operation looks whether the application wants it
// interrupted (see set_interruption_check): the watchdog kicks the vCPU out
// of KVM_RUN this often while a check is installed.
inline constexpr core::Duration kInterruptionCheckPeriod = core::Duration::from_millis(250);

// Asked by every operation each time KVM_RUN was interrupted by a signal
// rather than by its watchdog, and at least every kInterruptionCheckPeriod;
// true ends the operation as interrupted. Runs on the vCPU thread. One per
// process; null (the default) means nothing ever interrupts.
using InterruptionCheck = bool (*)();
void set_interruption_check(InterruptionCheck check);
InterruptionCheck interruption_check();

// Bounds one operation loop: when the deadline passes before stop(), it sets
// `fired`, stores 1 into the vCPU's immediate_exit and sends the kick signal
// to the vCPU thread, so that a blocked or later KVM_RUN returns with EINTR.
// With a tick period it also kicks (without firing) at that period, so the
// vCPU thread regains control while the guest waits. Stopping (or
// destroying) it before the deadline does nothing else. Its thread is
// joined by stop(), so none outlives the operation. The vCPU thread keeps
// the kick signal unblocked while the watchdog runs.
class VcpuRunWatchdog {
 public:
  // `run` is the kvm_run area of the vCPU the calling thread will drive.
  static std::expected<VcpuRunWatchdog, MicrovmError> start(kvm_run* run, core::Duration timeout,
                                                            std::optional<core::Duration> tick = std::nullopt);

  VcpuRunWatchdog(VcpuRunWatchdog&& other) noexcept
      : state_(std::move(other.state_)),
        thread_(std::move(other.thread_)),
        reblock_kick_(std::exchange(other.reblock_kick_, false)) {}
  VcpuRunWatchdog& operator=(VcpuRunWatchdog&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
      thread_ = std::move(other.thread_);
      reblock_kick_ = std::exchange(other.reblock_kick_, false);
    }
    return *this;
  }
  ~VcpuRunWatchdog() { stop(); }

  // Sends the stop message and joins the thread.
  void stop();
  bool fired() const { return state_ && state_->fired.load(); }
  // Kicks given so far without firing.
  std::uint64_t ticks() const { return state_ ? state_->ticks.load() : 0; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    std::atomic<bool> fired{false};
    std::atomic<std::uint64_t> ticks{0};
  };

  VcpuRunWatchdog(std::shared_ptr<State> s, std::thread t, bool reblock_kick)
      : state_(std::move(s)), thread_(std::move(t)), reblock_kick_(reblock_kick) {}

  std::shared_ptr<State> state_;
  std::thread thread_;
  // The calling thread had the kick signal blocked; stop() blocks it again.
  bool reblock_kick_ = false;
};

// The kick signal's handler: does nothing, so that the signal interrupts
// KVM_RUN instead of ending the process.
void handle_watchdog_signal(int);

}  // namespace quorrel::vm
