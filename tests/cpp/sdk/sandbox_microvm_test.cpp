// The SDK sandbox at the microVM level, on this machine's KVM with the
// freestanding test guest as the guest image: the warm pool made at
// construction, own microVMs, and what each operation does on either kind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sdk/sandbox.h"
#include "support/scoped_env.h"
#include "vm/golden/golden_starts.h"

namespace quorrel::sdk {
namespace {

using std::chrono::steady_clock;

// The KVM tests need both read and write access to /dev/kvm; REQUIRE_KVM skips the test rather
// than failing it when either is missing.
bool have_kvm() { return ::access("/dev/kvm", R_OK | W_OK) == 0; }

#define REQUIRE_KVM() \
  if (!have_kvm()) GTEST_SKIP() << "/dev/kvm not available"

// Points VM_ASSETS_DIR at the test guest for the whole suite.
class MicrovmSandbox : public ::testing::Test {
 protected:
  // This runs once before any test in the suite. The last argument 1 overwrites a value that is
  // already set, and tests that point it elsewhere set it back.
  static void SetUpTestSuite() { ::setenv("VM_ASSETS_DIR", QUORREL_TEST_GUEST_DIR, 1); }

  static Config microvm() { return Config::builder().isolation(IsolationLevel::MicroVm).build(); }

  // A microVM sandbox holding a microVM of its own, as a restore makes one.
  static Sandbox own_microvm() {
    // The microVM is built directly from the config's sandbox and microVM parts and wrapped with
    // with_backend, so this sandbox never leases from the warm pool.
    const Config config = microvm();
    auto own = vm::MicrovmSandbox::create(config.to_sandbox_config(), *config.to_microvm_config());
    // A failed create is reported with its error text before the value is used.
    EXPECT_TRUE(own.has_value()) << own.error().to_string();
    return Sandbox::with_backend(config, SandboxInner(std::move(*own)), IsolationLevel::MicroVm);
  }
};

std::string error_text(const SdkError& e) { return e.to_string(); }

TEST_F(MicrovmSandbox, ConstructionBootsThePoolAndTheFirstCommandLeasesIt) {
  REQUIRE_KVM();
  auto sb = Sandbox::create(microvm());
  ASSERT_TRUE(sb.has_value());
  EXPECT_TRUE(sb->has_pool());
  // Sandbox::create boots the pool but leases no VM, so the backend is not ready until the first
  // command takes a lease.
  EXPECT_FALSE(sb->backend_is_ready());  // nothing leased yet
  auto r = sb->execute("echo hi there");
  ASSERT_TRUE(r.has_value()) << error_text(r.error());
  EXPECT_EQ(r->stdout_data, "hi there\n");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_GT(r->elapsed, core::Duration{});
  ASSERT_NE(sb->inner(), nullptr);
  // After the first command, the inner back end holds a PooledVm, the lease taken from the pool.
  EXPECT_TRUE(std::holds_alternative<vm::PooledVm>(*sb->inner()));
  EXPECT_TRUE(sb->backend_is_ready());
  EXPECT_EQ(sb->backend_kind(), IsolationLevel::MicroVm);
}

TEST_F(MicrovmSandbox, OptionsReachTheGuest) {
  REQUIRE_KVM();
  auto pooled = Sandbox::create(microvm());
  ASSERT_TRUE(pooled.has_value());
  Sandbox own = own_microvm();
  // The same checks run on a leased VM and on an own microVM, and SCOPED_TRACE tells the two apart
  // in failures.
  for (Sandbox* sb : {&*pooled, &own}) {
    SCOPED_TRACE(sb == &own ? "own microVM" : "lease");
    ExecuteOptions options;
    options.env = {{"GREETING", "hello world"}};
    auto env = sb->execute_with_sdk_options("env GREETING", options);
    ASSERT_TRUE(env.has_value()) << error_text(env.error());
    EXPECT_EQ(env->stdout_data, "hello world");
    // The options are reset so that env does not carry over into the next request. The test
    // guest's request command echoes the cwd and the timeout in seconds that it received.
    options = {};
    options.cwd = "/sandbox/work";
    options.timeout = core::Duration::from_secs(7);
    auto request = sb->execute_with_sdk_options("request", options);
    ASSERT_TRUE(request.has_value()) << error_text(request.error());
    EXPECT_EQ(request->stdout_data, "cwd=/sandbox/work timeout=7");
    // With options, the command is parsed only after the back end is reached, and a mismatched
    // quote is a Config error.
    auto quoted = sb->execute_with_sdk_options("echo 'x", {});
    ASSERT_FALSE(quoted.has_value());
    EXPECT_EQ(quoted.error().kind(), SdkError::Kind::Config);
  }
}

TEST_F(MicrovmSandbox, StreamingOnBothKinds) {
  REQUIRE_KVM();
  auto pooled = Sandbox::create(microvm());
  ASSERT_TRUE(pooled.has_value());
  Sandbox own = own_microvm();
  for (Sandbox* sb : {&*pooled, &own}) {
    SCOPED_TRACE(sb == &own ? "own microVM" : "lease");
    auto stream = sb->stream_execute("exit 3");
    ASSERT_TRUE(stream.has_value()) << error_text(stream.error());
    std::vector<StreamEvent> events;
    while (auto e = stream->receive()) events.push_back(std::move(*e));
    // The last event must be the exit event carrying status 3; any earlier output events are not
    // checked.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), StreamEvent{StreamEvent::Exit{3}});
  }
}

TEST_F(MicrovmSandbox, AStreamAbandonedHalfWayLeavesNoThreadAndTheVmUsable) {
  REQUIRE_KVM();
  auto sb = Sandbox::create(microvm());
  ASSERT_TRUE(sb.has_value());
  ASSERT_TRUE(sb->execute("true").has_value());
  // Counts this process's threads by the entries under /proc/self/task.
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // The baseline is taken after the first execute, so threads started for the lease are already
  // counted.
  const std::size_t before = threads();
  {
    // Many more chunks than the stream holds.
    auto stream = sb->stream_execute("large 150000");
    ASSERT_TRUE(stream.has_value()) << error_text(stream.error());
    ASSERT_TRUE(stream->receive().has_value());
  }
  // Leaving the block dropped the stream after one event while the guest was still producing
  // output. An equal count means the bridge thread was joined, and the VM must still run the next
  // command.
  EXPECT_EQ(threads(), before);
  auto r = sb->execute("echo after");
  ASSERT_TRUE(r.has_value()) << error_text(r.error());
  EXPECT_EQ(r->stdout_data, "after\n");
}

TEST_F(MicrovmSandbox, WatchdogLeavesAnOwnMicrovmDestroyedAndSaysSoThroughTheCoreError) {
  REQUIRE_KVM();
  Sandbox sb = own_microvm();
  ExecuteOptions options;
  options.timeout = core::Duration::from_millis(300);
  // The guest's hang command never returns, so the 300 ms watchdog fires. The call still succeeds
  // with timed_out set, and the own VM is no longer ready.
  auto hung = sb.execute_with_sdk_options("hang", options);
  ASSERT_TRUE(hung.has_value()) << error_text(hung.error());
  EXPECT_TRUE(hung->timed_out);
  EXPECT_FALSE(sb.backend_is_ready());
  // Through SandboxError: a lifecycle failure is a failed command here.
  auto next = sb.execute("true");
  ASSERT_FALSE(next.has_value());
  // execute reports through SandboxError, so the lifecycle failure arrives as CommandFailed
  // carrying the lifecycle message.
  EXPECT_EQ(next.error().code(), ErrorCode::CommandFailed);
  EXPECT_EQ(next.error().message(), "microVM not ready for execute");
  // Through map_microvm_error the other operations see a lifecycle code.
  auto with_options = sb.execute_with_sdk_options("true", {});
  ASSERT_FALSE(with_options.has_value());
  // execute_with_sdk_options goes through map_microvm_error and gets SandboxNotReady instead.
  EXPECT_EQ(with_options.error().code(), ErrorCode::SandboxNotReady);
  auto wait = sb.wait_ready(core::Duration::from_secs(1));
  ASSERT_FALSE(wait.has_value());
  // wait_ready sees the destroyed-backend lifecycle error, and read_file gets its own not-ready
  // message naming the operation.
  EXPECT_EQ(wait.error().code(), ErrorCode::SandboxDestroyed);
  EXPECT_EQ(wait.error().message(), "microVM destroyed, cannot wait for ready");
  auto file = sb.read_file("/sandbox/x");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), "microVM not ready for read_file");
}

TEST_F(MicrovmSandbox, WaitReadyOnAnOwnMicrovmBootsAndProbes) {
  REQUIRE_KVM();
  // A VM cloned from the golden image is ready from the start; a cold one
  // boots at wait_ready.
  for (const bool golden : {false, true}) {
    SCOPED_TRACE(golden ? "golden start" : "cold start");
    // ScopedEnv sets the golden-start variable for this iteration only: "1" gives a VM that is
    // ready from the start, "0" a cold one.
    test_support::ScopedEnv starts(std::string(vm::kGoldenStartsVariable), golden ? "1" : "0");
    Sandbox sb = own_microvm();
    EXPECT_EQ(sb.backend_is_ready(), golden);
    // A zero wait is refused with zero_wait_ready_timeout_error even when the VM is already ready,
    // so it is checked before any boot or probe.
    EXPECT_EQ(sb.wait_ready(core::Duration{}).error(), zero_wait_ready_timeout_error());
    // 30 seconds leaves a cold VM time to boot and answer the probe.
    ASSERT_TRUE(sb.wait_ready(core::Duration::from_secs(30)).has_value());
    EXPECT_TRUE(sb.backend_is_ready());
    EXPECT_EQ(sb.execute("echo hi").value().stdout_data, "hi\n");
  }
}

TEST_F(MicrovmSandbox, WaitReadyOnALeaseIsCappedAtFiveSeconds) {
  REQUIRE_KVM();
  auto sb = Sandbox::create(microvm());
  ASSERT_TRUE(sb.has_value());
  // The guest answers the next PING with something else than PONG.
  ASSERT_TRUE(sb->execute("pingreply nonsense").has_value());
  const auto started = steady_clock::now();
  // The test asks for 60 seconds. The 30-second bound only shows that the lease did not wait the
  // full time, not the exact five-second cap.
  auto r = sb->wait_ready(core::Duration::from_secs(60));
  const auto took = steady_clock::now() - started;
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(MicrovmSandbox, FilesOnBothKinds) {
  REQUIRE_KVM();
  auto pooled = Sandbox::create(microvm());
  ASSERT_TRUE(pooled.has_value());
  Sandbox own = own_microvm();
  std::string binary;
  // Byte i*7 over 4096 bytes reaches every byte value, NUL included, so the round trip checks that
  // file content is not treated as text.
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>(i * 7));
  for (Sandbox* sb : {&*pooled, &own}) {
    auto written = sb->write_file("/sandbox/a.bin", binary);
    ASSERT_TRUE(written.has_value()) << error_text(written.error());
    auto back = sb->read_file("/sandbox/a.bin");
    ASSERT_TRUE(back.has_value()) << error_text(back.error());
    EXPECT_EQ(*back, binary);
    // A missing file must come back as FileNotFound on both kinds. A path outside /sandbox/ is
    // refused with the path named in the message.
    auto missing = sb->read_file("/sandbox/missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), ErrorCode::FileNotFound);
    auto bad = sb->stat("/tmp/x");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "guest file path must start with /sandbox/: /tmp/x");
  }
}

TEST_F(MicrovmSandbox, DestroyingAnOwnMicrovmWithoutBackEndIsReported) {
  // The sandbox is built around a default BackendHandle, so no running VM stands behind it.
  // Destroying it reports SandboxDestroyed with the not-supported text, and the test needs no KVM.
  auto destroyed = Sandbox::destroy_backend_inner(SandboxInner(
      std::in_place_type<vm::MicrovmSandbox>, core::SandboxConfig{}, vm::MicrovmConfig{}, vm::BackendHandle{}));
  ASSERT_FALSE(destroyed.has_value());
  EXPECT_EQ(destroyed.error().code(), ErrorCode::SandboxDestroyed);
  EXPECT_EQ(destroyed.error().to_string(), "sandbox backend not supported on current platform");
}

TEST_F(MicrovmSandbox, WithoutKvmTheSandboxIsStillCreated) {
  // An asset directory without a guest image stands for a host that cannot
  // boot one: no pool, and the first operation reports why.
  ::setenv("VM_ASSETS_DIR", "/nonexistent/quorrel-assets", 1);
  // Creation still succeeds but boots no pool; the error only surfaces at the first operation.
  auto sb = Sandbox::create(microvm());
  ASSERT_TRUE(sb.has_value());
  EXPECT_FALSE(sb->has_pool());
  auto r = sb->execute("true");
  ::setenv("VM_ASSETS_DIR", QUORREL_TEST_GUEST_DIR, 1);
  // VM_ASSETS_DIR was set back before the assertions, so a failing ASSERT cannot leave it pointing
  // at the missing directory for later tests.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidConfig);
}

}  // namespace
}  // namespace quorrel::sdk
