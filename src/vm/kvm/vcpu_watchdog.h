#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>

#include "core/duration.h"
#include "vm/vm/microvm_error.h"

struct kvm_run;

namespace quorrel::vm {

// Bounds one operation loop: when the deadline passes before stop(), it sets
// `fired`, stores 1 into the vCPU's immediate_exit and sends SIGUSR1 to the
// vCPU thread, so that a blocked or later KVM_RUN returns with EINTR.
// Stopping (or destroying) it before the deadline does nothing else. Its
// thread is joined by stop(), so none outlives the operation.
class VcpuRunWatchdog {
 public:
  // `run` is the kvm_run area of the vCPU the calling thread will drive.
  static std::expected<VcpuRunWatchdog, MicrovmError> start(kvm_run* run, core::Duration timeout);

  VcpuRunWatchdog(VcpuRunWatchdog&&) noexcept = default;
  VcpuRunWatchdog& operator=(VcpuRunWatchdog&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~VcpuRunWatchdog() { stop(); }

  // Sends the stop message and joins the thread.
  void stop();
  bool fired() const { return state_ && state_->fired.load(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    std::atomic<bool> fired{false};
  };

  VcpuRunWatchdog(std::shared_ptr<State> s, std::thread t) : state_(std::move(s)), thread_(std::move(t)) {}

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The SIGUSR1 handler: does nothing, so that the signal interrupts KVM_RUN.
void handle_watchdog_signal(int);

}  // namespace quorrel::vm
