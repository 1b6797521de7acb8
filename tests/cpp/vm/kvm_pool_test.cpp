// The warm pool with real test-guest VMs. A VM is recognised by a file its
// lease wrote into the guest's memory, and VMs alive in this process are
// counted by their KVM descriptors, so "destroyed" means the VM is gone.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "test_guest_fixture.h"
#include "vm/pool/background_teardown.h"
#include "vm/pool/vm_pool.h"

namespace quorrel::vm {
namespace {

using testing_support::test_guest_config;
using namespace std::chrono_literals;

// Gives the error's text for a failed result and "<no error>" for a success, so one EXPECT_EQ
// against an expected message also fails readably when the operation unexpectedly succeeds.
std::string error_text(const auto& r) { return r ? std::string("<no error>") : r.error().to_string(); }

// KVM virtual machines open in this process.
int live_vms() {
  int n = 0;
  // Counts the process's descriptors whose link target is a KVM VM inode. The error_code overload
  // does not throw for a descriptor that closes mid-scan; it yields an empty path, which is not
  // counted.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:kvm-vm") ++n;
  }
  return n;
}

// A monotonic clock the test moves by hand; it throws while `fail` is set.
struct ManualClock {
  // Both pointers are shared with every PoolClock that clock() hands out. advance() and `fail`
  // therefore reach a clock the pool already holds.
  std::shared_ptr<std::atomic<std::int64_t>> nanos = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);

  PoolClock clock() const {
    return [nanos = nanos, fail = fail] {
      // Raising from inside the pool's clock is how the broken-pool test breaks the pool while its
      // lock is held.
      if (fail->load()) throw std::runtime_error("clock failure");
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos->load()));
    };
  }
  void advance(std::chrono::nanoseconds d) const { *nanos += d.count(); }
};

VmPoolSettings settings(std::uint64_t min_size, std::uint64_t max_size) {
  VmPoolSettings s;
  // "true" as the default health check. 60 s is the idle limit that the expiry tests count
  // against.
  s.health_check_command = {"true"};
  s.max_idle = core::Duration::from_secs(60);
  s.min_size = min_size;
  s.max_size = max_size;
  return s;
}

class KvmPool : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_KVM();
    // Only VMs opened after this baseline count in vms(). REQUIRE_KVM runs first, so a host
    // without KVM never scans.
    baseline_ = live_vms();
  }
  std::shared_ptr<VmPoolInner> make_pool(VmPoolSettings s, const MicrovmConfig& mc = test_guest_config(),
                                         KvmBuildOptions options = {}) {
    auto pool = VmPoolInner::create({}, mc, std::move(s), clock_.clock(), options);
    EXPECT_TRUE(pool) << error_text(pool);
    // When creation fails, the failure is recorded and nullptr is returned.
    return pool ? *pool : nullptr;
  }
  PooledVm lease(const std::shared_ptr<VmPoolInner>& pool) {
    auto l = acquire(pool);
    EXPECT_TRUE(l) << error_text(l);
    return std::move(*l);
  }
  // The tag lives in the guest's memory. A later lease that reads it back therefore got the same
  // VM.
  static void tag(PooledVm& vm, const std::string& name) { ASSERT_TRUE(vm.write_file("/sandbox/id", name)); }
  // The lease's tag, or "fresh" for a VM no lease has tagged.
  static std::string tag_of(PooledVm& vm) {
    auto t = vm.read_file("/sandbox/id");
    // A missing file, reported as a GuestFile error, means no lease tagged this VM. Any other
    // error comes back as its text, so a comparison fails and shows it.
    if (!t && t.error().kind() == MicrovmError::Kind::GuestFile) return "fresh";
    return t ? *t : t.error().to_string();
  }
  static VmPoolInner::Counters counters(const std::shared_ptr<VmPoolInner>& pool) {
    auto c = pool->counters();
    EXPECT_TRUE(c) << error_text(c);
    // Gives zeroed counters when the read fails, after recording the failure.
    return c ? *c : VmPoolInner::Counters{};
  }
  // VMs alive once the ones dropped so far are torn down.
  int vms() const {
    // Teardown may run in the background, so the count is taken only after it finishes.
    wait_for_background_teardowns();
    return live_vms() - baseline_;
  }

  ManualClock clock_;
  int baseline_ = 0;
};

TEST_F(KvmPool, IdleForSixtySecondsExpiresAtTheNextAcquisition) {
  auto pool = make_pool(settings(1, 4));
  {
    auto a = lease(pool);
    tag(a, "A");
  }
  // VM A was released at time 0 and is leased again at 59.9 s, which is below the 60 s max_idle.
  // That lease is released at 59.9 s.
  clock_.advance(59'900ms);
  {
    auto a = lease(pool);
    EXPECT_EQ(tag_of(a), "A") << "59.9 s idle: still leased";
  }
  EXPECT_EQ(vms(), 1);
  // A has now been idle for exactly 60 s since that release. It expires, so expiry applies at
  // max_idle itself, not only past it.
  clock_.advance(60s);
  auto b = lease(pool);
  EXPECT_EQ(tag_of(b), "fresh") << "exactly 60 s idle: expired";
  EXPECT_EQ(vms(), 1) << "the expired VM is gone";
  EXPECT_EQ(counters(pool).idle, 0u);
}

TEST_F(KvmPool, FullPoolPushesOutTheOldestAndLeasesTheNewestFirst) {
  auto pool = make_pool(settings(1, 4));
  std::vector<PooledVm> leases;
  // Five leases against a max_size of 4. Leasing is not capped at max_size; only idle VMs are.
  for (int i = 0; i < 5; ++i) {
    leases.push_back(lease(pool));
    tag(leases.back(), "vm" + std::to_string(i));
  }
  EXPECT_EQ(vms(), 5);
  for (auto& l : leases) {
    // Releasing one second apart gives each VM a different idle start, with vm0 the oldest.
    clock_.advance(1s);
    l.release();
  }
  EXPECT_EQ(counters(pool).idle, 4u);
  EXPECT_EQ(counters(pool).releases, 5u);
  EXPECT_EQ(vms(), 4) << "releasing the fifth destroyed the oldest idle VM";
  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i) {
    leases[i] = lease(pool);
    order.push_back(tag_of(leases[i]));
  }
  // Idle VMs are leased newest first. vm0 was pushed out by the fifth release, so the fifth lease
  // boots a fresh VM.
  EXPECT_EQ(order, (std::vector<std::string>{"vm4", "vm3", "vm2", "vm1", "fresh"}));
  leases.clear();
  pool.reset();
  EXPECT_EQ(vms(), 0) << "the last holder releases the idle VMs";
}

TEST_F(KvmPool, HealthCheckRunsOnEveryThirdRelease) {
  auto s = settings(1, 4);
  // The check runs on releases 3, 6 and so on. Over five releases that is once, the third, and it
  // leaves the counter at 1. The next explicit run answers 2.
  s.health_check_interval = 3;
  s.health_check_command = {"counter"};  // leaves a trace in the guest
  auto pool = make_pool(s);
  for (int i = 0; i < 5; ++i) {
    auto l = lease(pool);
    if (i == 0) tag(l, "only");
    EXPECT_EQ(tag_of(l), "only");
  }
  auto l = lease(pool);
  auto r = l.execute({"counter"});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->stdout_data, "2") << "five releases ran the check once (the third)";
  EXPECT_EQ(counters(pool).evictions, 0u);
}

TEST_F(KvmPool, FailedHealthCheckEvictsAndReplenishesOnce) {
  auto s = settings(1, 4);
  s.health_check_interval = 3;
  s.health_check_command = {"exit", "1"};
  auto pool = make_pool(s);
  for (int i = 0; i < 2; ++i) {
    auto l = lease(pool);
    if (i == 0) tag(l, "doomed");
    EXPECT_EQ(tag_of(l), "doomed") << "no check on releases 1 and 2";
  }
  {
    auto l = lease(pool);
    EXPECT_EQ(tag_of(l), "doomed");
  }
  // The third release ran "exit 1". The VM was evicted, and one replacement was booted to get back
  // to min_size 1.
  EXPECT_EQ(counters(pool).evictions, 1u);
  EXPECT_EQ(counters(pool).idle, 1u) << "one replacement below min_size";
  EXPECT_EQ(vms(), 1);
  auto l = lease(pool);
  EXPECT_EQ(tag_of(l), "fresh");
}

TEST_F(KvmPool, VmWhoseGuestTimedOutIsDestroyedAndReplaced) {
  auto pool = make_pool(settings(1, 4));
  {
    auto l = lease(pool);
    GuestCommandOptions o;
    o.timeout = core::Duration::from_millis(200);
    // "hang" outlasts the 200 ms timeout. The result is timed_out, and the VM is destroyed while
    // still leased, so its release counts as an eviction.
    auto r = l.execute_with_options({"hang"}, o);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(l.leased().value()->state(), BackendState::Destroyed);
  }
  EXPECT_EQ(counters(pool).evictions, 1u);
  EXPECT_EQ(counters(pool).idle, 1u);
  EXPECT_EQ(vms(), 1);
  auto l = lease(pool);
  EXPECT_EQ(l.execute({"echo", "ok"}).value().stdout_data, "ok\n");
}

TEST_F(KvmPool, ReturnedVmStartsCleanButKeepsItsGuest) {
  auto pool = make_pool(settings(1, 4));
  ASSERT_TRUE(prewarm(pool));
  {
    auto l = lease(pool);
    KvmBackend* vm = l.leased().value();
    // Leasing hands out a VM whose console output is already cleared, yet its guest is ready.
    EXPECT_TRUE(vm->channel().console_output().empty()) << "create_backend clears the boot diagnostics";
    EXPECT_TRUE(vm->guest_ready());
    ASSERT_TRUE(l.execute({"echo", "hi"}));
    EXPECT_FALSE(vm->channel().console_output().empty());
  }
  auto l = lease(pool);
  KvmBackend* vm = l.leased().value();
  EXPECT_TRUE(vm->channel().console_output().empty());
  EXPECT_TRUE(vm->channel().last_command().empty());
  EXPECT_TRUE(vm->runner().io_history().empty());
  EXPECT_TRUE(vm->guest_ready()) << "not rebooted";
  // On the VM's second lease the channel and runner histories are cleared, but guest_ready is true
  // without a reboot.
  EXPECT_EQ(l.execute({"counter"}).value().stdout_data, "1");
}

TEST_F(KvmPool, ReleasedLeaseRefusesEveryOperation) {
  auto pool = make_pool(settings(1, 4));
  auto l = lease(pool);
  l.release();
  // The second release is a no-op; releases stays at 1.
  l.release();
  EXPECT_TRUE(l.released());
  EXPECT_EQ(counters(pool).releases, 1u) << "a second release does nothing";
  const std::string released = "microVM lifecycle error: VM has been released";
  auto r = l.execute({"true"});
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), MicrovmError::Kind::Lifecycle);
  EXPECT_EQ(r.error().lifecycle_error()->kind(), LifecycleError::Kind::Released);
  EXPECT_EQ(error_text(r), released);
  EXPECT_EQ(error_text(l.execute_with_options({"true"}, {})), released);
  EXPECT_EQ(error_text(l.execute_streaming({"true"}, {})), released);
  EXPECT_EQ(error_text(l.ping_with_timeout(core::Duration::from_secs(5))), released);
  EXPECT_EQ(error_text(l.read_file("/sandbox/x")), released);
  EXPECT_EQ(error_text(l.write_file("/sandbox/x", "")), released);
  EXPECT_EQ(error_text(l.stat("/sandbox/x")), released);
  EXPECT_EQ(error_text(l.list_dir("/sandbox/")), released);
  EXPECT_EQ(error_text(l.file_exists("/sandbox/x")), released);
  EXPECT_EQ(error_text(l.remove_file("/sandbox/x")), released);
  EXPECT_EQ(error_text(l.rename("/sandbox/x", "/sandbox/y")), released);
  // Even leased() refuses, so a released lease gives no path to the VM.
  EXPECT_EQ(error_text(l.leased()), released);
  auto req = http_proxy::HttpRequest::create("GET", "https://example.com/", {}, std::nullopt);
  ASSERT_TRUE(req);
  EXPECT_EQ(error_text(l.http_request(*req)), released);
}

TEST_F(KvmPool, LeaseFileOperationsGoThroughTheLease) {
  auto pool = make_pool(settings(1, 4));
  auto l = lease(pool);
  ASSERT_TRUE(l.write_file("/sandbox/dir/f", "12345"));
  EXPECT_EQ(l.stat("/sandbox/dir/f").value().size, 5u);
  EXPECT_EQ(l.list_dir("/sandbox/dir").value(), (std::vector<DirEntry>{{"f", FileType::File, 5, false}}));
  EXPECT_EQ(l.file_exists("/sandbox/dir/f"), true);
  ASSERT_TRUE(l.rename("/sandbox/dir/f", "/sandbox/dir/g"));
  EXPECT_EQ(l.read_file("/sandbox/dir/g").value(), "12345");
  ASSERT_TRUE(l.remove_file("/sandbox/dir/g"));
  EXPECT_EQ(l.file_exists("/sandbox/dir/g"), false);
  // Lease file paths must start with /sandbox/. This one is refused with a config error.
  EXPECT_EQ(error_text(l.stat("/tmp/x")), "invalid microVM config: guest file path must start with /sandbox/: /tmp/x");
}

TEST_F(KvmPool, BrokenPoolRefusesLeasesAndDestroysReturnedVms) {
  auto pool = make_pool(settings(1, 4));
  auto first = lease(pool);
  auto second = lease(pool);
  EXPECT_EQ(vms(), 2);
  *clock_.fail = true;  // the clock fails while the lock is held
  first.release();
  *clock_.fail = false;
  EXPECT_EQ(vms(), 1) << "the VM handed back while breaking the pool is destroyed";
  const std::string poisoned = "warm pool internal state lock poisoned";
  EXPECT_EQ(error_text(acquire(pool)), poisoned);
  EXPECT_EQ(error_text(prewarm(pool)), poisoned);
  EXPECT_EQ(error_text(pool->counters()), poisoned);
  EXPECT_EQ(error_text(pool->take_expired_idle()), poisoned);
  second.release();
  EXPECT_EQ(vms(), 0) << "a broken pool destroys every VM handed back";
  // A broken pool does not replenish.
  pool->replenish_if_needed();
  EXPECT_EQ(vms(), 0) << "and creates none";
}

TEST_F(KvmPool, PrewarmBootsToTheMinimumAndTheLastHolderFreesThem) {
  auto pool = make_pool(settings(2, 4));
  ASSERT_TRUE(prewarm(pool));
  EXPECT_EQ(counters(pool).idle, 2u);
  EXPECT_EQ(vms(), 2);
  ASSERT_TRUE(prewarm(pool));
  EXPECT_EQ(vms(), 2) << "nothing to add";

  // A lease keeps the pool alive after the SDK lets go, and may end on
  // another thread.
  auto l = lease(pool);
  pool.reset();
  // The pool was reset above, so the lease is the last holder. Releasing it from another thread
  // frees the pool and its VMs.
  std::thread([l = std::move(l)]() mutable { l.release(); }).join();
  EXPECT_EQ(vms(), 0);

  auto expiring = make_pool(settings(1, 1));
  ASSERT_TRUE(prewarm(expiring));
  // 61 s is past the 60 s max_idle. The next prewarm drops the expired VM and boots one to get
  // back to min_size 1.
  clock_.advance(61s);
  ASSERT_TRUE(prewarm(expiring)) << "an expired idle VM is replaced";
  EXPECT_EQ(counters(expiring).idle, 1u);
  EXPECT_EQ(vms(), 1);
}

TEST_F(KvmPool, GuestThatNeverGetsReadyIsRefused) {
  KvmBuildOptions see_hlt{"/dev/kvm", false};
  // This guest image never reaches READY. Prewarm and acquire both refuse with the same backend
  // error, and the VMs they booted are destroyed.
  auto pool = make_pool(settings(1, 4), test_guest_config(64, "rootfs-halt.cpio.gz"), see_hlt);
  const std::string message = "KVM backend error: 预热 VM 后 guest 未进入 READY 状态: Hlt";
  auto warmed = prewarm(pool);
  ASSERT_FALSE(warmed);
  EXPECT_EQ(warmed.error().to_string(), message);
  ASSERT_NE(warmed.error().microvm_error(), nullptr);
  EXPECT_EQ(warmed.error().microvm_error()->kind(), MicrovmError::Kind::Backend);
  EXPECT_EQ(error_text(acquire(pool)), message);
  EXPECT_EQ(vms(), 0) << "the refused VMs are gone";

  MicrovmConfig missing = test_guest_config();
  missing.kernel_path = "/nonexistent/vmlinux";
  auto direct = create_backend({}, missing);
  ASSERT_FALSE(direct);
  // create_backend passes KvmBackend::create_vm's error through unchanged.
  EXPECT_EQ(direct.error(), KvmBackend::create_vm({}, missing).error()) << "creation errors pass through unchanged";
}

TEST(VmPoolSettings, SizesRejected) {
  // Sizes are refused when min_size exceeds max_size, when max_size is 0, or when either exceeds
  // kMaxPoolSize. An empty message marks a size pair that is accepted.
  const std::tuple<std::uint64_t, std::uint64_t, std::string> cases[] = {
      {5, 4, "invalid warm pool config: min_size=5, max_size=4"},
      {0, 0, "invalid warm pool config: min_size=0, max_size=0"},
      {1, 4, ""},
      {0, 1, ""},
      {4, 4, ""},
      {kMaxPoolSize, kMaxPoolSize, ""},
      {0, kMaxPoolSize + 1, "invalid warm pool config: min_size=0, max_size=65"},
      {kMaxPoolSize + 1, kMaxPoolSize + 1, "invalid warm pool config: min_size=65, max_size=65"},
      {kMaxPoolSize + 1, 4, "invalid warm pool config: min_size=65, max_size=4"},
      {UINT64_MAX, UINT64_MAX,
       "invalid warm pool config: min_size=18446744073709551615, max_size=18446744073709551615"},
  };
  for (const auto& [min_size, max_size, message] : cases) {
    auto pool = VmPoolInner::create({}, test_guest_config(), settings(min_size, max_size));
    EXPECT_EQ(pool ? "" : pool.error().to_string(), message);
  }
}

}  // namespace
}  // namespace quorrel::vm
