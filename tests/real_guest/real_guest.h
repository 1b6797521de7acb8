#pragma once

// Support for the tests that boot the real guest image (kernel, initramfs,
// agent) with our VMM. They need a /dev/kvm that runs ordinary kernels;
// tests/real_guest/run.sh finds one (scripts/on-real-kvm.sh).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sha256_hex.h"
#include "vm/kvm/kvm_backend.h"

namespace quorrel::real_guest {

using test::sha256_hex;

// The guest image from the default asset directory (VM_ASSETS_DIR, else
// ~/.quorrel/assets), one vCPU and 256 MiB, as the SDK configures it.
vm::MicrovmConfig real_image_config();

// The sandbox settings of the suite's VMs: the defaults with a longer time
// limit, which is also the boot's (the emulated rig on a busy machine can
// need more than the usual 30 s).
core::SandboxConfig real_guest_sandbox_config();

// Creates a VM and boots it to READY; the error text on failure.
std::expected<std::unique_ptr<vm::KvmBackend>, std::string> boot_real_guest(
    const core::SandboxConfig& config = real_guest_sandbox_config());

// The whitelist of the VM the groups share: the HTTP tests' test host.
inline constexpr const char* kTestHttpsHost = "proxy.test";

// One booted VM for every test that leaves the guest usable; booted on
// first use, destroyed when the test program ends. Null if it did not boot
// (the first caller's test fails with the reason).
vm::KvmBackend* shared_guest();

// A command in the guest; a VMM error fails the calling test.
vm::GuestCommandResult run(vm::KvmBackend& vm, const std::vector<std::string>& argv,
                           const vm::GuestCommandOptions& options = {});
inline vm::GuestCommandResult sh(vm::KvmBackend& vm, const std::string& script) {
  return run(vm, {"sh", "-c", script});
}

// The host's wall clock in whole seconds since the epoch.
inline std::int64_t host_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Resident memory of this process (VmRSS) in KiB.
std::uint64_t resident_kib();

// "[ metric ] ..." lines: figures of an emulated run, for the log only.
void print_metric(const std::string& what, std::chrono::steady_clock::duration took);

}  // namespace quorrel::real_guest
