// Golden starts on the freestanding test guest: a VM cloned from the golden
// image continues from the booted guest (its "counter" command increments a
// number kept in guest memory), independently of every other clone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "test_guest_fixture.h"
#include "vm/golden/golden_file.h"
#include "vm/golden/golden_image.h"
#include "vm/golden/golden_starts.h"
#include "vm/pool/background_teardown.h"
#include "vm/pool/vm_pool.h"
#include "vm/snapshot/restore.h"
#include "snapshot_test_support.h"

namespace quorrel::vm {
namespace {

using testing_support::test_guest_config;

std::string run(KvmBackend& vm, std::vector<std::string> argv) {
  return testing_support::command_stdout(vm, std::move(argv));
}

// Each call increments the number kept in guest memory, so a clone's first call prints "1" only if
// it starts from the booted image and not from another clone's memory.
std::string counter(KvmBackend& vm) { return run(vm, {"counter"}); }

// Golden images are forgotten in SetUp and again in TearDown, so each test starts with none in
// memory. TearDown first waits for pending image files because home_, where they are written, is
// destroyed right after it.
class GoldenStarts : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_KVM();
    forget_golden_images();
  }
  void TearDown() override {
    wait_for_golden_image_files();  // before the home directory goes
    forget_golden_images();
  }

  // A started VM; any golden image made for it is on disk by the return.
  static std::unique_ptr<KvmBackend> start(const MicrovmConfig& config = test_guest_config()) {
    // Any failure is reported here and nullptr is returned, so callers only need ASSERT_TRUE on
    // the result.
    auto vm = start_ready_backend({}, config, {});
    EXPECT_TRUE(vm.has_value()) << vm.error().to_string();
    // Waiting here lets tests inspect or damage the persisted file right after start returns.
    wait_for_golden_image_files();
    return vm ? std::move(*vm) : nullptr;
  }
  // The golden-starts variable is unset for each test; with it absent, the tests expect golden
  // starts to be on.
  test_support::ScopedEnv golden_on_{std::string(kGoldenStartsVariable), std::nullopt};
  testing_support::ScopedHome home_;  // persisted images go to its .quorrel/golden
};

TEST_F(GoldenStarts, ClonesContinueFromTheBootedGuestIndependently) {
  const auto built_before = golden_images_built();
  auto first = start();
  auto second = start();
  ASSERT_TRUE(first && second);
  // Two starts with one config build one image: the first boots and captures it, and the second
  // clones it.
  EXPECT_EQ(golden_images_built(), built_before + 1) << "one image per key and process";
  for (KvmBackend* vm : {first.get(), second.get()}) {
    EXPECT_EQ(vm->state(), BackendState::Ready);
    EXPECT_TRUE(vm->booted());
    EXPECT_TRUE(vm->guest_ready());
    EXPECT_EQ(vm->channel().console_output(), "") << "a clone starts with clean diagnostics";
  }
  // Guest memory written by one clone is seen by no other, nor by a later one.
  EXPECT_EQ(counter(*first), "1");
  // Worked sequence: first reads 1 then 2, second still reads 1, a later third reads 1, and first
  // goes on to 3. So clones never share memory, and a new clone is not copied from an existing
  // one.
  EXPECT_EQ(counter(*first), "2");
  EXPECT_EQ(counter(*second), "1");
  auto third = start();
  ASSERT_TRUE(third);
  EXPECT_EQ(counter(*third), "1");
  EXPECT_EQ(counter(*first), "3");
  EXPECT_EQ(run(*second, {"echo", "after", "siblings"}), "after siblings\n");
  EXPECT_EQ(golden_images_built(), built_before + 1);

  // Each clone took fresh entropy of its own before its first command.
  std::set<std::string> received;
  for (KvmBackend* vm : {first.get(), second.get(), third.get()}) {
    const std::string entropy = run(*vm, {"entropy"});
    EXPECT_TRUE(entropy.starts_with("frames=1 len=64 ")) << entropy;
    received.insert(entropy);
  }
  // Three distinct entropy records mean each clone received different bytes.
  EXPECT_EQ(received.size(), 3u) << "siblings received the same bytes";
}

TEST_F(GoldenStarts, EachGuestShapeHasItsOwnImageAndTheSwitchBootsEveryVm) {
  const auto built_before = golden_images_built();
  // Different memory sizes are different keys, so each gets its own image (built + 2).
  auto small = start(test_guest_config(64));
  auto large = start(test_guest_config(96));
  ASSERT_TRUE(small && large);
  EXPECT_EQ(golden_images_built(), built_before + 2);
  // 96ull << 20 is 100663296 bytes.
  EXPECT_EQ(large->kvm_vm().memory().size(), 96ull << 20);
  // Each of these values disables golden starts. The 80 MiB VM then boots cold, yet its counter
  // still starts at 1 and no image is built.
  for (const char* off : {"0", "off", "false", "no"}) {
    SCOPED_TRACE(off);
    test_support::ScopedEnv cold(std::string(kGoldenStartsVariable), off);
    EXPECT_FALSE(golden_starts_enabled());
    auto booted = start(test_guest_config(80));
    ASSERT_TRUE(booted);
    EXPECT_EQ(counter(*booted), "1");
  }
  EXPECT_EQ(golden_images_built(), built_before + 2) << "golden starts off: nothing made";
}

TEST_F(GoldenStarts, KeyFollowsTheAssetsAndTheShape) {
  const auto config = test_guest_config();
  // Keys are compared across memory size, ramdisk and device option. A missing kernel or a
  // disabled in-kernel irqchip gives no key at all.
  const auto key = golden_image_key(config, {});
  ASSERT_TRUE(key);
  EXPECT_EQ(golden_image_key(config, {}), key) << "stable for the same files";
  auto other_memory = config;
  other_memory.memory_mb = 128;
  auto other_rootfs = test_guest_config(64, "rootfs-halt.cpio.gz");
  KvmBuildOptions other_device;
  other_device.device = "/dev/null";
  // All three alternative keys are computed up front; each must exist and differ from the base
  // key.
  for (const auto& [name, other] : std::vector<std::pair<const char*, std::optional<std::string>>>{
           {"memory size", golden_image_key(other_memory, {})},
           {"ramdisk", golden_image_key(other_rootfs, {})},
           {"device", golden_image_key(config, other_device)}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *key);
  }
  auto missing = config;
  missing.kernel_path = "/nonexistent/vmlinux";
  EXPECT_EQ(golden_image_key(missing, {}), std::nullopt);
  KvmBuildOptions no_irqchip;
  no_irqchip.in_kernel_irqchip = false;
  EXPECT_EQ(golden_image_key(config, no_irqchip), std::nullopt) << "a restore needs the in-kernel irqchip";
}

TEST_F(GoldenStarts, FailureToMakeTheImageIsTheStartsError) {
  KvmBuildOptions missing_device;
  missing_device.device = "/nonexistent/kvm";
  // The golden and cold paths must fail with the same error text, so golden starts add no error of
  // their own.
  auto golden = start_ready_backend({}, test_guest_config(), missing_device);
  auto cold = [&] {
    test_support::ScopedEnv off(std::string(kGoldenStartsVariable), "0");
    return start_ready_backend({}, test_guest_config(), missing_device);
  }();
  ASSERT_FALSE(golden.has_value());
  ASSERT_FALSE(cold.has_value());
  EXPECT_EQ(golden.error().to_string(), cold.error().to_string());
  EXPECT_EQ(golden_images_built(), 0u);
  // Nothing failed is kept: the next start tries again.
  EXPECT_FALSE(start_ready_backend({}, test_guest_config(), missing_device).has_value());
  EXPECT_TRUE(start());
}

using testing_support::open_fd_count;

TEST_F(GoldenStarts, DroppedVmsAreTornDownInTheBackground) {
  // The warm-up VM creates the image and the teardown thread first, so their descriptors are
  // already part of the baseline count.
  auto warm = start();  // the golden image and the teardown thread exist from here on
  ASSERT_TRUE(warm);
  destroy_backend(std::move(warm));
  wait_for_background_teardowns();
  const int fds = open_fd_count();
  // More VMs than the queue holds at once: the surplus is torn down by the caller.
  std::vector<std::unique_ptr<KvmBackend>> vms;
  // kMaxPendingTeardowns + 3 VMs overfill the queue, so three teardowns run on the calling thread;
  // afterwards the count must return exactly to the baseline.
  for (std::size_t i = 0; i < kMaxPendingTeardowns + 3; ++i) {
    vms.push_back(start());
    ASSERT_TRUE(vms.back());
  }
  EXPECT_GT(open_fd_count(), fds);
  for (auto& vm : vms) destroy_backend(std::move(vm));
  wait_for_background_teardowns();
  EXPECT_EQ(open_fd_count(), fds) << "every descriptor of the dropped VMs is closed";
}

// Dereferences the key, so this is only valid for a config that has one.
std::filesystem::path persisted_image(const testing_support::ScopedHome& home, const MicrovmConfig& config) {
  return home.path() / ".quorrel" / "golden" / golden_image_file_name(*golden_image_key(config, {}));
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type.
  return st.st_mode & 07777;
}

TEST_F(GoldenStarts, ANewProcessClonesTheImagePersistedByTheFirst) {
  auto first = start();
  ASSERT_TRUE(first);
  const auto image = persisted_image(home_, test_guest_config());
  ASSERT_TRUE(std::filesystem::exists(image));
  // The image directory is owner-only (0700) and the image file owner read/write only (0600).
  EXPECT_EQ(mode_of(image.parent_path()), 0700u);
  EXPECT_EQ(mode_of(image), 0600u);

  forget_golden_images();  // as a new process: nothing in memory, the file on disk
  const auto built = golden_images_built();
  const auto loaded = golden_images_loaded();
  auto second = start();
  auto third = start();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(golden_images_built(), built);
  // Two starts load the file once and build nothing; first's counter still reads 1 because the
  // clones never touch its memory.
  EXPECT_EQ(golden_images_loaded(), loaded + 1);
  EXPECT_EQ(counter(*second), "1");
  EXPECT_EQ(counter(*second), "2");
  EXPECT_EQ(counter(*third), "1") << "clones of the file are independent";
  EXPECT_EQ(counter(*first), "1");
}

TEST_F(GoldenStarts, AProcessThatExitsRightAfterItsFirstStartLeavesTheImage) {
  // The child builds the image in its own address space, so the parent has nothing in memory and
  // its next start can only load from disk.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The image is written on a thread of its own; exit() waits for it.
    auto vm = start_ready_backend({}, test_guest_config(), {});
    // Exit status 3 marks a failed start in the child.
    std::exit(vm ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto built = golden_images_built();
  ASSERT_TRUE(start());
  EXPECT_EQ(golden_images_built(), built) << "the child's image was not on disk";
  EXPECT_EQ(golden_images_loaded(), 1u);
}

// Every persisted image that is not exactly what was written is ignored and
// replaced by a new boot's image, never cloned.
TEST_F(GoldenStarts, DamagedPersistedImageIsRebuiltNeverUsed) {
  // For each damage: wipe .quorrel, build a good image, damage it, then start with nothing in
  // memory. That start must rebuild rather than load, leave a 0600 file, and a later start must
  // load the replacement.
  const auto config = test_guest_config();
  const auto image = persisted_image(home_, config);
  const struct Damage {
    const char* name;
    std::function<void(const std::filesystem::path&)> apply;
  } damages[] = {
      {"truncated", [](const auto& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) - 4096); }},
      {"flipped byte in the memory",
       [](const auto& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(p) / 2));
         // Overwrites one byte at the middle of the file, which the test takes to be inside the
         // saved guest memory.
         f.put('\x5a');
       }},
      {"another key's image under this name",
       [&](const auto& p) {
         auto other = config;
         other.memory_mb = 80;
         const auto other_image = persisted_image(home_, other);
         // Booting an 80 MiB VM writes its image under its own key's name, which is then moved
         // onto this key's file name.
         auto vm = start(other);
         ASSERT_TRUE(vm);
         std::filesystem::rename(other_image, p);
       }},
      {"group-readable", [](const auto& p) { std::filesystem::permissions(p, std::filesystem::perms::group_read,
                                                                            std::filesystem::perm_options::add); }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    forget_golden_images();
    std::filesystem::remove_all(home_.path() / ".quorrel");
    ASSERT_TRUE(start());
    damage.apply(image);
    forget_golden_images();
    const auto built = golden_images_built();
    const auto loaded = golden_images_loaded();
    auto vm = start();
    ASSERT_TRUE(vm);
    EXPECT_EQ(golden_images_loaded(), loaded) << "the damaged image was used";
    EXPECT_EQ(golden_images_built(), built + 1);
    EXPECT_EQ(counter(*vm), "1");
    EXPECT_EQ(mode_of(image), 0600u) << "replaced by the new boot's image";
    forget_golden_images();
    ASSERT_TRUE(start());
    EXPECT_EQ(golden_images_loaded(), loaded + 1) << "the replacement loads";
  }
}

TEST_F(GoldenStarts, ImagesOfChangedAssetsAreRemovedWhenANewOneIsWritten) {
  // The test guest's files copied, so that their identity can change.
  const auto assets = home_.path() / "assets";
  std::filesystem::create_directory(assets);
  auto config = test_guest_config();
  // The assets are copied into the home directory so the test can replace them without touching
  // the shared guest files.
  for (auto* path : {&config.kernel_path, &config.rootfs_path}) {
    std::filesystem::copy_file(*path, assets / path->filename());
    *path = assets / path->filename();
  }
  ASSERT_TRUE(start(config));
  const auto old_key = *golden_image_key(config, {});
  const auto old_image = persisted_image(home_, config);
  auto other_shape = test_guest_config(80);  // another guest, still current
  ASSERT_TRUE(start(other_shape));
  ASSERT_TRUE(std::filesystem::exists(old_image));

  // A rebuilt ramdisk: same bytes, new file.
  std::filesystem::copy_file(config.rootfs_path, assets / "rebuilt");
  std::filesystem::rename(assets / "rebuilt", config.rootfs_path);
  EXPECT_FALSE(golden_image_key_current(old_key));
  EXPECT_TRUE(golden_image_key_current(*golden_image_key(config, {})));
  forget_golden_images();
  ASSERT_TRUE(start(config));
  const auto new_image = persisted_image(home_, config);
  EXPECT_NE(new_image, old_image);
  EXPECT_TRUE(std::filesystem::exists(new_image));
  // Writing the new image removes the image whose assets changed, but keeps the 80 MiB guest's
  // image because its key is still current.
  EXPECT_FALSE(std::filesystem::exists(old_image)) << "its ramdisk is gone: never usable again";
  EXPECT_TRUE(std::filesystem::exists(persisted_image(home_, other_shape))) << "another guest's image stays";
}

TEST_F(GoldenStarts, CloneCanBeSnapshottedForkedAndRestored) {
  auto clone = start();
  ASSERT_TRUE(clone);
  EXPECT_EQ(counter(*clone), "1");
  const auto config = test_guest_config();
  // The fork and the snapshot are both taken with the counter at 1, so each copy continues to 2 on
  // its own, and the fork then reaches 3 independently of the clone.
  auto forked = fork_backend(*clone, {}, config);
  ASSERT_TRUE(forked.has_value()) << forked.error().to_string();
  auto snapshot = capture_to_files(*clone, {}, config);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
  auto restored = restore_from_snapshot(*snapshot);
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  EXPECT_EQ(counter(*forked->get()), "2");
  EXPECT_EQ(counter(*restored->get()), "2");
  EXPECT_EQ(counter(*clone), "2");
  EXPECT_EQ(counter(*forked->get()), "3");
}

}  // namespace
}  // namespace quorrel::vm
