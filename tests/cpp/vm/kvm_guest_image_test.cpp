// The read-only guest image on the freestanding test guest: the e820 map
// announces it above RAM, guest reads see the file's bytes (then zeros up to
// the end of the range), guest writes are refused, and snapshots, forks and
// golden clones keep it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "snapshot_test_support.h"
#include "test_guest_fixture.h"
#include "vm/golden/golden_image.h"
#include "vm/kvm/guest_image.h"
#include "vm/snapshot/memory_digest.h"
#include "vm/snapshot/microvm_snapshot.h"
#include "vm/snapshot/restore.h"
#include "vm/snapshot/snapshot_image.h"
#include "vm/snapshot/snapshot_bytes.h"
#include "vm/snapshot/snapshot_state_file.h"

namespace quorrel::vm {
namespace {

using testing_support::command_stdout;
using testing_support::open_fd_count;
using testing_support::read_file;
using testing_support::ScopedHome;
using testing_support::test_guest_config;
using testing_support::write_file;

constexpr std::uint64_t kFourGiB = 4ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;
// Not a multiple of a page nor of 2 MiB: the range ends in a page the file
// fills only in part, then pages past the file.
constexpr std::size_t kImageSize = 3 * kMiB + 123;
// kImageSize rounded up to a whole number of 2 MiB subsections: 3 MiB + 123 becomes 4 MiB, the
// same rule the layout test checks with 2 MiB + 1 becoming 4 MiB.
constexpr std::uint64_t kImageRange = 4 * kMiB;

// Deterministic pseudo-random bytes (xorshift64).
std::string pseudo_random_bytes(std::size_t n, std::uint64_t seed) {
  // Each output byte is bits 32 to 39 of the xorshift state, since the char cast keeps only the
  // low 8 bits of x >> 32. A seed of 0 would stay 0 and give all zero bytes.
  std::string out(n, '\0');
  std::uint64_t x = seed;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 32);
  }
  return out;
}

// A directory of its own holding the image file, removed afterwards.
class ImageDir {
 public:
  ImageDir() {
    // mkdtemp replaces the XXXXXX in this local buffer in place, and path_ copies the result.
    char tmpl[] = "/tmp/quorrel-guest-image-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // remove_all also takes any fifo, subdirectory or image file a test created inside.
  ~ImageDir() { std::filesystem::remove_all(path_); }
  // Not copyable, so only one owner removes the directory.
  ImageDir(const ImageDir&) = delete;
  ImageDir& operator=(const ImageDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Only names the image path, and write_file creates the file when a test needs it.
  std::filesystem::path image() const { return path_ / "rootfs.erofs"; }

 private:
  std::filesystem::path path_;
};

MicrovmConfig config_with_image(const std::filesystem::path& image) {
  MicrovmConfig c = test_guest_config();
  c.image_path = image;
  return c;
}

// What "peek" prints for `len` bytes at `offset` of the range that holds
// `file` followed by zeros.
std::string expected_peek(std::string_view file, std::uint64_t offset, std::uint64_t len) {
  // Builds the 64-bit FNV-1a hash (its standard offset basis and prime) of len bytes, reading 0
  // past the end of file, plus the hex of the first 16 bytes. This is the text the guest's "peek"
  // is expected to print.
  std::uint64_t h = 0xcbf29ce484222325ull;
  std::string first;
  for (std::uint64_t i = 0; i < len; ++i) {
    // The uint8_t cast keeps bytes above 0x7F from turning negative through char before they are
    // hashed and printed.
    const auto v = static_cast<std::uint8_t>(offset + i < file.size() ? file[offset + i] : 0);
    h = (h ^ v) * 0x100000001b3ull;
    if (i < 16) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", v);
      first += b;
    }
  }
  // 40 bytes is enough: "fnv=" (4), "0x" and 16 hex digits (18), " first=" (7), and the
  // terminator.
  char b[40];
  std::snprintf(b, sizeof b, "fnv=%#llx first=", static_cast<unsigned long long>(h));
  return b + first;
}

std::string peek(KvmBackend& vm, std::uint64_t address, std::uint64_t len) {
  // The address is a guest physical address, so callers add the image's guest_base() to a file
  // offset.
  return command_stdout(vm, {"peek", std::to_string(address), std::to_string(len)});
}

// The same bytes at the start, in the middle and across the end of the file.
void expect_image_readable(KvmBackend& vm, std::string_view file) {
  const std::uint64_t base = vm.kvm_vm().image().guest_base();
  // The last offset, kImageSize - 40, makes the 100 bytes cover the file's final 40 bytes and then
  // 60 zeros.
  for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{kImageSize / 2}, std::uint64_t{kImageSize - 40}}) {
    EXPECT_EQ(peek(vm, base + offset, 100), expected_peek(file, offset, 100)) << "offset " << offset;
  }
}

TEST(KvmGuestImageLayout, BaseAboveTheHoleAndSizeInWholeSubsections) {
  // ram_end is where guest RAM ends, base is where the image is expected, and range is its mapped
  // size.
  struct Case {
    std::uint64_t ram_end, file_size, base, range;
  };
  // The cases show the base is 4 GiB for any RAM ending at or below 4 GiB, and otherwise RAM's end
  // rounded up to a GiB (4 GiB + 1 gives 5 GiB). The range is the file size rounded up to 2 MiB,
  // at least 2 MiB for a 1-byte file.
  const Case cases[] = {
      {64 * kMiB, 1, kFourGiB, 2 * kMiB},
      {3072 * kMiB, 2 * kMiB, kFourGiB, 2 * kMiB},
      {3072 * kMiB, 2 * kMiB + 1, kFourGiB, 4 * kMiB},
      {kFourGiB + 1, 121 * kMiB, 5ull << 30, 122 * kMiB},
      {5ull << 30, 121 * kMiB + 1, 5ull << 30, 122 * kMiB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guest_image_base(c.ram_end), c.base) << c.ram_end;
    EXPECT_EQ(guest_image_range_size(c.file_size), c.range) << c.file_size;
  }
}

TEST(KvmGuestImageFile, RefusedFilesNameThePathAndLeaveNothingOpen) {
  REQUIRE_KVM();
  ImageDir dir;
  const auto empty = dir.path() / "empty";
  write_file(empty, "");
  const auto directory = dir.path() / "directory";
  std::filesystem::create_directory(directory);
  const auto missing = dir.path() / "missing";
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path zero = "/dev/zero";
  struct Case {
    std::filesystem::path image;
    std::string map_error;  // GuestImage::map
    std::string vm_error;   // building a VM
  };
  // A missing file is caught earlier when building a VM, by config validation, than by
  // GuestImage::map, which reports the OS error. The other kinds fail the same way in both.
  const Case cases[] = {
      {missing, "failed to open guest image: " + missing.string() + ": No such file or directory (os error 2)",
       "invalid microVM config: image_path does not exist: " + missing.string()},
      {directory, "guest image is not a regular file: " + directory.string(),
       "KVM backend error: guest image is not a regular file: " + directory.string()},
      {empty, "guest image is empty: " + empty.string(), "KVM backend error: guest image is empty: " + empty.string()},
      {fifo, "guest image is not a regular file: " + fifo.string(),
       "KVM backend error: guest image is not a regular file: " + fifo.string()},
      {zero, "guest image is not a regular file: /dev/zero", "KVM backend error: guest image is not a regular file: /dev/zero"},
  };
  // Each refusal must close whatever it opened, so the descriptor count is compared after every
  // case.
  const int fds = open_fd_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    auto mapped = GuestImage::map(c.image, 64 * kMiB);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error(), c.map_error);
    auto vm = KvmBackend::create_vm({}, config_with_image(c.image));
    ASSERT_FALSE(vm);
    EXPECT_EQ(vm.error().to_string(), c.vm_error);
    EXPECT_EQ(open_fd_count(), fds);
  }
  // A snapshot naming such a file is refused the same way, without waiting
  // for a writer.
  MicrovmConfig recorded = config_with_image(fifo);
  recorded.image_sha256 = std::string(64, '0');
  // The snapshot check meets the fifo with the same message as building a VM.
  auto checked = check_snapshot_image(recorded);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().to_string(), "KVM backend error: guest image is not a regular file: " + fifo.string());
}

TEST(KvmGuestImageAbsent, E820IsTheTwoRamEntriesOfBefore) {
  REQUIRE_KVM();
  auto vm = testing_support::make_backend();
  ASSERT_TRUE(vm);
  EXPECT_FALSE(vm->kvm_vm().image().present());
  // Two usable-RAM (type 1) entries: low memory below 0x9fc00, and 0x100000 + 0x3f00000 =
  // 0x4000000, so RAM ends at 64 MiB.
  EXPECT_EQ(command_stdout(*vm, {"e820"}), "0x0 0x9fc00 1\n0x100000 0x3f00000 1\n");
}

// One VM with an image for the suite.
class KvmGuestImageVm : public ::testing::Test {
 protected:
  // Built once for the whole suite. The VM is only made where KVM is available, and SetUp skips or
  // fails each test otherwise.
  static void SetUpTestSuite() {
    dir_ = new ImageDir;
    file_ = new std::string(pseudo_random_bytes(kImageSize, 0x9E3779B97F4A7C15ull));
    write_file(dir_->image(), *file_);
    if (testing_support::have_kvm()) vm_ = testing_support::make_backend({}, config_with_image(dir_->image())).release();
  }
  static void TearDownTestSuite() {
    delete vm_;
    vm_ = nullptr;
    delete file_;
    delete dir_;
  }
  void SetUp() override {
    REQUIRE_KVM();
    // A VM that failed to build in SetUpTestSuite shows up as a failure in every test instead of a
    // null dereference.
    ASSERT_NE(vm_, nullptr);
  }
  static inline ImageDir* dir_ = nullptr;
  static inline std::string* file_ = nullptr;
  static inline KvmBackend* vm_ = nullptr;
};

TEST_F(KvmGuestImageVm, E820AnnouncesTheRangeAfterTheRamEntries) {
  const GuestImage& image = vm_->kvm_vm().image();
  ASSERT_TRUE(image.present());
  EXPECT_EQ(image.guest_base(), kFourGiB);
  EXPECT_EQ(image.range_size(), kImageRange);
  EXPECT_EQ(image.file_size(), kImageSize);
  // The image adds a third entry at 0x100000000 (4 GiB) with length 0x400000, the 4 MiB range
  // rather than the file size.
  EXPECT_EQ(command_stdout(*vm_, {"e820"}), "0x0 0x9fc00 1\n0x100000 0x3f00000 1\n0x100000000 0x400000 12\n");
}

TEST_F(KvmGuestImageVm, ReadsSeeTheFileThenZeros) {
  struct Case {
    const char* name;
    std::uint64_t offset, len;
  };
  // kImageSize % 4096 is 123, so the "rest of the file's last page" case reads 4096 - 123 = 3973
  // bytes, all zero. The last case ends exactly at the end of the range.
  const Case cases[] = {
      {"start", 0, 256},
      {"middle", kImageSize / 2 + 7, 4096},
      {"across the end of the file", kImageSize - 100, 300},
      {"rest of the file's last page", kImageSize, 4096 - kImageSize % 4096},
      {"end of the range", kImageRange - 64, 64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peek(*vm_, kFourGiB + c.offset, c.len), expected_peek(*file_, c.offset, c.len)) << c.name;
  }
  // Even the reads that cross the end of the file leave the refused-write counter untouched.
  EXPECT_EQ(vm_->kvm_vm().refused_image_writes(), 0u) << "reads are no writes";
}

TEST_F(KvmGuestImageVm, WritesAreRefusedAndTheGuestCarriesOn) {
  // The VM is shared across the suite, so the count is taken relative to whatever earlier tests
  // left.
  const std::uint64_t before = vm_->kvm_vm().refused_image_writes();
  struct Case {
    const char* name;
    std::uint64_t offset;
  };
  const Case cases[] = {{"inside the file", 10}, {"past the end of the file", kImageSize + 5}};
  for (const auto& c : cases) {
    const auto old = static_cast<std::uint8_t>(c.offset < file_->size() ? (*file_)[c.offset] : 0);
    // XOR with 0x5A always changes the byte, so reading back the old value proves the write was
    // dropped.
    const std::uint8_t other = old ^ 0x5A;
    // poke prints the byte it reads back after writing, and here that must be the original value.
    EXPECT_EQ(command_stdout(*vm_, {"poke", std::to_string(kFourGiB + c.offset), std::to_string(other)}),
              std::to_string(old))
        << c.name;
  }
  EXPECT_EQ(vm_->kvm_vm().refused_image_writes(), before + 2);
  EXPECT_EQ(read_file(dir_->image()), *file_) << "the file is unchanged";
  EXPECT_EQ(peek(*vm_, kFourGiB, 64), expected_peek(*file_, 0, 64));
  // A write to guest RAM takes effect and is not counted.
  EXPECT_EQ(command_stdout(*vm_, {"poke", std::to_string(48 * kMiB), "77"}), "77");
  EXPECT_EQ(vm_->kvm_vm().refused_image_writes(), before + 2);
  EXPECT_EQ(command_stdout(*vm_, {"echo", "still", "here"}), "still here\n");
}

// Snapshots, forks and golden clones of a VM with an image.
class KvmGuestImageCopies : public ::testing::Test {
 protected:
  // Each test gets a fresh image file and VM. The first "counter" call printing 1 marks the state
  // that copies must continue from.
  void SetUp() override {
    REQUIRE_KVM();
    write_file(dir_.image(), file_);
    vm_ = testing_support::make_backend({}, config_with_image(dir_.image()));
    ASSERT_TRUE(vm_);
    ASSERT_EQ(command_stdout(*vm_, {"counter"}), "1");
  }

  core::SandboxSnapshot capture() {
    // EXPECT instead of ASSERT, since gtest's ASSERT_* can't be used in a function that returns a
    // value. On failure, a snapshot from empty bytes is handed back.
    auto s = capture_to_files(*vm_, vm_->sandbox_config(), vm_->microvm_config());
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? std::move(*s) : core::SandboxSnapshot::from_bytes("");
  }
  static std::filesystem::path state_path(const core::SandboxSnapshot& s) {
    // The state file sits beside the snapshot's own file, under kStateFileName.
    return s.file()->path.parent_path() / kStateFileName;
  }

  // Members are destroyed in reverse order, so vm_ goes before dir_ removes the image directory.
  ScopedHome home_;
  ImageDir dir_;
  const std::string file_ = pseudo_random_bytes(kImageSize, 42);
  std::unique_ptr<KvmBackend> vm_;
};

TEST_F(KvmGuestImageCopies, SnapshotsRecordTheImageAndEveryCopyReadsIt) {
  auto snap = capture();
  auto state = SnapshotStateFile::from_json(read_file(state_path(snap)));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->microvm_config.image_path, dir_.image());
  // The state records the image path and the SHA-256 of its contents.
  EXPECT_EQ(state->microvm_config.image_sha256, memory_sha256_hex(file_));

  auto bytes = MicrovmSnapshot::to_bytes(snap);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  auto from_file = restore_from_snapshot(snap);
  auto from_bytes = restore_from_snapshot_bytes(*bytes);
  auto forked = fork_backend(*vm_, vm_->sandbox_config(), vm_->microvm_config());
  // A restore from files, a restore from bytes and a live fork must each keep the image mapping.
  for (auto* copy : {&from_file, &from_bytes, &forked}) {
    ASSERT_TRUE(*copy) << copy->error().to_string();
    KvmBackend& vm = *copy->value().get();
    EXPECT_EQ(vm.microvm_config().image_sha256, memory_sha256_hex(file_));
    // Each copy starts from the captured state, where counter had reached 1, so its next call
    // prints 2.
    EXPECT_EQ(command_stdout(vm, {"counter"}), "2") << "the guest continues";
    EXPECT_EQ(command_stdout(vm, {"e820"}), "0x0 0x9fc00 1\n0x100000 0x3f00000 1\n0x100000000 0x400000 12\n");
    expect_image_readable(vm, file_);
  }
}

TEST_F(KvmGuestImageCopies, RestoreChecksTheRecordedImageBeforeAnyVm) {
  auto snap = capture();
  auto bytes = MicrovmSnapshot::to_bytes(snap);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  const std::string path = dir_.image().string();
  const std::string recorded = memory_sha256_hex(file_);
  const std::string other = pseudo_random_bytes(kImageSize, 7);
  struct Case {
    const char* name;
    std::function<void()> change;
    // An empty error means the case must restore; otherwise both restore paths must fail with
    // exactly this text.
    std::string error;  // empty: restores
  };
  const Case cases[] = {
      {"unchanged", [] {}, ""},
      {"rewritten with other bytes", [&] { write_file(dir_.image(), other); },
       "KVM backend error: snapshot guest image differs: " + path + " has sha256 " + memory_sha256_hex(other) +
           ", the snapshot needs " + recorded},
      {"removed", [&] { std::filesystem::remove(dir_.image()); },
       "KVM backend error: snapshot guest image is missing: " + path},
  };
  // The memory image is made unusable too: its checks also come before
  // any VM, so the image's error shows the image is checked first.
  auto damaged_state = SnapshotStateFile::from_json(read_file(state_path(snap)));
  ASSERT_TRUE(damaged_state);
  damaged_state->memory_hash = std::string(64, '0');
  auto view = MicrovmSnapshot::from_bytes(*bytes);
  ASSERT_TRUE(view);
  // Dropping the last 4096 bytes of memory makes the byte-format snapshot inconsistent.
  view->memory.resize(view->memory.size() - 4096);
  const auto damaged_bytes = view->encode();
  ASSERT_TRUE(damaged_bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the original image, undoing the previous case's rewrite or removal.
    write_file(dir_.image(), file_);
    c.change();
    const int fds = open_fd_count();
    auto from_file = restore_from_snapshot(snap);
    auto from_bytes = restore_from_snapshot_bytes(*bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(from_file) << from_file.error().to_string();
      ASSERT_TRUE(from_bytes) << from_bytes.error().to_string();
      expect_image_readable(*from_file->get(), file_);
      expect_image_readable(*from_bytes->get(), file_);
      continue;
    }
    ASSERT_FALSE(from_file);
    EXPECT_EQ(from_file.error().to_string(), c.error);
    ASSERT_FALSE(from_bytes);
    EXPECT_EQ(from_bytes.error().to_string(), c.error);
    // The damaged state file is swapped in for one restore only and then put back, so later cases
    // see the good one.
    const std::string good_state = read_file(state_path(snap));
    write_file(state_path(snap), *damaged_state->to_json());
    auto first_of_file = restore_from_snapshot(snap);
    write_file(state_path(snap), good_state);
    auto first_of_bytes = restore_from_snapshot_bytes(*damaged_bytes);
    ASSERT_FALSE(first_of_file);
    EXPECT_EQ(first_of_file.error().to_string(), c.error);
    ASSERT_FALSE(first_of_bytes);
    EXPECT_EQ(first_of_bytes.error().to_string(), c.error);
    // Neither failing restore may leave a descriptor open.
    EXPECT_EQ(open_fd_count(), fds);
  }
}

TEST_F(KvmGuestImageCopies, SnapshotsWithoutTheImageFieldsLoadAsBefore) {
  // An imageless VM's snapshot: "state.json" without the keys, and the same
  // snapshot in byte format version 2.
  auto plain = testing_support::make_backend();
  ASSERT_TRUE(plain);
  ASSERT_EQ(command_stdout(*plain, {"counter"}), "1");
  auto snap = capture_to_files(*plain, plain->sandbox_config(), plain->microvm_config());
  ASSERT_TRUE(snap) << snap.error().to_string();
  const std::string state = read_file(state_path(*snap));
  // An imageless VM's state.json carries no image_ keys at all, not empty ones.
  EXPECT_EQ(state.find("image_"), std::string::npos) << state;
  auto v3 = MicrovmSnapshot::to_bytes(*snap);
  ASSERT_TRUE(v3);
  auto view = decode_snapshot_bytes(*v3);
  ASSERT_TRUE(view);
  auto encoded = encode_snapshot_header(view->sandbox_config, view->microvm_config);
  ASSERT_TRUE(encoded);
  // The image fields are the last 16 bytes of the encoded header, so cutting them out gives the
  // older version-2 layout.
  const std::size_t image_fields_at = encoded->size() - 16;  // two empty "bytes" items
  std::string v2 = v3->substr(0, image_fields_at) + v3->substr(image_fields_at + 16);
  // Byte 8 of the stream holds the format version, which is set to the version without image
  // fields.
  v2[8] = static_cast<char>(kSnapshotBytesVersionWithoutImage);

  // And a snapshot of the VM with the image, its keys taken out.
  auto with_image = capture();
  auto edited = SnapshotStateFile::from_json(read_file(state_path(with_image)));
  ASSERT_TRUE(edited);
  // Clearing both fields leaves no image_ keys in the written JSON, as checked below, so a
  // snapshot taken with an image restores as imageless.
  edited->microvm_config.image_path.clear();
  edited->microvm_config.image_sha256.clear();
  write_file(state_path(with_image), *edited->to_json());
  EXPECT_EQ(read_file(state_path(with_image)).find("image_"), std::string::npos);

  auto from_state = restore_from_snapshot(*snap);
  auto from_v2 = restore_from_snapshot_bytes(v2);
  auto from_stripped = restore_from_snapshot(with_image);
  for (auto* restored : {&from_state, &from_v2, &from_stripped}) {
    ASSERT_TRUE(*restored) << restored->error().to_string();
    EXPECT_FALSE(restored->value()->kvm_vm().image().present());
    EXPECT_EQ(command_stdout(*restored->value().get(), {"counter"}), "2");
  }
  for (auto* restored : {&from_state, &from_v2}) {
    EXPECT_EQ(command_stdout(*restored->value().get(), {"e820"}), "0x0 0x9fc00 1\n0x100000 0x3f00000 1\n");
  }
}

// A snapshot file is input from the disk: one that names an image but no
// digest must not get a host file of its choosing mapped into the guest.
TEST_F(KvmGuestImageCopies, RestoreRefusesAnImagePathWithoutItsDigest) {
  auto snap = capture();
  // Points a captured snapshot at an ordinary host file and drops the digest. Restore must refuse
  // by name without opening the file or leaking a descriptor.
  auto edited = SnapshotStateFile::from_json(read_file(state_path(snap)));
  ASSERT_TRUE(edited);
  const auto secret = dir_.path() / "not-an-image";
  write_file(secret, "host secret");
  edited->microvm_config.image_path = secret;
  edited->microvm_config.image_sha256.clear();
  write_file(state_path(snap), *edited->to_json());
  const int fds = open_fd_count();
  auto restored = restore_from_snapshot(snap);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().to_string(),
            "KVM backend error: snapshot names a guest image without its sha256: " + secret.string());
  EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(KvmGuestImageCopies, GoldenClonesReadTheImageAndTheKeyFollowsIt) {
  const MicrovmConfig config = config_with_image(dir_.image());
  // The key is derived from the config, including the image. An imageless config's key has no
  // "\nimage=" line.
  const auto key = golden_image_key(config, {});
  ASSERT_TRUE(key);
  EXPECT_NE(key, golden_image_key(test_guest_config(), {})) << "the image is part of the key";
  EXPECT_EQ(golden_image_key(test_guest_config(), {})->find("\nimage="), std::string::npos);

  auto image = build_golden_image({}, config, {}, *key);
  ASSERT_TRUE(image) << image.error().to_string();
  auto clone = clone_from_golden(*image, {}, config, {});
  ASSERT_TRUE(clone) << clone.error().to_string();
  EXPECT_EQ(command_stdout(**clone, {"e820"}), "0x0 0x9fc00 1\n0x100000 0x3f00000 1\n0x100000000 0x400000 12\n");
  expect_image_readable(**clone, file_);

  // golden_image_key_current is true while the image file still matches what the key was built
  // from.
  EXPECT_TRUE(golden_image_key_current(*key));
  const std::string other = pseudo_random_bytes(kImageSize, 8);
  write_file(dir_.image(), other);
  // Rewriting the file makes the old key stale. A fresh key then differs, and after removal no key
  // can be made at all (nullopt).
  EXPECT_FALSE(golden_image_key_current(*key)) << "a rewritten image makes the key stale";
  const auto rewritten = golden_image_key(config, {});
  ASSERT_TRUE(rewritten);
  EXPECT_NE(*rewritten, *key);
  std::filesystem::remove(dir_.image());
  EXPECT_FALSE(golden_image_key_current(*rewritten)) << "so does a removed one";
  EXPECT_EQ(golden_image_key(config, {}), std::nullopt);
}

}  // namespace
}  // namespace quorrel::vm
