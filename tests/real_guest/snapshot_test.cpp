// Capture, restore and fork of a running Linux guest: the restored and the
// forked VM go on where the captured one was, with their files, their
// background processes, working timers and the host's wall clock, and each
// is independent of the others.
#include <gmock/gmock.h>

#include <sstream>
#include <thread>

#include "real_guest.h"
#include "snapshot_test_support.h"
#include "vm/snapshot/restore.h"

namespace quorrel::real_guest {
namespace {

// The last part of what the guest wrote to its console, for failure messages.
std::string console_tail(const vm::KvmBackend& vm) {
  const std::string& out = vm.channel().console_output();
  return out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
}

// The ticker's count, or -1 when the command failed.
long ticks(vm::KvmBackend& vm) {
  const auto r = sh(vm, "cat /tmp/ticks");
  if (r.exit_code != 0) return -1;
  return std::strtol(r.stdout_data.c_str(), nullptr, 10);
}

// The background ticker advances within a few seconds: the process runs on
// and the guest's timers fire.
bool ticker_advances(vm::KvmBackend& vm) {
  const long first = ticks(vm);
  for (int i = 0; i < 40 && first >= 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (ticks(vm) > first) return true;
  }
  return false;
}

TEST(RealGuestSnapshot, RestoredAndForkedGuestsGoOnIndependently) {
  auto booted = boot_real_guest();
  ASSERT_TRUE(booted.has_value()) << booted.error();
  auto& source = **booted;
  ASSERT_EQ(sh(source, "echo kept > /tmp/kept; "
                       "(while :; do i=$((i+1)); echo $i > /tmp/ticks; sleep 0.2; done) >/dev/null 2>&1 &")
                .exit_code,
            0);
  ASSERT_TRUE(ticker_advances(source));

  vm::testing_support::ScopedHome home;  // snapshot directories go there
  const auto sandbox_config = real_guest_sandbox_config();
  const auto microvm_config = real_image_config();
  const auto snapshot = vm::capture_to_files(source, sandbox_config, microvm_config);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
  auto restored = vm::restore_from_snapshot(*snapshot);
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  auto forked = vm::fork_backend(source, sandbox_config, microvm_config);
  ASSERT_TRUE(forked.has_value()) << forked.error().to_string();

  const std::vector<std::pair<std::string, vm::KvmBackend*>> family = {
      {"source", &source}, {"restored", restored->get()}, {"forked", forked->get()}};
  for (const auto& [name, vm] : family) {
    SCOPED_TRACE(name);
    const std::int64_t before = host_unix_seconds();
    auto r = run(*vm, {"sh", "-c", "cat /tmp/kept; date +%s"});
    ASSERT_EQ(r.exit_code, 0) << r.stderr_data << "\nconsole:\n" << console_tail(*vm);
    std::istringstream lines(r.stdout_data);
    std::string kept;
    std::int64_t date = 0;
    lines >> kept >> date;
    EXPECT_EQ(kept, "kept");
    EXPECT_THAT(date, ::testing::AllOf(::testing::Ge(before - 3), ::testing::Le(host_unix_seconds() + 3)));
    EXPECT_TRUE(ticker_advances(*vm)) << "console:\n" << console_tail(*vm);
  }
  for (const auto& [name, vm] : family) {
    EXPECT_EQ(sh(*vm, "touch /tmp/" + name).exit_code, 0);
  }
  for (const auto& [name, vm] : family) {
    EXPECT_EQ(sh(*vm, "cd /tmp && ls source restored forked 2>/dev/null").stdout_data, name + "\n") << name;
  }
}

}  // namespace
}  // namespace quorrel::real_guest
