/*
 * Checks how KvmBackend builds a microVM and what each construction path leaves behind. A fresh VM
 * from make_backend is Ready but not booted, with its kernel, initrd and command line already
 * placed in guest RAM. Guest shapes it cannot run are refused before any KVM VM descriptor is
 * opened, and restore mode reads neither kernel nor rootfs. Construction errors come in a fixed
 * order, and destroy releases the VM and blocks later operations. FailuresInOrder calls
 * REQUIRE_KVM only after its first two checks, because those need no KVM device.
 */
#include <gtest/gtest.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "test_guest_fixture.h"
#include "vm/kvm/kernel_loader.h"
#include "vm/kvm/kvm_abi.h"

namespace quorrel::vm {
namespace {

using testing_support::guest_dir;
using testing_support::make_backend;
using testing_support::test_guest_config;

TEST(KvmConstruction, InitialStateMemoryAndLoadedImage) {
  REQUIRE_KVM();
  auto vm = make_backend();
  ASSERT_TRUE(vm);
  // 67108864 is 64 << 20 bytes, i.e. 64 MiB of guest RAM.
  EXPECT_EQ(vm->kvm_vm().memory().size(), 67108864u);
  EXPECT_EQ(vm->kvm_vm().vcpu_count(), 1u);
  EXPECT_EQ(vm->state(), BackendState::Ready);
  EXPECT_FALSE(vm->booted());
  EXPECT_FALSE(vm->guest_ready());
  EXPECT_EQ(vm->kvm_vm().layout().kernel_entry, 0x1000000u) << "the test guest's ELF entry";
  EXPECT_GT(vm->kvm_vm().layout().kernel_end, 0x1000000u);
  // The initrd starts 2 MiB past the kernel's end, rounded up to a 4 KiB boundary: kernel_end
  // 0x1234567 gives 0x1434567, plus 0xFFF is 0x1435566, masked to 0x1435000.
  EXPECT_EQ(vm->kvm_vm().layout().initrd_addr, (vm->kvm_vm().layout().kernel_end + 0x200000 + 0xFFF) & ~0xFFFull);
  EXPECT_TRUE(vm->channel().console_output().empty());
  EXPECT_FALSE(vm->runner().last_exit());
  // The initrd bytes and the command line are in guest RAM where the zero page says.
  const auto* ram = vm->kvm_vm().memory().host_address();
  ASSERT_TRUE(vm->kvm_vm().initrd_bytes());
  // The string is built with an explicit length because the initrd is binary and may contain NUL
  // bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ram + vm->kvm_vm().layout().initrd_addr), vm->kvm_vm().initrd_bytes()->size()),
            *vm->kvm_vm().initrd_bytes());
  // The command line is read as a NUL-terminated string, so trailing bytes after it would make the
  // comparison fail.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ram + 0x20000)), kKernelCommandLine);
  std::uint32_t ramdisk = 0;
  // memcpy reads the 32-bit field without an unaligned or type-punned load; it must hold the same
  // address the layout reports.
  std::memcpy(&ramdisk, ram + 0x7000 + 0x218, 4);
  EXPECT_EQ(ramdisk, vm->kvm_vm().layout().initrd_addr);
}

// Counts this process's descriptors whose /proc link target is a KVM VM inode. Errors are
// swallowed through ec: an unreadable link yields an empty path that never matches, and an
// unopenable directory yields 0.
std::size_t open_kvm_vms() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:kvm-vm") ++n;
  }
  return n;
}

// Only vCPU 0 is driven, and guest RAM is one slot below the 32-bit hole:
// shapes beyond either are refused before a VM exists.
TEST(KvmConstruction, ShapesTheVmCannotHonourAreRefusedBeforeAnyVmExists) {
  REQUIRE_KVM();
  struct Case {
    std::uint8_t vcpus;
    std::uint32_t memory_mb;
    const char* error;
  };
  const Case cases[] = {
      {2, 256, "invalid microVM config: vcpu_count must not be greater than 1 (only one vCPU runs)"},
      {255, 256, "invalid microVM config: vcpu_count must not be greater than 1 (only one vCPU runs)"},
      {1, 4096, "invalid microVM config: memory_mb must not be greater than 3072"},
  };
  // An equal count after each refused case shows that validation ran before any VM descriptor was
  // created, or that nothing was left open.
  const std::size_t before = open_kvm_vms();
  for (const auto& c : cases) {
    MicrovmConfig mc = test_guest_config();
    mc.vcpu_count = c.vcpus;
    mc.memory_mb = c.memory_mb;
    auto vm = KvmBackend::create_vm({}, mc);
    ASSERT_FALSE(vm) << int{c.vcpus} << " vCPUs, " << c.memory_mb << " MiB";
    EXPECT_EQ(vm.error().to_string(), c.error);
    EXPECT_EQ(open_kvm_vms(), before);
  }
}

TEST(KvmConstruction, RestoreModeReadsNoAssets) {
  REQUIRE_KVM();
  char tmpl[] = "/tmp/quorrel-restore-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  // Both assets are deliberately invalid, so only a path that never reads them can succeed.
  std::ofstream(dir / "vmlinux") << "not an ELF image";
  std::ofstream(dir / "rootfs.cpio.gz") << "not gzip";
  MicrovmConfig mc = test_guest_config();
  mc.kernel_path = dir / "vmlinux";
  mc.rootfs_path = dir / "rootfs.cpio.gz";
  // The third argument selects restore mode: no kernel entry, no kernel or initrd bytes, yet the
  // backend is Ready.
  auto restored = KvmBackend::create_vm_with_mode({}, mc, true);
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ((*restored)->kvm_vm().layout().kernel_entry, 0u);
  EXPECT_FALSE((*restored)->kvm_vm().kernel_bytes());
  EXPECT_FALSE((*restored)->kvm_vm().initrd_bytes());
  EXPECT_EQ((*restored)->state(), BackendState::Ready);
  auto normal = KvmBackend::create_vm({}, mc);
  ASSERT_FALSE(normal);
  // Both files are bad but the error names the rootfs, so the rootfs check runs before the
  // kernel's ELF check.
  EXPECT_EQ(normal.error().to_string(), "KVM backend error: rootfs must be a gzip-compressed cpio initrd");
  std::filesystem::remove_all(dir);
}

TEST(KvmConstruction, FailuresInOrder) {
  KvmBuildOptions missing;
  missing.device = "/nonexistent/kvm";
  auto r = KvmBackend::create_vm_with_options({}, test_guest_config(), false, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "KVM backend error: No such file or directory (os error 2)");

  MicrovmConfig bad = test_guest_config();
  bad.vcpu_count = 0;
  // The device is still missing; getting the config error instead shows config validation precedes
  // opening the device.
  auto invalid = KvmBackend::create_vm_with_options({}, bad, false, missing);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(), "invalid microVM config: vcpu_count must not be 0") << "validation comes first";

  // Only from here on is a real KVM device needed, since the ELF check happens after the device
  // opens.
  REQUIRE_KVM();
  MicrovmConfig not_elf = test_guest_config();
  not_elf.kernel_path = guest_dir() / "rootfs.cpio.gz";
  auto elf = KvmBackend::create_vm({}, not_elf);
  ASSERT_FALSE(elf);
  EXPECT_EQ(elf.error().to_string(), "KVM backend error: kernel image is not ELF format");
}

TEST(KvmLifecycle, DestroyReleasesEverythingAndBlocksOperations) {
  REQUIRE_KVM();
  auto vm = make_backend();
  ASSERT_TRUE(vm);
  // After destroy the VM descriptor is closed, the vCPUs are gone, guest memory is unmapped and
  // the kernel bytes are dropped.
  vm->destroy();
  EXPECT_EQ(vm->state(), BackendState::Destroyed);
  EXPECT_LT(vm->kvm_vm().vm_fd(), 0);
  EXPECT_EQ(vm->kvm_vm().vcpu_count(), 0u);
  EXPECT_EQ(vm->kvm_vm().memory().host_address(), nullptr);
  EXPECT_FALSE(vm->kvm_vm().kernel_bytes());
  // A destroyed backend reports its own lifecycle error rather than trying to reboot the guest.
  EXPECT_EQ(vm->ensure_guest_ready().error().to_string(),
            "microVM lifecycle error: KVM backend destroyed, cannot reuse guest state");
  EXPECT_EQ(vm->run_command_with_options({"true"}, {}).error().to_string(),
            "microVM lifecycle error: KVM backend is not in Ready state");
  FrameBuffer fb;
  // With zero vCPUs left, stepping the runner fails on the vCPU count before touching the frame
  // buffer or the null callbacks.
  EXPECT_EQ(vm->runner().run_vcpu_step(fb, nullptr, nullptr).error().text(), "at least one vCPU is required");
}

}  // namespace
}  // namespace quorrel::vm
