#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vm/kvm/kvm_backend.h"

namespace quorrel::vm::testing_support {

inline std::filesystem::path guest_dir() { return QUORREL_TEST_GUEST_DIR; }

inline MicrovmConfig test_guest_config(std::uint32_t memory_mb = 64, const char* rootfs = "rootfs.cpio.gz") {
  MicrovmConfig c;
  c.vcpu_count = 1;
  c.memory_mb = memory_mb;
  c.kernel_path = guest_dir() / "vmlinux";
  c.rootfs_path = guest_dir() / rootfs;
  return c;
}

inline bool have_kvm() { return ::access("/dev/kvm", R_OK | W_OK) == 0; }

#define REQUIRE_KVM() \
  if (!::quorrel::vm::testing_support::have_kvm()) GTEST_SKIP() << "/dev/kvm not available"

inline std::unique_ptr<KvmBackend> make_backend(const core::SandboxConfig& sc = {},
                                                const MicrovmConfig& mc = test_guest_config(),
                                                const KvmBuildOptions& options = {}) {
  auto vm = KvmBackend::create_vm_with_options(sc, mc, false, options);
  EXPECT_TRUE(vm.has_value()) << (vm ? "" : vm.error().to_string());
  return vm ? std::move(*vm) : nullptr;
}

// How many descriptors this process holds open.
inline int open_fd_count() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The standard output of one command, or "<error: …>".
inline std::string command_stdout(KvmBackend& vm, std::vector<std::string> argv) {
  auto r = vm.run_command_with_options(argv, {});
  if (!r) return "<error: " + r.error().to_string() + ">";
  return r->stdout_data;
}

// A suite whose tests share one test-guest VM, created once for the suite
// (Suite is the deriving class, so each suite has a VM of its own). Every
// test starts with the VM Ready.
template <class Suite>
class SharedTestGuest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (have_kvm()) vm_ = make_backend().release();
  }
  static void TearDownTestSuite() {
    delete vm_;
    vm_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_KVM();
    ASSERT_NE(vm_, nullptr);
    ASSERT_EQ(vm_->state(), BackendState::Ready);
  }
  static inline KvmBackend* vm_ = nullptr;
};

}  // namespace quorrel::vm::testing_support
