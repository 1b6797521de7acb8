// Capture, restore and fork of KVM backends running the freestanding test
// guest, whose "counter" command increments a number kept in guest memory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>

#include <cstring>

#include "core/base64.h"
#include "snapshot_test_support.h"
#include "test_guest_fixture.h"
#include "vm/kvm/cpu_msrs.h"
#include "vm/kvm/devices/serial/frame_encoders.h"
#include "vm/kvm/guest_commands.h"
#include "vm/kvm/kvm_abi.h"
#include "core/little_endian.h"
#include "vm/kvm/state/backend_tail.h"
#include "vm/kvm/state/runtime_state.h"
#include "vm/snapshot/microvm_snapshot.h"
#include "vm/snapshot/restore.h"
#include "vm/snapshot/snapshot_state_file.h"

namespace quorrel::vm {
namespace {

using testing_support::make_backend;
using testing_support::read_file;
using testing_support::ScopedHome;
using testing_support::test_guest_config;
using testing_support::write_file;

constexpr std::uint64_t kGuestBytes = 64ull << 20;  // test_guest_config()

// Runs a command with default options and returns its stdout; a failure comes back as "<error:
// ...>" text, so an EXPECT_EQ against the expected output prints the error instead of needing a
// separate check.
std::string run(KvmBackend& vm, std::vector<std::string> argv) {
  auto r = vm.run_command_with_options(argv, {});
  if (!r) return "<error: " + r.error().to_string() + ">";
  return r->stdout_data;
}

// The test guest's "counter" command prints the incremented value. Because booted() already spends
// the first increment, a fresh VM answers "2" on its next call.
std::string counter(KvmBackend& vm) { return run(vm, {"counter"}); }

using testing_support::open_fd_count;

// A file snapshot's path is its memory.bin, and state.json sits in the same directory.
std::filesystem::path memory_path(const core::SandboxSnapshot& s) { return s.file()->path; }
std::filesystem::path state_path(const core::SandboxSnapshot& s) { return s.file()->path.parent_path() / "state.json"; }

// Rewrites the runtime state blob inside a snapshot's "state.json".
void edit_blob(const core::SandboxSnapshot& s, const std::function<void(std::string&)>& edit) {
  // Decodes the base64 blob, hands it to the edit, then re-encodes it and writes state.json back.
  // The ASSERTs only return from this helper, so callers still go on to attempt the restore.
  auto file = SnapshotStateFile::from_json(read_file(state_path(s)));
  ASSERT_TRUE(file) << file.error();
  auto blob = core::base64_decode(file->vcpu_state_base64);
  ASSERT_TRUE(blob);
  edit(*blob);
  file->vcpu_state_base64 = core::base64_encode(*blob);
  write_file(state_path(s), *file->to_json());
}

// Layout positions inside a blob of a one-vCPU VM.
constexpr std::size_t kVmStateAt = 8 + 4 + 8;
// The master PIC record follows the VM-wide header: 20 bytes, then a 48-byte kvm_clock_data, then
// a 112-byte record. That puts it at 20 + 48 + 112 = 180.
constexpr std::size_t kPicMasterAt = kVmStateAt + 48 + 112;
// Each kvm_irqchip record is 520 bytes: a 4-byte chip id, 4 bytes of padding and a 512-byte union.
constexpr std::size_t kIrqchipSize = 520;
// Three irqchip records follow the master offset, so the first vCPU record starts at 180 + 3 * 520
// = 1740.
constexpr std::size_t kFirstRecordAt = kVmStateAt + 48 + 112 + 3 * kIrqchipSize;
// The vCPU record's fixed parts add up to 6452 bytes. kvm_regs (144) comes first, then kvm_sregs
// (312), then 416, then 1024, then a 4-byte mp_state, 4096, 392 and 64. So the MSR count sits at
// 1740 + 6452 = 8192.
constexpr std::size_t kMsrCountAt = kFirstRecordAt + 144 + 312 + 416 + 1024 + 4 + 4096 + 392 + 64;

// The count is a little-endian u32, and each kvm_msr_entry after it is 16 bytes: index, reserved
// and a 64-bit data field. The backend tail therefore starts right after count * 16 bytes of
// entries.
std::uint32_t msr_count(std::string_view blob) { return core::load_le<std::uint32_t>(blob.substr(kMsrCountAt)); }
std::size_t tail_at(std::string_view blob) { return kMsrCountAt + 4 + 16 * msr_count(blob); }

std::vector<kvm_msr_entry> saved_msrs(std::string_view blob) {
  std::vector<kvm_msr_entry> out(msr_count(blob));
  // Copies the saved entries straight out of the blob. This relies on kvm_msr_entry being 16
  // bytes, the same stride that tail_at uses.
  std::memcpy(out.data(), blob.data() + kMsrCountAt + 4, out.size() * sizeof(kvm_msr_entry));
  return out;
}

std::optional<std::uint64_t> get_msr(int vcpu_fd, std::uint32_t index) {
  kvm_abi::MsrTable<1> t;
  t.header.nmsrs = 1;
  t.entries[0].index = index;
  // KVM_GET_MSRS returns the number of entries it processed. Anything but 1 means the host cannot
  // read this MSR, and that maps to nullopt.
  if (::ioctl(vcpu_fd, kvm_abi::kGetMsrs, &t) != 1) return std::nullopt;
  return t.entries[0].data;
}

bool set_msr(int vcpu_fd, std::uint32_t index, std::uint64_t value) {
  kvm_abi::MsrTable<1> t;
  t.header.nmsrs = 1;
  t.entries[0].index = index;
  t.entries[0].data = value;
  // KVM_SET_MSRS likewise reports how many entries it wrote, so success is exactly 1.
  return ::ioctl(vcpu_fd, kvm_abi::kSetMsrs, &t) == 1;
}

class KvmSnapshot : public testing::Test {
 protected:
  // Tests are skipped where KVM is unavailable. Each test gets a fresh ScopedHome, so snapshot
  // directories from one test never appear in another's snapshot_dirs().
  void SetUp() override {
    REQUIRE_KVM();
    home_.emplace();
  }
  void TearDown() override { home_.reset(); }

  // The boot is only considered sound once the first counter call answers "1". Every test built on
  // this helper therefore sees "2" from its next counter call.
  std::unique_ptr<KvmBackend> booted(const core::SandboxConfig& sc = {}, const MicrovmConfig& mc = test_guest_config()) {
    auto vm = make_backend(sc, mc);
    if (vm) {
      EXPECT_EQ(counter(*vm), "1");
    }
    return vm;
  }

  core::SandboxSnapshot capture(KvmBackend& vm) {
    auto s = vm.snapshot_to_file();
    EXPECT_TRUE(s) << s.error().to_string();
    // On failure an empty byte snapshot is returned so the caller can continue. The EXPECT above
    // has already marked the test failed.
    return s ? std::move(*s) : core::SandboxSnapshot::from_bytes("");
  }

  std::optional<ScopedHome> home_;
};

// The counter reads "2" at capture, so both the original and each restore must answer "3" next.
// From then on they advance separately.
TEST_F(KvmSnapshot, RestoreContinuesTheGuestAndRestoresAreIndependent) {
  core::SandboxConfig sc;
  sc.allowed_http_domains = {"example.com"};
  sc.timeout_secs = 7;
  // Non-default sandbox settings are used so the test can check that restore brings back the saved
  // configuration rather than defaults.
  auto vm = booted(sc);
  ASSERT_TRUE(vm);
  ASSERT_EQ(counter(*vm), "2");
  const std::string console = vm->channel().console_output();
  const std::string last_command = vm->channel().last_command();

  auto snap = capture(*vm);
  ASSERT_TRUE(snap.is_file());
  // The memory file is exactly the guest RAM size, 64 MiB.
  EXPECT_EQ(snap.file()->size, kGuestBytes);
  EXPECT_EQ(vm->channel().console_output(), console) << "capture must not make the guest emit anything";
  EXPECT_EQ(counter(*vm), "3") << "the captured VM keeps running unchanged";

  auto a = restore_from_file_snapshot(memory_path(snap));
  ASSERT_TRUE(a) << a.error().to_string();
  KvmBackend& ra = *a->get();
  EXPECT_EQ(ra.state(), BackendState::Ready);
  EXPECT_TRUE(ra.booted());
  EXPECT_TRUE(ra.guest_ready());
  EXPECT_EQ(ra.sandbox_config(), sc);
  EXPECT_EQ(ra.microvm_config(), test_guest_config());
  EXPECT_EQ(ra.channel().console_output(), console);
  EXPECT_EQ(ra.channel().last_command(), last_command);
  EXPECT_EQ(ra.kvm_vm().layout().kernel_entry, vm->kvm_vm().layout().kernel_entry);
  EXPECT_EQ(ra.kvm_vm().layout().initrd_addr, vm->kvm_vm().layout().initrd_addr);
  EXPECT_EQ(ra.runner().last_exit(), vm->runner().last_exit());

  auto b = restore_from_file_snapshot(memory_path(snap));
  ASSERT_TRUE(b) << b.error().to_string();
  KvmBackend& rb = *b->get();
  // ra and rb are interleaved so that a shared memory mapping between them would show up as a
  // skipped or repeated number.
  EXPECT_EQ(counter(ra), "3");
  EXPECT_EQ(counter(rb), "3");
  EXPECT_EQ(counter(rb), "4");
  EXPECT_EQ(counter(ra), "4");
  EXPECT_EQ(counter(*vm), "4");
  EXPECT_EQ(run(ra, {"echo", "after", "restore"}), "after restore\n");
  // The restored console buffer must begin with everything captured, and the echo must have added
  // to it.
  ASSERT_TRUE(ra.channel().console_output().starts_with(console)) << "console output continues from its saved content";
  EXPECT_GT(ra.channel().console_output().size(), console.size());
  // The restored memory is a copy: the snapshot file still holds the capture.
  auto again = restore_from_file_snapshot(memory_path(snap));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(counter(*again->get()), "3");
}

TEST_F(KvmSnapshot, SnapshotFilesArePrivateToTheUser) {
  auto vm = booted();
  ASSERT_TRUE(vm);
  auto snap = capture(*vm);
  const auto dir = memory_path(snap).parent_path();
  EXPECT_EQ(testing_support::mode_of(home_->path() / ".quorrel"), 0700u);
  EXPECT_EQ(testing_support::mode_of(home_->snapshots()), 0700u);
  EXPECT_EQ(testing_support::mode_of(dir), 0700u);
  EXPECT_EQ(testing_support::mode_of(dir / "memory.bin"), 0600u);
  EXPECT_EQ(testing_support::mode_of(dir / "state.json"), 0600u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"memory.bin", "state.json"}));
  EXPECT_EQ(std::filesystem::file_size(dir / "memory.bin"), kGuestBytes);
}

// A frame is queued on the serial input but not yet read by the guest when the capture is taken.
// The restored VM must still hold it, byte for byte, and run it to completion.
TEST_F(KvmSnapshot, SerialInputPendingAtCaptureIsDeliveredAfterRestore) {
  auto vm = booted();
  ASSERT_TRUE(vm);
  // The 5 passed here is the same value later given to run_until_command_result when the result is
  // awaited.
  auto frame = encode_command_payload({"counter"}, {}, 5, std::nullopt);
  ASSERT_TRUE(frame);
  vm->channel().serial().queue_input(*frame);
  auto snap = capture(*vm);

  auto restored = restore_from_file_snapshot(memory_path(snap));
  ASSERT_TRUE(restored) << restored.error().to_string();
  KvmBackend& r = *restored->get();
  ASSERT_EQ(r.channel().serial().input().size(), frame->size());
  auto result = run_until_command_result(r.runner(), r.status(), 5);
  ASSERT_TRUE(result) << result.error().to_string();
  // The queued counter is the first command after boot's "1", so the restored guest answers "2".
  // Afterwards the input queue is fully consumed.
  EXPECT_EQ(result->stdout_data, "2");
  EXPECT_TRUE(r.channel().serial().input().empty());
}

// Guest output that followed a result in the same exit is read by the next
// operation; a capture taken in between keeps it for the restored VM.
TEST_F(KvmSnapshot, GuestOutputNotYetReadAtCaptureReachesTheRestoredVm) {
  auto vm = booted();
  ASSERT_TRUE(vm);
  // The raw command makes the guest emit a full result followed by the start of another output
  // frame in the same exit. Only "first" is returned, and the rest stays pending in the channel.
  EXPECT_EQ(run(*vm, {"raw", "OUTPUT:first\nEXIT:0\nOUTPUT:carried \n"}), "first");
  ASSERT_EQ(vm->channel().pending_output(), "OUTPUT:carried \n");

  auto blob = vm->snapshot_runtime_state();
  ASSERT_TRUE(blob) << blob.error().to_string();
  // With pending output present, the blob uses its own magic and ends with the pending text.
  EXPECT_TRUE(blob->starts_with(kPendingOutputRuntimeStateMagic));
  auto parsed = parse_runtime_state(*blob, 1);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->pending_output, "OUTPUT:carried \n");
  // Drops the pending text and the 4-byte length before it. The code then rebuilds the blob with a
  // declared length of kMaxPendingGuestOutput + 1, which must be refused on the length alone
  // (1048577 against 1048576).
  std::string oversized = blob->substr(0, blob->size() - parsed->pending_output.size() - 4);
  core::append_le<std::uint32_t>(oversized, kMaxPendingGuestOutput + 1);
  oversized += parsed->pending_output;
  auto refused = parse_runtime_state(oversized, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid snapshot format: pending guest output of 1048577 bytes exceeds 1048576");

  auto snap = capture(*vm);
  auto restored = restore_from_file_snapshot(memory_path(snap));
  ASSERT_TRUE(restored) << restored.error().to_string();
  auto child = fork_backend(*vm, vm->sandbox_config(), vm->microvm_config());
  ASSERT_TRUE(child) << child.error().to_string();
  // The restored copy, the fork and the original each still hold "OUTPUT:carried \n". In each of
  // them the next echo output is prefixed by "carried ", giving "carried next\n".
  for (KvmBackend* b : {restored->get(), child->get(), vm.get()}) {
    EXPECT_EQ(run(*b, {"echo", "next"}), "carried next\n");
  }
  // Once the carried output has been consumed, the blob goes back to the plain runtime-state
  // magic.
  auto plain = vm->snapshot_runtime_state();
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->starts_with(kRuntimeStateMagic)) << "nothing pending: the KVMSNAP3 layout";
}

// Stops the vCPU right after a guest IN from the serial port, once more than half of the queued
// frame has been consumed. A capture at that point must keep both the byte being read and the rest
// of the frame.
TEST_F(KvmSnapshot, CaptureBetweenTwoReadsOfAFrameLosesNoByte) {
  auto vm = booted();
  ASSERT_TRUE(vm);
  auto frame = encode_command_payload({"echo", "pending", "input"}, {}, 5, std::nullopt);
  ASSERT_TRUE(frame);
  vm->channel().serial().queue_input(*frame);
  // Run until the guest has just read a byte of the frame from the receive
  // register: that read is finished only when the vCPU is entered again.
  const kvm_run& exit = *vm->kvm_vm().vcpu(0).run();
  FrameBuffer frames;
  for (int steps = 0;; ++steps) {
    // Bounds the stepping loop so a guest that never reads the frame fails the test instead of
    // hanging it.
    ASSERT_LT(steps, 100000);
    auto step = vm->runner().run_vcpu_step(frames, nullptr, nullptr);
    ASSERT_TRUE(step) << step.error().to_string();
    if (exit.exit_reason == KVM_EXIT_IO && exit.io.direction == KVM_EXIT_IO_IN && exit.io.port == kSerialPortBase &&
        vm->channel().serial().input().size() < frame->size() / 2) {
      break;
    }
  }
  auto snap = capture(*vm);
  auto restored = restore_from_file_snapshot(memory_path(snap));
  ASSERT_TRUE(restored) << restored.error().to_string();
  // Both the restored VM and the original must finish the interrupted frame and report the echo's
  // full output.
  for (KvmBackend* b : {restored->get(), vm.get()}) {
    auto result = run_until_command_result(b->runner(), b->status(), 5);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->stdout_data, "pending input\n");
    EXPECT_EQ(result->exit_code, 0);
  }
}

TEST_F(KvmSnapshot, ByteSnapshotRestoresLikeTheFileSnapshot) {
  auto vm = booted();
  ASSERT_TRUE(vm);
  auto snap = capture(*vm);
  auto bytes = MicrovmSnapshot::to_bytes(snap);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  // Decoding and re-encoding the byte form must reproduce the same bytes.
  EXPECT_EQ(MicrovmSnapshot::to_bytes(core::SandboxSnapshot::from_bytes(*bytes)), *bytes);

  auto restored = restore_from_snapshot(core::SandboxSnapshot::from_bytes(*bytes));
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(counter(*restored->get()), "2");
  // The restore did not advance the source VM: both sides answer "2" independently.
  EXPECT_EQ(counter(*vm), "2");

  // A memory block one byte short.
  auto decoded = MicrovmSnapshot::from_bytes(*bytes);
  ASSERT_TRUE(decoded);
  // Drops the last memory byte. The restore must compare the 67108863 bytes it got against the 64
  // MiB the configuration implies and refuse.
  decoded->memory.pop_back();
  auto shorter = decoded->encode();
  ASSERT_TRUE(shorter);
  auto refused = restore_from_snapshot_bytes(*shorter);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid snapshot format: guest memory size mismatch: snapshot has 67108863, current has 67108864");
}

TEST_F(KvmSnapshot, ForkedBackendsAreIndependentBothWays) {
  auto parent = booted();
  ASSERT_TRUE(parent);
  ASSERT_EQ(counter(*parent), "2");
  auto child = fork_backend(*parent, parent->sandbox_config(), parent->microvm_config());
  ASSERT_TRUE(child) << child.error().to_string();
  // A fork goes through a temporary snapshot directory, and it must be removed once the child is
  // built.
  EXPECT_TRUE(home_->snapshot_dirs().empty()) << "the fork's temporary directory is removed";

  // The parent stopped at "2", so the child continues from 3. Each side then advances on its own
  // count.
  EXPECT_EQ(counter(*child->get()), "3");
  EXPECT_EQ(counter(*child->get()), "4");
  EXPECT_EQ(counter(*parent), "3") << "the child's writes do not reach the parent";
  EXPECT_EQ(counter(*parent), "4");
  EXPECT_EQ(counter(*parent), "5");
  EXPECT_EQ(counter(*child->get()), "5") << "the parent's writes do not reach the child";

  // A restored (or forked) backend can itself be forked and captured.
  auto grandchild = fork_backend(*child->get(), child->get()->sandbox_config(), child->get()->microvm_config());
  ASSERT_TRUE(grandchild) << grandchild.error().to_string();
  EXPECT_EQ(counter(*grandchild->get()), "6");
  EXPECT_EQ(counter(*child->get()), "6");
  EXPECT_TRUE(home_->snapshot_dirs().empty());
}

TEST_F(KvmSnapshot, FailedForkRemovesItsDirectoryAndLeavesNoVm) {
  auto parent = booted();
  ASSERT_TRUE(parent);
  // Counts open descriptors before the fork so that any fd leaked by the half-built VM shows up as
  // a difference.
  const int fds = open_fd_count();
  MicrovmConfig wrong = parent->microvm_config();
  // 128 MiB means an expected image of 134217728 bytes against the 67108864 actually captured.
  wrong.memory_mb = 128;  // the recorded shape no longer matches the memory image
  auto child = fork_backend(*parent, parent->sandbox_config(), wrong);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().to_string(),
            "invalid snapshot format: guest memory file size mismatch: file has 67108864, expected 134217728");
  EXPECT_TRUE(home_->snapshot_dirs().empty());
  EXPECT_EQ(open_fd_count(), fds) << "the half-built VM is destroyed";
  EXPECT_EQ(counter(*parent), "2");
}

TEST_F(KvmSnapshot, CaptureWithoutHomeCreatesNothing) {
  auto vm = booted();
  ASSERT_TRUE(vm);
  ::unsetenv("HOME");
  const auto cwd_before = std::filesystem::exists(".quorrel");
  auto snap = vm->snapshot_to_file();
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().to_string(),
            "invalid snapshot format: HOME environment variable missing, cannot locate snapshot directory");
  EXPECT_FALSE(std::filesystem::exists(home_->path() / ".quorrel"));
  EXPECT_EQ(std::filesystem::exists(".quorrel"), cwd_before);
  // A fork needs the same directory, so it fails with the same message as the capture.
  auto child = fork_backend(*vm, vm->sandbox_config(), vm->microvm_config());
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().to_string(), snap.error().to_string());
  EXPECT_EQ(counter(*vm), "2");
}

TEST_F(KvmSnapshot, MemoryFileOfTheWrongSizeIsRefusedBeforeAnyCopy) {
  auto vm = booted();
  ASSERT_TRUE(vm);
  auto snap = capture(*vm);
  // Shrinks the image by one page to 67104768 bytes. While a digest is recorded, the hash check
  // reports the mismatch first.
  std::filesystem::resize_file(memory_path(snap), kGuestBytes - 4096);
  const int fds = open_fd_count();

  auto with_hash = restore_from_file_snapshot(memory_path(snap));
  ASSERT_FALSE(with_hash);
  EXPECT_TRUE(with_hash.error().to_string().starts_with("invalid snapshot format: memory.bin hash mismatch (" +
                                                        memory_path(snap).string() + "): expected "))
      << with_hash.error().to_string();

  auto file = SnapshotStateFile::from_json(read_file(state_path(snap)));
  ASSERT_TRUE(file);
  // Without a digest, the same short file is caught by the size check instead. Neither path may
  // leave a descriptor open.
  file->memory_hash.reset();
  write_file(state_path(snap), *file->to_json());
  auto without_hash = restore_from_file_snapshot(memory_path(snap));
  ASSERT_FALSE(without_hash);
  EXPECT_EQ(without_hash.error().to_string(),
            "invalid snapshot format: guest memory file size mismatch: file has 67104768, expected 67108864");
  EXPECT_EQ(open_fd_count(), fds);

  // A larger file is refused before it is hashed, digest or not: a sparse
  // 64 GiB costs nothing to make and would take minutes to read.
  std::filesystem::resize_file(memory_path(snap), 64ull << 30);
  for (bool hashed : {false, true}) {
    // Runs the oversized check both with a 64-character digest of zeros and with none. Either way
    // the size check must refuse the file before any hashing.
    file->memory_hash = hashed ? std::optional<std::string>(std::string(64, '0')) : std::nullopt;
    write_file(state_path(snap), *file->to_json());
    auto larger = restore_from_file_snapshot(memory_path(snap));
    ASSERT_FALSE(larger);
    EXPECT_EQ(larger.error().to_string(),
              "invalid snapshot format: guest memory file size mismatch: file has 68719476736, expected 67108864");
    EXPECT_EQ(open_fd_count(), fds);
  }
}

TEST_F(KvmSnapshot, RestoreRefusesSnapshotFilesThatAreNotRegularFiles) {
  auto vm = booted();
  ASSERT_TRUE(vm);
  auto snap = capture(*vm);
  const int fds = open_fd_count();
  // Replaces each snapshot file in turn with every variant from file_replacements(), keeping a
  // good copy aside. Each variant must be refused with its own message and no fd leak, and the
  // good copy is renamed back before the next file.
  for (const char* name : {"memory.bin", "state.json"}) {
    const auto target = memory_path(snap).parent_path() / name;
    const auto good = home_->path() / (std::string("good-") + name);
    std::filesystem::copy_file(target, good);
    for (const auto& r : testing_support::file_replacements()) {
      std::filesystem::remove(target);
      r.make(target, good);
      auto restored = restore_from_file_snapshot(memory_path(snap));
      ASSERT_FALSE(restored) << name << " as " << r.name;
      EXPECT_EQ(restored.error().to_string(), r.error_for(target)) << name << " as " << r.name;
      EXPECT_EQ(open_fd_count(), fds) << name << " as " << r.name;
      std::filesystem::remove(target);
    }
    std::filesystem::rename(good, target);
  }
  auto restored = restore_from_file_snapshot(memory_path(snap));
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(counter(*restored->get()), "2");
}

// Building a VM from a snapshot whose kernel path has gone fails; so a
// restore that reports the snapshot's own fault instead never built one.
TEST_F(KvmSnapshot, RuntimeStateAndStateFileAreCheckedBeforeAVmIsBuilt) {
  auto vm = booted();
  ASSERT_TRUE(vm);
  auto snap = capture(*vm);
  const std::string pristine = read_file(state_path(snap));
  // Every case starts from the pristine state.json and points the kernel at a missing path.
  // Building a VM would then fail with the kernel error, so any other error proves the check ran
  // before the build.
  auto unbuildable = [&](const std::function<void(SnapshotStateFile&)>& edit) {
    auto file = SnapshotStateFile::from_json(pristine);
    ASSERT_TRUE(file);
    file->microvm_config.kernel_path = "/nonexistent/vmlinux";
    edit(*file);
    write_file(state_path(snap), *file->to_json());
  };
  // Wraps a blob edit as a state-file edit: decode, modify, re-encode.
  auto with_blob = [&](const std::function<void(std::string&)>& edit) {
    return [edit](SnapshotStateFile& f) {
      auto blob = core::base64_decode(f.vcpu_state_base64);
      ASSERT_TRUE(blob);
      edit(*blob);
      f.vcpu_state_base64 = core::base64_encode(*blob);
    };
  };
  // Writes the unbuildable baseline first, then edits state.json as raw text. This reaches parser
  // errors that a structured edit could not produce.
  auto text_edit = [&](const std::function<void(std::string&)>& edit) {
    unbuildable([](SnapshotStateFile&) {});
    std::string text = read_file(state_path(snap));
    edit(text);
    write_file(state_path(snap), text);
  };
  const std::string state = state_path(snap).string();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;
  };
  const Case cases[] = {
      {"blob claims 255 vCPUs", [&] { unbuildable(with_blob([](std::string& b) { b[8] = static_cast<char>(255); })); },
       "invalid snapshot format: vCPU count mismatch: snapshot has 255, current backend has 1"},
      {"configuration and blob claim 255 vCPUs",
       [&] {
         // The configuration's vcpu_count is checked before the blob is parsed. Cutting the blob
         // to 12 bytes therefore does not change the error.
         unbuildable([&](SnapshotStateFile& f) {
           f.microvm_config.vcpu_count = 255;
           with_blob([](std::string& b) {
             b[8] = static_cast<char>(255);
             b.resize(12);
           })(f);
         });
       },
       "invalid microVM config: vcpu_count must not be greater than 1 (only one vCPU runs)"},
      {"blob cut short",
       [&] { unbuildable(with_blob([](std::string& b) { b.resize(12); })); },
       "invalid snapshot format: KVM backend error: byte range out of bounds: offset=12, len=8, total=12"},
      {"configuration claims 4 GiB of memory", [&] { unbuildable([](SnapshotStateFile& f) { f.microvm_config.memory_mb = 4096; }); },
       "invalid microVM config: memory_mb must not be greater than 3072"},
      {"nesting in state.json",
       [&] { text_edit([](std::string& t) { t.insert(1, "\"x\": " + std::string(100000, '[') + std::string(100000, ']') + ","); }); },
       "invalid snapshot format: failed to parse state.json (" + state + "): nesting deeper than 64 levels at line 1, column 70"},
      {"field repeated in microvm_config",
       [&] {
         // 19 is the length of "\"microvm_config\": {", so the duplicate key lands as the object's
         // first field.
         text_edit([](std::string& t) { t.insert(t.find("\"microvm_config\": {") + 19, "\"memory_mb\": 64,"); });
       },
       "invalid snapshot format: failed to parse state.json (" + state + "): duplicate field `memory_mb`"},
  };
  // Measured once for all cases, so a leak in any one of them changes the count.
  const int fds = open_fd_count();
  for (const auto& c : cases) {
    c.prepare();
    auto r = restore_from_file_snapshot(memory_path(snap));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_EQ(open_fd_count(), fds) << c.name;
  }
  // The control case reaches the build and fails only on the kernel path. This shows the pristine
  // edits alone are valid.
  unbuildable([](SnapshotStateFile&) {});
  auto control = restore_from_file_snapshot(memory_path(snap));
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().to_string(), "invalid microVM config: kernel_path does not exist: /nonexistent/vmlinux")
      << "a sound snapshot gets as far as building the VM";

  // The byte form is checked the same way.
  auto captured = vm->snapshot_state();
  ASSERT_TRUE(captured) << captured.error().to_string();
  MicrovmConfig gone = vm->microvm_config();
  gone.kernel_path = "/nonexistent/vmlinux";
  // Builds a byte snapshot around the given memory and blob with the unbuildable kernel path. It
  // returns the restore error, or "<restored>" if the restore unexpectedly succeeds.
  auto bytes_error = [&](std::string memory, std::string blob) {
    auto encoded = MicrovmSnapshot{vm->sandbox_config(), gone, std::move(memory), std::move(blob)}.encode();
    EXPECT_TRUE(encoded);
    auto r = restore_from_snapshot_bytes(*encoded);
    return r ? std::string("<restored>") : r.error().to_string();
  };
  std::string claims_255 = captured->state;
  claims_255[8] = static_cast<char>(255);
  EXPECT_EQ(bytes_error(captured->memory, claims_255),
            "invalid snapshot format: vCPU count mismatch: snapshot has 255, current backend has 1");
  EXPECT_EQ(bytes_error(captured->memory.substr(1), captured->state),
            "invalid snapshot format: guest memory size mismatch: snapshot has 67108863, current has 67108864");
  EXPECT_EQ(bytes_error(captured->memory, captured->state),
            "invalid microVM config: kernel_path does not exist: /nonexistent/vmlinux");
  EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(KvmSnapshot, RestoredConsoleOutputKeepsToTheLiveLimit) {
  auto vm = booted();
  ASSERT_TRUE(vm);
  auto snap = capture(*vm);
  std::string console;
  // 100000 bytes of cycling letters, so a cut at the wrong end or in the wrong place would compare
  // unequal.
  for (int i = 0; i < 100000; ++i) console.push_back(static_cast<char>('a' + i % 26));
  edit_blob(snap, [&](std::string& b) {
    BackendTail tail = vm->runtime_tail();
    tail.console_output = console;
    // Truncates the blob at the start of the backend tail and appends a new tail carrying the long
    // console.
    b.resize(tail_at(b));
    ASSERT_TRUE(append_backend_tail(tail, b));
  });
  auto restored = restore_from_file_snapshot(memory_path(snap));
  ASSERT_TRUE(restored) << restored.error().to_string();
  // Restore keeps only the last kConsoleOutputLimit bytes, the same limit the live console holds.
  EXPECT_EQ(restored->get()->channel().console_output(), console.substr(console.size() - kConsoleOutputLimit));
  EXPECT_EQ(counter(*restored->get()), "2");
}

TEST_F(KvmSnapshot, CorruptRuntimeStateFailsWithItsTextAndLeavesNoVm) {
  auto vm = booted();
  ASSERT_TRUE(vm);
  auto snap = capture(*vm);
  const std::string pristine = read_file(state_path(snap));
  const std::string blob = *core::base64_decode(SnapshotStateFile::from_json(pristine)->vcpu_state_base64);
  const auto blob_size = blob.size();
  const auto msrs = saved_msrs(blob);
  const std::size_t msr_total = msrs.size();
  // Finds the position of the MTRR default-type entry among the saved MSRs. The MTRR case below
  // corrupts it, and the expected error counts entries up to it.
  const std::size_t mtrr_entry = static_cast<std::size_t>(
      std::find_if(msrs.begin(), msrs.end(), [](const kvm_msr_entry& e) { return e.index == kMsrMtrrDefType; }) -
      msrs.begin());
  ASSERT_LT(mtrr_entry, msr_total);
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"unknown magic", [](std::string& b) { b.replace(0, 8, "KVMSNAP9"); },
       "invalid snapshot format: KVM runtime snapshot magic mismatch"},
      {"shorter than the magic", [](std::string& b) { b.resize(5); },
       "invalid snapshot format: KVM backend error: byte range out of bounds: offset=0, len=8, total=5"},
      {"vCPU count", [](std::string& b) { b[8] = 2; },
       "invalid snapshot format: vCPU count mismatch: snapshot has 2, current backend has 1"},
      {"vCPU id", [](std::string& b) { b[12] = 7; }, "invalid snapshot format: vCPU ID mismatch: snapshot has 7, current is 0"},
      {"PIC records swapped",
       [](std::string& b) {
         const std::string master = b.substr(kPicMasterAt, kIrqchipSize);
         b.replace(kPicMasterAt, kIrqchipSize, b.substr(kPicMasterAt + kIrqchipSize, kIrqchipSize));
         b.replace(kPicMasterAt + kIrqchipSize, kIrqchipSize, master);
       },
       "invalid snapshot format: irqchip ID mismatch: snapshot has 1, expected 0"},
      {"last_exit 5", [](std::string& b) { b[tail_at(b) + 2] = 5; }, "invalid snapshot format: 未知 KVM 退出原因编码: 5"},
      {"trailing byte", [](std::string& b) { b.push_back('\0'); },
       "invalid snapshot format: unrecognized data at end of KVM runtime snapshot"},
      {"cut in the initrd address", [](std::string& b) { b.resize(b.size() - 3); },
       "invalid snapshot format: KVM backend error: byte range out of bounds: offset=" + std::to_string(blob_size - 8) +
           ", len=8, total=" + std::to_string(blob_size - 3)},
      {"clock flags KVM does not know",
       [](std::string& b) {
         // This error comes from KVM itself, which rejects clock flags it does not know, so the
         // blob parser accepted it.
         const std::uint32_t unknown_flag = 0x80000000;
         std::memcpy(b.data() + kVmStateAt + offsetof(kvm_clock_data, flags), &unknown_flag, 4);
       },
       "KVM backend error: failed to restore KVM clock: Invalid argument (os error 22)"},
      {"paging without protected mode",
       [](std::string& b) {
         // Sets only CR0 bit 31 (paging), leaving bit 0 (protection) clear; KVM refuses that
         // combination.
         const std::uint64_t cr0 = 0x80000000;
         std::memcpy(b.data() + kFirstRecordAt + 144 + offsetof(kvm_sregs, cr0), &cr0, 8);
       },
       "KVM backend error: failed to restore sregs: Invalid argument (os error 22)"},
      {"mp_state 99", [](std::string& b) { b[kFirstRecordAt + 144 + 312 + 416 + 1024] = 99; },
       "KVM backend error: failed to restore mp_state: Invalid argument (os error 22)"},
      {"MTRR default type with reserved bits",
       [&](std::string& b) {
         const std::uint64_t def_type = 0xFFFF0806;
         // The +8 skips the index and reserved words to reach the data field. KVM_SET_MSRS stops
         // at the first entry it refuses, so it reports mtrr_entry of msr_total entries written.
         std::memcpy(b.data() + kMsrCountAt + 4 + 16 * mtrr_entry + 8, &def_type, 8);
       },
       "KVM backend error: 恢复 MSR 仅写入 " + std::to_string(mtrr_entry) + "/" + std::to_string(msr_total) + " 项"},
      {"too many MSRs",
       [](std::string& b) {
         // Rebuilds the MSR section with 257 zeroed entries and keeps the original tail after it.
         const std::string tail = b.substr(tail_at(b));
         b.resize(kMsrCountAt);
         core::append_le<std::uint32_t>(b, 257);
         b.append(257 * 16, '\0');
         b.append(tail);
       },
       "KVM backend error: The max size has been exceeded"},
  };
  const int fds = open_fd_count();
  for (const auto& c : cases) {
    // Each case starts from the pristine state.json, so edits never accumulate.
    write_file(state_path(snap), pristine);
    edit_blob(snap, c.edit);
    auto r = restore_from_file_snapshot(memory_path(snap));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_EQ(open_fd_count(), fds) << c.name << ": the restored VM must be destroyed";
  }
  write_file(state_path(snap), pristine);
  auto r = restore_from_file_snapshot(memory_path(snap));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(counter(*r->get()), "2");
}

TEST_F(KvmSnapshot, GuestKernelMsrsTravelWithTheSnapshot) {
  auto vm = booted();
  ASSERT_TRUE(vm);
  const int fd = vm->kvm_vm().vcpu(0).fd();
  // Values a Linux guest would have set: kvm-clock areas, an all-write-back
  // PAT, a TSC_AUX cpu number. Each is written only where the host supports it.
  const std::pair<std::uint32_t, std::uint64_t> writes[] = {
      {kMsrPat, 0x0606060606060606}, {kMsrKvmSystemTimeNew, 0x3001}, {kMsrKvmWallClockNew, 0x3100}, {kMsrTscAux, 5}};
  for (auto [index, value] : writes) {
    if (get_msr(fd, index)) {
      EXPECT_TRUE(set_msr(fd, index, value)) << std::hex << index;
    }
  }
  ASSERT_TRUE(get_msr(fd, kMsrPat)) << "PAT is architectural";

  auto captured = vm->snapshot_state();
  ASSERT_TRUE(captured) << captured.error().to_string();
  const auto saved = saved_msrs(captured->state);
  // The saved MSRs begin with kCpuStateMsrs in order. What follows must be exactly the
  // kGuestKernelMsrs the host can read, in list order.
  ASSERT_GE(saved.size(), kCpuStateMsrs.size());
  for (std::size_t i = 0; i < kCpuStateMsrs.size(); ++i) EXPECT_EQ(saved[i].index, kCpuStateMsrs[i]) << i;
  std::vector<std::uint32_t> extras;
  for (std::size_t i = kCpuStateMsrs.size(); i < saved.size(); ++i) extras.push_back(saved[i].index);
  std::vector<std::uint32_t> readable;
  for (std::uint32_t index : kGuestKernelMsrs) {
    if (get_msr(fd, index)) readable.push_back(index);
  }
  EXPECT_EQ(extras, readable) << "every guest-kernel MSR the host can read is saved";

  // Persists the in-memory capture. The fresh home then holds exactly one snapshot directory to
  // restore from.
  ASSERT_TRUE(MicrovmSnapshot::persist_to_files({vm->sandbox_config(), vm->microvm_config(), captured->memory,
                                                 captured->state}));
  const auto dirs = home_->snapshot_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  auto restored = restore_from_file_snapshot(dirs[0] / "memory.bin");
  ASSERT_TRUE(restored) << restored.error().to_string();
  const int rfd = restored->get()->kvm_vm().vcpu(0).fd();
  for (const auto& e : saved) {
    auto now = get_msr(rfd, e.index);
    ASSERT_TRUE(now) << std::hex << e.index;
    // The TSC keeps counting after restore, so only a lower bound holds for it. Every other MSR
    // must match exactly.
    if (e.index == kMsrTsc) {
      EXPECT_GE(*now, e.data) << "the guest TSC continues from the saved value";
    } else {
      EXPECT_EQ(*now, e.data) << std::hex << e.index;
    }
  }
  for (auto [index, value] : writes) {
    // PAT is always checked. The other written values are checked only where the host could read
    // them.
    if (std::find(readable.begin(), readable.end(), index) != readable.end() || index == kMsrPat) {
      EXPECT_EQ(get_msr(rfd, index), value) << std::hex << index;
    }
  }
  EXPECT_EQ(counter(*restored->get()), "2");
}

TEST_F(KvmSnapshot, AStateFileAskingForMoreVcpusThanRunIsRefused) {
  auto vm = booted();
  ASSERT_TRUE(vm);
  auto snap = capture(*vm);
  auto file = SnapshotStateFile::from_json(read_file(state_path(snap)));
  ASSERT_TRUE(file);
  // The configuration asks for 2 vCPUs while only one runs, so the configuration check refuses it.
  file->microvm_config.vcpu_count = 2;
  write_file(state_path(snap), *file->to_json());
  auto refused = restore_from_file_snapshot(memory_path(snap));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid microVM config: vcpu_count must not be greater than 1 (only one vCPU runs)");
}

TEST_F(KvmSnapshot, LegacyBlobRestoresOnlyTheBackendTail) {
  auto created = KvmBackend::create_vm_with_mode({}, test_guest_config(), true);
  ASSERT_TRUE(created) << created.error().to_string();
  KvmBackend& vm = **created;
  const BackendTail tail = testing_support::sample_backend_tail();
  // Builds a legacy blob by hand: the legacy magic, a u32 of 1 and a zero u64, followed by a
  // sample backend tail.
  std::string blob(kLegacyRuntimeStateMagic);
  core::append_le<std::uint32_t>(blob, 1);
  core::append_le<std::uint64_t>(blob, 0);
  ASSERT_TRUE(append_backend_tail(tail, blob));

  const BackendTail fresh = vm.runtime_tail();
  // A trailing byte must make the whole restore fail without changing the tail, so the check
  // happens before anything is applied.
  auto trailing = restore_runtime_state(vm, blob + std::string(1, '\0'));
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().to_string(), "invalid snapshot format: unrecognized data at end of KVM runtime snapshot");
  EXPECT_EQ(vm.runtime_tail(), fresh) << "a malformed blob applies nothing";

  // Registers are read before and after the legacy restore. They must be identical, since this
  // form carries only the tail.
  kvm_regs before{};
  ASSERT_EQ(::ioctl(vm.kvm_vm().vcpu(0).fd(), KVM_GET_REGS, &before), 0);
  auto times = restore_runtime_state(vm, blob);
  ASSERT_TRUE(times) << times.error().to_string();
  EXPECT_TRUE(times->vcpu.is_zero());
  EXPECT_EQ(vm.runtime_tail(), tail);
  kvm_regs after{};
  ASSERT_EQ(::ioctl(vm.kvm_vm().vcpu(0).fd(), KVM_GET_REGS, &after), 0);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "no vCPU state in the legacy form";
}

}  // namespace
}  // namespace quorrel::vm
