#pragma once

#include <signal.h>

namespace quorrel::core {

// Blocks every signal in the calling thread while it lives, then puts the
// thread's previous mask back. Around a clone or a thread start it keeps
// the new process or thread from running a handler of the caller's before
// it has set its own mask (threads inherit the mask they are started with).
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace quorrel::core
