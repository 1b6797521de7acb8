#include "vm/kvm/vcpu_watchdog.h"

#include <linux/kvm.h>
#include <signal.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "core/signal_mask.h"

namespace quorrel::vm {

namespace {

std::once_flag WATCHDOG_SIGNAL_HANDLER_INIT;
constexpr std::chrono::milliseconds kRekickPeriod{100};
std::atomic<InterruptionCheck> INTERRUPTION_CHECK{nullptr};

// Installed once with sigaction; whatever the application does with other
// signals stays as it is.
void install_kick_handler() {
  struct sigaction action {};
  action.sa_handler = handle_watchdog_signal;
  sigemptyset(&action.sa_mask);
  // KVM_RUN ends with EINTR whatever the flags say; SA_RESTART spares the
  // other system calls a kick may land in.
  action.sa_flags = SA_RESTART;
  ::sigaction(kick_signal(), &action, nullptr);
}

// Blocks or unblocks the kick signal in the calling thread; true when it
// was blocked before.
bool set_kick_blocked(bool blocked) {
  sigset_t kick, previous;
  sigemptyset(&kick);
  sigaddset(&kick, kick_signal());
  ::pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &kick, &previous);
  return sigismember(&previous, kick_signal()) == 1;
}

}  // namespace

int kick_signal() { return SIGRTMIN + kKickSignalOffset; }

void set_interruption_check(InterruptionCheck check) { INTERRUPTION_CHECK.store(check); }

InterruptionCheck interruption_check() { return INTERRUPTION_CHECK.load(); }

void handle_watchdog_signal(int) {}

std::expected<VcpuRunWatchdog, MicrovmError> VcpuRunWatchdog::start(kvm_run* run, core::Duration timeout,
                                                                    std::optional<core::Duration> tick) {
  if (run == nullptr) return std::unexpected(MicrovmError::backend("at least one vCPU is required"));
  std::call_once(WATCHDOG_SIGNAL_HANDLER_INIT, install_kick_handler);
  __atomic_store_n(&run->immediate_exit, 0, __ATOMIC_SEQ_CST);
  const pthread_t vcpu_thread = ::pthread_self();
  const int signal = kick_signal();
  auto state = std::make_shared<State>();

  // A deadline past what the clock can represent means "no deadline".
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  const auto wanted = timeout.to_chrono();
  const bool has_deadline = wanted < limit && timeout.secs < 9'000'000'000ULL;
  const auto deadline = has_deadline ? now + wanted : Clock::time_point::max();
  std::optional<std::chrono::nanoseconds> period;
  if (tick && !tick->is_zero()) period = tick->to_chrono();

  // Still under the lock: stop() cannot return while a kick is under way,
  // so the vCPU and its thread are alive whenever one is sent.
  auto kick = [run, vcpu_thread, signal] {
    __atomic_store_n(&run->immediate_exit, 1, __ATOMIC_SEQ_CST);
    ::pthread_kill(vcpu_thread, signal);
  };

  const bool reblock = set_kick_blocked(false);
  try {
    // The watchdog thread starts with every signal blocked: signals meant
    // for the process then reach the vCPU thread, where they interrupt KVM_RUN.
    core::AllSignalsBlocked blocked;
    std::thread thread([state, kick, deadline, period] {
      std::unique_lock lock(state->mutex);
      for (;;) {
        auto until = deadline;
        if (period) {
          const auto next = Clock::now() + *period;
          if (next < until) until = next;
        }
        if (until == Clock::time_point::max()) {
          state->cv.wait(lock, [&] { return state->stopped; });
        } else {
          state->cv.wait_until(lock, until, [&] { return state->stopped; });
        }
        if (state->stopped) return;
        if (Clock::now() >= deadline) break;
        state->ticks.fetch_add(1);
        kick();
      }
      // `fired` is set before immediate_exit: a vCPU thread that clears
      // immediate_exit and then reads `fired` cannot miss both. The kick is
      // repeated until the operation stops: some KVM implementations (the
      // paravirtual kvm_pvm among them) can let one go by.
      state->fired.exchange(true);
      do {
        kick();
      } while (!state->cv.wait_for(lock, kRekickPeriod, [&] { return state->stopped; }));
    });
    return VcpuRunWatchdog(std::move(state), std::move(thread), reblock);
  } catch (const std::system_error&) {
    if (reblock) set_kick_blocked(true);
    return std::unexpected(MicrovmError::backend("failed to spawn thread"));
  }
}

void VcpuRunWatchdog::stop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
  if (std::exchange(reblock_kick_, false)) set_kick_blocked(true);
}

}  // namespace quorrel::vm
