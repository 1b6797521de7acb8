#include "vm/pool/background_teardown.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "core/signal_mask.h"

namespace quorrel::vm {

namespace {

class TeardownThread;
TeardownThread& teardown_thread();

class TeardownThread {
 public:
  // Takes `backend` when the thread can: false leaves it with the caller.
  bool offer(std::unique_ptr<KvmBackend>& backend) {
    std::lock_guard lock(mutex_);
    if (pending_.size() >= kMaxPendingTeardowns) return false;
    if (owner_pid_ != ::getpid()) {
      // The thread runs in the process that started it only: a forked
      // child starts its own.
      if (!start_locked()) return false;
    }
    pending_.push_back(std::move(backend));
    wake_.notify_one();
    return true;
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    if (owner_pid_ != ::getpid()) return;
    idle_.wait(lock, [&] { return pending_.empty() && !busy_; });
  }
  // At exit: VMs are not left half torn down while the process goes (a
  // tool that stops every thread then, a leak checker say, would wait
  // forever on a thread inside the kernel's VM teardown).
  void wait_idle_at_exit() {
    std::unique_lock lock(mutex_);
    if (owner_pid_ != ::getpid()) return;
    idle_.wait_for(lock, kExitWait, [&] { return pending_.empty() && !busy_; });
  }

 private:
  bool start_locked() {
    // A child process inherits the queue of its parent but not the thread:
    // those VMs are its parent's, and its copies go away with it.
    for (auto& vm : pending_) (void)vm.release();
    pending_.clear();
    busy_ = false;
    try {
      // The thread takes no signals: they belong to the Python thread.
      core::AllSignalsBlocked blocked;
      std::thread([this] { run(); }).detach();
    } catch (...) {
      return false;
    }
    owner_pid_ = ::getpid();
    if (!exit_hook_registered_) {
      exit_hook_registered_ = std::atexit([] { teardown_thread().wait_idle_at_exit(); }) == 0;
    }
    return true;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !pending_.empty(); });
      auto vm = std::move(pending_.front());
      pending_.pop_front();
      busy_ = true;
      lock.unlock();
      vm->destroy();
      vm.reset();
      lock.lock();
      busy_ = false;
      if (pending_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::unique_ptr<KvmBackend>> pending_;
  bool busy_ = false;
  pid_t owner_pid_ = -1;
  bool exit_hook_registered_ = false;
  static constexpr auto kExitWait = std::chrono::seconds(10);
};

TeardownThread& teardown_thread() {
  // Never destroyed: the detached thread may outlive static destruction.
  static TeardownThread* instance = new TeardownThread();
  return *instance;
}

}  // namespace

void tear_down_in_background(std::unique_ptr<KvmBackend> backend) {
  if (!backend) return;
  if (teardown_thread().offer(backend)) return;
  backend->destroy();
  backend.reset();
}

void wait_for_background_teardowns() { teardown_thread().wait_idle(); }

}  // namespace quorrel::vm
