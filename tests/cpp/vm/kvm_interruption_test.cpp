// Guest operations under signals, interruption and timeouts, on the test
// guest: what ends an operation, and what the back end is left in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <functional>

#include "test_guest_fixture.h"

namespace quorrel::vm {
namespace {

using testing_support::make_backend;
using testing_support::test_guest_config;

// Gives the error's text for a failed result and "<no error>" for a success, so one EXPECT_EQ
// against an expected message also fails readably when the operation unexpectedly succeeds.
std::string error_text(const auto& r) { return r ? "<no error>" : r.error().to_string(); }

// These are the exact texts a retired back end gives. kNotReady is the refusal of a command and
// kDestroyed the refusal of a ping. The tests compare whole strings, so any change of wording in
// the back end shows up here.
constexpr char kNotReady[] = "microVM lifecycle error: KVM backend is not in Ready state";
constexpr char kDestroyed[] = "microVM lifecycle error: KVM backend destroyed, cannot reuse guest state";

// Sets only the timeout; every other field keeps the GuestCommandOptions default.
GuestCommandOptions with_timeout(core::Duration d) {
  GuestCommandOptions o;
  o.timeout = d;
  return o;
}

// Sets watchdog_grace to zero in place of its default. The tests that expect the watchdog to act
// at the timeout itself build with this.
KvmBuildOptions no_grace() {
  KvmBuildOptions o;
  o.watchdog_grace = core::Duration{};
  return o;
}

// Installs an interruption check for the scope.
class ScopedInterruptionCheck {
 public:
  // The interruption check is set through a free function, so it is not tied to one VM. The
  // destructor resets it to nullptr, so neither a later test nor a later loop iteration inherits
  // the check. Copying is deleted so that two objects cannot both clear it.
  explicit ScopedInterruptionCheck(InterruptionCheck check) { set_interruption_check(check); }
  ~ScopedInterruptionCheck() { set_interruption_check(nullptr); }
  ScopedInterruptionCheck(const ScopedInterruptionCheck&) = delete;
  ScopedInterruptionCheck& operator=(const ScopedInterruptionCheck&) = delete;
};

// Counts calls to either check. It is atomic because, as the test messages say, the vCPU thread is
// the one that asks.
std::atomic<int> CHECKS_ASKED{0};
bool never_interrupt() {
  CHECKS_ASKED.fetch_add(1);
  return false;
}
bool always_interrupt() {
  CHECKS_ASKED.fetch_add(1);
  return true;
}

// The handler does nothing but bump this atomic counter.
std::atomic<int> ALARMS{0};
void count_alarm(int) { ALARMS.fetch_add(1); }

// A SIGALRM handler that does nothing but count, fired every 100 ms by an
// interval timer, as a Python program with signal.setitimer has it. Without
// SA_RESTART, like CPython's own handlers.
class AlarmEvery100Ms {
 public:
  // The zero-initialised sigaction leaves sa_flags at 0, so there is no SA_RESTART. A blocking
  // call that the alarm interrupts therefore fails with EINTR instead of being restarted. The
  // previous disposition is saved for the destructor.
  AlarmEvery100Ms() {
    struct sigaction a {};
    a.sa_handler = count_alarm;
    sigemptyset(&a.sa_mask);
    ::sigaction(SIGALRM, &a, &old_action_);
    // it_interval and it_value are both 0 s and 100000 µs: the first alarm comes after 100 ms,
    // then one every 100 ms.
    itimerval t{{0, 100000}, {0, 100000}};
    ::setitimer(ITIMER_REAL, &t, nullptr);
  }
  // The timer is stopped before the old disposition is put back. That way no new SIGALRM is raised
  // under it, and for SIGALRM the old disposition may be the default one, which ends the process.
  ~AlarmEvery100Ms() {
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old_action_, nullptr);
  }
  AlarmEvery100Ms(const AlarmEvery100Ms&) = delete;
  AlarmEvery100Ms& operator=(const AlarmEvery100Ms&) = delete;

 private:
  struct sigaction old_action_ {};
};

TEST(KvmSignals, HandledSignalsLeaveALongCommandAndItsResultUnchanged) {
  REQUIRE_KVM();
  auto vm = make_backend();
  ASSERT_TRUE(vm);
  ASSERT_TRUE(vm->ping_with_timeout(core::Duration::from_secs(30)));
  // Reset just before the alarms start, so the check after the block counts only alarms raised
  // during the two commands.
  ALARMS = 0;
  {
    AlarmEvery100Ms alarms;
    auto r = vm->run_command_with_options({"late", "1500", "OUTPUT:done\nEXIT:0\n"}, {});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->stdout_data, "done");
    EXPECT_EQ(r->exit_code, 0);
    auto s = vm->run_command_streaming_with_options({"late", "800", "STREAM:START:0\nSTREAM:END:0:3\n"}, {});
    ASSERT_TRUE(s) << s.error().to_string();
    // The STREAM:END frame's last field, 3, becomes the exit event's code.
    EXPECT_EQ(s->receive(), GuestStreamEvent::exit(3));
  }
  // By this line the timer is off, because the block's destructor has run.
  EXPECT_GT(ALARMS.load(), 0) << "the alarms were delivered during the commands";
  EXPECT_EQ(vm->state(), BackendState::Ready);
  // A fresh command with its own answer shows that neither earlier answer, nor any part of one,
  // was left in the channel.
  auto next = vm->run_command_with_options({"echo", "next"}, {});
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->stdout_data, "next\n") << "the next command gets its own answer";
}

TEST(KvmSignals, CheckThatDeclinesIsAskedWhileTheGuestRunsOrHalts) {
  REQUIRE_KVM();
  // no_grace() makes the one-second timeout on "halt" end the command at the limit itself.
  auto vm = make_backend({}, test_guest_config(), no_grace());
  ASSERT_TRUE(vm);
  ScopedInterruptionCheck check(never_interrupt);
  // Reset after the check is installed and before the command, so only asks made while the command
  // runs are counted.
  CHECKS_ASKED = 0;
  auto r = vm->run_command_with_options({"late", "700", "OUTPUT:slow\nEXIT:0\n"}, {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->stdout_data, "slow");
  EXPECT_GT(CHECKS_ASKED.load(), 0) << "the watchdog's ticks bring the vCPU thread back to ask";
  CHECKS_ASKED = 0;
  // "halt" never answers, so the timeout ends it. The result is a success with timed_out set, not
  // an error.
  auto halted = vm->run_command_with_options({"halt"}, with_timeout(core::Duration::from_secs(1)));
  ASSERT_TRUE(halted) << halted.error().to_string();
  EXPECT_TRUE(halted->timed_out);
  EXPECT_GT(CHECKS_ASKED.load(), 0) << "also while the guest sits halted inside KVM_RUN";
}

// Each operation ended by the check, with the guest halted (only a kick
// brings the vCPU thread back) or busy.
TEST(KvmSignals, CheckThatAsksEndsEveryOperationAndRetiresTheVm) {
  REQUIRE_KVM();
  using Operation = std::function<std::string(KvmBackend&)>;
  // Each case returns its error text. In the file-read case, the "fsreply hang" command runs first
  // with no check installed and its result is discarded. The read that follows is the operation
  // the check ends.
  const std::pair<const char*, Operation> cases[] = {
      {"halted command", [](KvmBackend& vm) { return error_text(vm.run_command_with_options({"halt"}, {})); }},
      {"busy command",
       [](KvmBackend& vm) { return error_text(vm.run_command_with_options({"late", "60000", "EXIT:0\n"}, {})); }},
      {"stream", [](KvmBackend& vm) { return error_text(vm.run_command_streaming_with_options({"halt"}, {})); }},
      {"file read after a halt",
       [](KvmBackend& vm) {
         (void)vm.run_command_with_options({"fsreply", "hang"}, {});
         return error_text(vm.read_file("/x"));
       }},
  };
  for (const auto& [name, operation] : cases) {
    SCOPED_TRACE(name);
    // Each case needs a VM of its own, because each case retires the VM it uses.
    auto vm = make_backend();
    ASSERT_TRUE(vm);
    ASSERT_TRUE(vm->ping_with_timeout(core::Duration::from_secs(30)));
    {
      // The block ends before the state checks. The follow-up command and ping therefore run with
      // no check installed, and they fail only because the VM is retired.
      ScopedInterruptionCheck check(always_interrupt);
      EXPECT_EQ(operation(*vm), MicrovmError::interrupted().to_string());
    }
    EXPECT_EQ(vm->state(), BackendState::Destroyed);
    EXPECT_FALSE(vm->guest_ready());
    EXPECT_EQ(error_text(vm->run_command_with_options({"echo", "x"}, {})), kNotReady)
        << "never the interrupted command's answer";
    EXPECT_EQ(error_text(vm->ping_with_timeout(core::Duration::from_secs(1))), kDestroyed);
  }
}

// A failure in the middle of an operation leaves the guest's answer (or the
// rest of it) on its way: the back end is retired rather than handing it to
// the next operation.
TEST(KvmOperationScope, FailureMidOperationRetiresTheVm) {
  // Each "raw" case makes the guest send back the given frames. In the first case, more frames
  // follow the bad EXIT, and those are the answer that must not reach the next command.
  REQUIRE_KVM();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"raw", "EXIT:abc\nOUTPUT:late\nEXIT:0\n"},
       "KVM backend error: guest EXIT frame is not a valid integer: abc: invalid digit found in string"},
      {{"raw", "PONG\nEXIT:0\n"}, "KVM backend error: unexpected PONG frame during command execution"},
  };
  for (const auto& [argv, message] : cases) {
    auto vm = make_backend();
    ASSERT_TRUE(vm);
    EXPECT_EQ(error_text(vm->run_command_with_options(argv, {})), message);
    EXPECT_EQ(vm->state(), BackendState::Destroyed);
    EXPECT_EQ(error_text(vm->run_command_with_options({"echo", "x"}, {})), kNotReady);
  }
  auto vm = make_backend();
  ASSERT_TRUE(vm);
  // STDOUT comes before START. The failure is reported by the streaming call itself, not by a
  // later receive.
  auto s = vm->run_command_streaming_with_options({"raw", "STREAM:STDOUT:0:1:x\nSTREAM:END:0:0\n"}, {});
  EXPECT_EQ(error_text(s), "KVM backend error: missing STREAM:START before STREAM:STDOUT");
  EXPECT_EQ(vm->state(), BackendState::Destroyed);
}

TEST(KvmCommandTimeouts, AgentAnswerWithinTheGraceKeepsTheVm) {
  REQUIRE_KVM();
  // Default build options, so the watchdog grace is in place. The agent's EXIT:TIMEOUT arrives
  // after the one-second limit and is still taken as the command's answer.
  auto vm = make_backend();
  ASSERT_TRUE(vm);
  // The agent reports the overrun itself a little after the limit.
  auto r = vm->run_command_with_options({"late", "1500", "OUTPUT:partial\nEXIT:TIMEOUT\n"},
                                        with_timeout(core::Duration::from_secs(1)));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->stdout_data, "partial");
  EXPECT_EQ(vm->state(), BackendState::Ready);
  EXPECT_TRUE(vm->guest_ready());
  auto next = vm->run_command_with_options({"counter"}, {});
  ASSERT_TRUE(next) << next.error().to_string();
  // The counter's answer depends on what is in guest memory. Seeing "1" shows that the guest kept
  // running through the timeout.
  EXPECT_EQ(next->stdout_data, "1") << "the same guest, its memory intact";
  auto streamed = vm->run_command_streaming_with_options({"late", "1500", "STREAM:START:0\nSTREAM:TIMEOUT:0\n"},
                                                         with_timeout(core::Duration::from_secs(1)));
  ASSERT_TRUE(streamed) << streamed.error().to_string();
  // A STREAM:TIMEOUT frame becomes the timed_out event, and the VM stays Ready just as in the
  // non-streaming case.
  EXPECT_EQ(streamed->receive(), GuestStreamEvent::timed_out());
  EXPECT_EQ(vm->state(), BackendState::Ready);
}

// Must stay at 0. No case may deliver SIGUSR1 to the application's handler.
std::atomic<int> APPLICATION_USR1{0};
void application_usr1(int) { APPLICATION_USR1.fetch_add(1); }

// The application's SIGUSR1 disposition is its own: the watchdog neither
// replaces it nor depends on it, nor on the kick signal being unblocked.
TEST(KvmKick, WatchdogWorksWhateverTheApplicationDoesWithSignals) {
  REQUIRE_KVM();
  // The test's own SIGUSR1 disposition is saved here and put back at the end.
  struct sigaction saved {};
  ::sigaction(SIGUSR1, nullptr, &saved);
  struct Case {
    const char* name;
    void (*disposition)(int);
    bool block_kick;
  };
  const Case cases[] = {
      {"application handler", application_usr1, false},
      {"SIGUSR1 ignored", SIG_IGN, false},
      {"kick signal blocked by the caller", SIG_DFL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction a {};
    a.sa_handler = c.disposition;
    sigemptyset(&a.sa_mask);
    ::sigaction(SIGUSR1, &a, nullptr);
    // The kick signal is blocked or unblocked in this thread only, since pthread_sigmask is per
    // thread. The thread's prior mask is kept in `before`.
    sigset_t kick, before;
    sigemptyset(&kick);
    sigaddset(&kick, kick_signal());
    ::pthread_sigmask(c.block_kick ? SIG_BLOCK : SIG_UNBLOCK, &kick, &before);

    // The VM is built after the disposition and mask are set, so it starts under them.
    auto vm = make_backend({}, test_guest_config(), no_grace());
    ASSERT_TRUE(vm);
    auto r = vm->run_command_with_options({"halt"}, with_timeout(core::Duration::from_millis(200)));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->timed_out) << "the halted vCPU was kicked out of KVM_RUN";

    struct sigaction now {};
    ::sigaction(SIGUSR1, nullptr, &now);
    // sa_handler is compared by value, which also covers SIG_IGN and SIG_DFL.
    EXPECT_EQ(now.sa_handler, c.disposition) << "the application's disposition is still in place";
    sigset_t after;
    ::pthread_sigmask(SIG_SETMASK, &before, &after);
    EXPECT_EQ(sigismember(&after, kick_signal()), c.block_kick ? 1 : 0) << "the caller's mask is given back";
  }
  EXPECT_EQ(APPLICATION_USR1.load(), 0);
  ::sigaction(SIGUSR1, &saved, nullptr);
}

}  // namespace
}  // namespace quorrel::vm
