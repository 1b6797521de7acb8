// The two ways a command ends at its time limit: the agent stops it and
// reports the timeout (the VM stays usable), or the host's watchdog ends a
// command the guest does not finish (the VM is given up). The second one
// also shows that a guest writing without end does not grow the host.
#include <gmock/gmock.h>

#include <iostream>

#include "real_guest.h"
#include "vm/kvm/devices/serial/frame_encoders.h"
#include "vm/kvm/guest_commands.h"

namespace quorrel::real_guest {
namespace {

using Clock = std::chrono::steady_clock;

// Queues an EXEC frame with the agent's own time limit and waits up to
// `host_wait_secs` for its answer.
std::expected<vm::GuestCommandResult, vm::MicrovmError> exec_with_guest_limit(
    vm::KvmBackend& vm, const std::vector<std::string>& argv, std::optional<std::uint64_t> guest_limit_secs,
    std::uint64_t host_wait_secs) {
  auto frame = vm::encode_command_payload(argv, {}, guest_limit_secs, std::nullopt);
  if (!frame) return std::unexpected(frame.error());
  vm.channel().serial().queue_input(*frame);
  return vm::run_until_command_result(vm.runner(), vm.status(), host_wait_secs);
}

TEST(RealGuestTimeouts, AgentStopsTheCommandAndTheGuestStaysUsable) {
  auto* vm = shared_guest();
  ASSERT_NE(vm, nullptr);
  const auto start = Clock::now();
  const auto r = exec_with_guest_limit(*vm, {"sh", "-c", "echo started; sleep 60 & sleep 60"}, 1, 60);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, std::nullopt);
  EXPECT_EQ(r->stdout_data, "started\n");
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(vm->state(), vm::BackendState::Ready);
  EXPECT_TRUE(vm->guest_ready());
  // The whole process group is gone, the background sleep included.
  EXPECT_EQ(sh(*vm, "ps -o comm= | grep -c '^sleep$' || true").stdout_data, "0\n");
}

TEST(RealGuestTimeouts, WatchdogGivesUpAGuestThatWritesWithoutEnd) {
  auto booted = boot_real_guest();
  ASSERT_TRUE(booted.has_value()) << booted.error();
  auto& vm = **booted;
  const std::uint64_t rss_before = resident_kib();

  // No limit for the agent: only the host's watchdog ends this.
  const std::string line(99, 'y');
  const auto r = exec_with_guest_limit(vm, {"yes", line}, std::nullopt, 6);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, std::nullopt);
  EXPECT_EQ(vm.state(), vm::BackendState::Destroyed);
  EXPECT_FALSE(vm.guest_ready());
  // What arrived before the deadline is the command's output, whole lines
  // of it, and more than the console keeps.
  ASSERT_GT(r->stdout_data.size(), vm::kConsoleOutputLimit);
  const std::size_t whole = r->stdout_data.rfind('\n') + 1;
  std::string expected;
  while (expected.size() < whole) expected += line + "\n";
  EXPECT_TRUE(r->stdout_data.compare(0, whole, expected) == 0) << "unexpected output";
  std::cout << "[ metric ] output received before the watchdog: " << r->stdout_data.size() << " bytes" << std::endl;

  // The backend keeps only the console's tail; beyond the output it
  // returned, the process does not grow with what the guest wrote.
  EXPECT_LE(vm.channel().console_output().size(), vm::kConsoleOutputLimit);
  const std::uint64_t grown_kib = resident_kib() - std::min(rss_before, resident_kib());
  EXPECT_LT(grown_kib, 3 * r->stdout_data.size() / 1024 + 16 * 1024) << "resident memory grew by " << grown_kib << " KiB";

  // The lifecycle errors of a given-up VM.
  auto next = vm.run_command_with_options({"true"}, {});
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().to_string(), "microVM lifecycle error: KVM backend is not in Ready state");
  auto ping = vm.ping_with_timeout(core::Duration::from_secs(5));
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(ping.error().to_string(), "microVM lifecycle error: KVM backend destroyed, cannot reuse guest state");
}

}  // namespace
}  // namespace quorrel::real_guest
