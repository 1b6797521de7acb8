/*
 * Boots the real guest once per test program and hands it out, alongside helpers for the suite's
 * configs, guest commands, memory readings and timing lines. shared_guest boots lazily on its
 * first call, keeps any boot failure so later calls do not retry, and returns null when there is
 * no VM or an earlier test left it outside Ready. A global gtest environment resets the VM at
 * teardown, before static objects are destroyed.
 */
#include "real_guest.h"

#include <fstream>
#include <iostream>

namespace quorrel::real_guest {

namespace {

using Clock = std::chrono::steady_clock;

// tried stays true after a failed boot, so every later caller gets the same failure text without a
// second boot.
struct SharedGuest {
  std::unique_ptr<vm::KvmBackend> vm;
  std::string failure;
  bool tried = false;
};

// A function-local static exists on first use, whatever the order in which other files' statics
// are initialized.
SharedGuest& shared() {
  static SharedGuest g;
  return g;
}

// Destroys the shared VM before the program's static objects go away.
class SharedGuestOwner : public ::testing::Environment {
 public:
  void TearDown() override { shared().vm.reset(); }
};
[[maybe_unused]] auto* const kOwner = ::testing::AddGlobalTestEnvironment(new SharedGuestOwner);

}  // namespace

vm::MicrovmConfig real_image_config() {
  vm::MicrovmConfig c;
  c.kernel_path = vm::default_kernel_path();
  c.rootfs_path = vm::default_rootfs_path();
  c.image_path = vm::default_image_path_for(c.rootfs_path);
  return c;
}

core::SandboxConfig real_guest_sandbox_config() {
  core::SandboxConfig c;
  c.timeout_secs = 180;
  return c;
}

std::expected<std::unique_ptr<vm::KvmBackend>, std::string> boot_real_guest(const core::SandboxConfig& config) {
  const auto start = Clock::now();
  auto vm = vm::KvmBackend::create_vm(config, real_image_config());
  if (!vm) return std::unexpected("create_vm: " + vm.error().to_string());
  // The error text is prefixed by stage, create_vm or boot, and the metric covers both stages.
  if (auto ok = (*vm)->ensure_guest_ready(); !ok) return std::unexpected("boot: " + ok.error().to_string());
  print_metric("boot to READY", Clock::now() - start);
  return std::move(*vm);
}

vm::KvmBackend* shared_guest() {
  auto& g = shared();
  if (!g.tried) {
    g.tried = true;
    core::SandboxConfig config = real_guest_sandbox_config();
    config.allowed_http_domains = {kTestHttpsHost};
    auto vm = boot_real_guest(config);
    if (vm) {
      g.vm = std::move(*vm);
    } else {
      g.failure = vm.error();
    }
  }
  // EXPECT, not ASSERT: every caller's test fails with the first boot's reason, then the null
  // return lets the caller stop.
  EXPECT_NE(g.vm, nullptr) << "the shared guest did not boot: " << g.failure;
  if (g.vm && g.vm->state() != vm::BackendState::Ready) {
    ADD_FAILURE() << "an earlier test left the shared guest unusable";
    return nullptr;
  }
  return g.vm.get();
}

vm::GuestCommandResult run(vm::KvmBackend& vm, const std::vector<std::string>& argv,
                           const vm::GuestCommandOptions& options) {
  auto r = vm.run_command_with_options(argv, options);
  EXPECT_TRUE(r.has_value()) << argv.back() << ": " << (r ? "" : r.error().to_string());
  // On a VMM error an empty result comes back, so the caller's checks fail instead of crashing.
  return r.value_or(vm::GuestCommandResult{});
}

std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmRSS:" is six characters; stoull skips the spaces and stops at " kB". A missing line gives
    // 0.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

void print_metric(const std::string& what, Clock::duration took) {
  std::cout << "[ metric ] " << what << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms" << std::endl;
}

}  // namespace quorrel::real_guest
