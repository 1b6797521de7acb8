/*
 * Tests golden image files from writing to loading. persist_golden_image copies a sealed memfd's
 * memory, a key and a runtime state into a file under a directory. load_golden_image reopens that
 * file and checks its header, length, digest, key, memory size, file type, owner and mode before
 * returning a descriptor and a page-aligned memory offset. The GoldenFileTest fixture gives each
 * test a fresh temporary root and removes it afterwards. Helpers build memfds from lists of writes
 * and damage files in place at offsets taken from golden_image_layout. Table-driven tests apply
 * each damage, substitute or failure to a freshly persisted image, then check the refusal's Reason
 * and part of its text; other tests cover racing writers and remove_stale_golden_images.
 */
#include "vm/golden/golden_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/little_endian.h"
#include "core/unique_fd.h"
#include "vm/golden/golden_image_format.h"
#include "vm/snapshot_test_support.h"

namespace quorrel::vm {
namespace {

namespace fs = std::filesystem;
using testing_support::mode_of;
using testing_support::ScopedHome;
using Reason = GoldenLoadError::Reason;

// Page size used for the alignment checks, including the mmap of the memory at memory_offset,
// which mmap requires to be page-aligned.
constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kMiB = 1 << 20;

// A piece of memory contents: `bytes` at `offset`.
struct Write {
  std::uint64_t offset;
  std::string bytes;
};

// A sealed memfd of `size` bytes holding `writes` (holes elsewhere).
core::UniqueFd sealed_memfd(std::uint64_t size, const std::vector<Write>& writes) {
  // Without MFD_ALLOW_SEALING a memfd refuses new seals, so the F_ADD_SEALS call below would fail.
  core::UniqueFd fd(::memfd_create("golden-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd.valid());
  // The full size is set before any write, so every range no write covers stays a hole that reads
  // as zeros.
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  for (const auto& w : writes) {
    EXPECT_EQ(::pwrite(fd.get(), w.bytes.data(), w.bytes.size(), static_cast<off_t>(w.offset)),
              static_cast<ssize_t>(w.bytes.size()));
  }
  // After these seals no write, grow or shrink can succeed on the memfd, so the contents the tests
  // compare against stay fixed.
  EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
  return fd;
}

std::string read_at(int fd, std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  // A short read fails the expectation; the returned string keeps n bytes, zero-filled past what
  // was read.
  EXPECT_EQ(::pread(fd, out.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
  return out;
}

std::string pattern(std::size_t n, char seed) {
  std::string out(n, '\0');
  // Each byte depends on its position: i*7 repeats every 256 bytes and i>>9 adds one per 512-byte
  // block. For example, i=0 gives seed and i=512 gives seed+3585, which wraps to seed+1, so blocks
  // 512 bytes apart differ.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i * 7 + (i >> 9));
  return out;
}

// 4 MiB: a page at 0, a page of explicit zeros at 1 MiB, holes, a page at
// 3 MiB (after holes) and the last byte.
constexpr std::uint64_t kMemorySize = 4 * kMiB;
// Static, so every test and the damage table compare against the same contents. The page at 1 MiB
// is written zeros, which is data in the memfd, while 2 MiB is a hole that is never written.
const std::vector<Write>& sample_writes() {
  static const std::vector<Write> writes = {
      {0, pattern(kPage, 'a')},        {1 * kMiB, std::string(kPage, '\0')},
      {3 * kMiB, pattern(kPage, 'q')}, {3 * kMiB + kPage + 17, "unaligned"},
      {kMemorySize - 1, "\xff"},
  };
  return writes;
}

// This key is 32 bytes long, which the damage table's expected numbers rely on: for example,
// 1048576 + 32 = 1048608.
const std::string kKey = "kernel=3f2a;initrd=77c1;memory=4";
// The explicit length keeps the embedded NUL, where construction from a bare literal would stop at
// it; 15 bytes plus 3000 pattern bytes give 3015 bytes of state.
const std::string kState = std::string("runtime\0state\xff", 15) + pattern(3000, 's');

class GoldenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place, so the template must be a writable array.
    char tmpl[] = "/tmp/quorrel-golden-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // dir_ is not created here; persist_golden_image has to create it.
    dir_ = root_ / "golden";
  }
  void TearDown() override { fs::remove_all(root_); }

  // On failure this records a test failure and returns an empty path, so the caller carries on
  // instead of aborting.
  fs::path persist_sample(const std::string& key = kKey, const std::string& state = kState) {
    auto memory = sealed_memfd(kMemorySize, sample_writes());
    auto path = persist_golden_image(dir_, key, state, memory.get(), kMemorySize);
    // The ternary keeps error() from being called on a success value.
    EXPECT_TRUE(path.has_value()) << (path ? "" : path.error().to_string());
    return path.value_or(fs::path());
  }

  // Sorted so comparisons ignore directory order; with the error_code overload, a missing
  // directory yields an empty list instead of throwing.
  std::vector<std::string> dir_entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  fs::path dir_;
};

// Only the first 16 digest bytes (32 hex digits) appear between "golden-" and ".img".
TEST(GoldenImageNaming, FileNameIsTheFirstHalfOfTheKeysSha256) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(golden_image_file_name("abc"), "golden-ba7816bf8f01cfea414140de5dae2223.img");
}

TEST(GoldenImageNaming, DirIsUnderHomeAndNeedsHome) {
  // ScopedHome points HOME at a temporary directory for this test; once HOME is unset, the lookup
  // must fail with a Snapshot error.
  ScopedHome home;
  auto dir = golden_image_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, home.path() / ".quorrel" / "golden");
  ::unsetenv("HOME");
  auto missing = golden_image_dir();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), MicrovmError::Kind::Snapshot);
}

// Runtime states whose lengths put the memory offset on either side of a page
// boundary, and one over many pages.
TEST_F(GoldenFileTest, RoundTripShowsStateAndMemory) {
  // A state of this length ends exactly at byte 4096 when header, key and state are laid end to
  // end, so the next case needs a second page before the memory.
  const std::uint64_t fits_first_page = kPage - kGoldenHeaderSize - kKey.size();
  const std::vector<std::pair<const char*, std::string>> states = {
      {"empty", ""},
      {"binary", kState},
      {"ends exactly at the first page", pattern(fits_first_page, 'x')},
      {"one byte into the second page", pattern(fits_first_page + 1, 'y')},
      {"many pages", pattern(300 * 1024 + 5, 'z')},
  };
  // One memfd serves every case; each persist writes to the same path, replacing the previous
  // image.
  auto memory = sealed_memfd(kMemorySize, sample_writes());
  for (const auto& [name, state] : states) {
    SCOPED_TRACE(name);
    auto path = persist_golden_image(dir_, kKey, state, memory.get(), kMemorySize);
    ASSERT_TRUE(path.has_value()) << path.error().to_string();
    EXPECT_EQ(*path, dir_ / golden_image_file_name(kKey));

    auto image = load_golden_image(dir_, kKey, kMemorySize);
    ASSERT_TRUE(image.has_value()) << image.error().text;
    EXPECT_EQ(image->runtime_state, state);
    EXPECT_EQ(image->memory_size, kMemorySize);
    EXPECT_EQ(image->memory_offset % kPage, 0u);
    // The memory must not overlap the header, key or state, and its offset must be page-aligned so
    // the file can be mapped there.
    EXPECT_GE(image->memory_offset, kGoldenHeaderSize + kKey.size() + state.size());
    for (const auto& w : sample_writes()) {
      EXPECT_EQ(read_at(image->fd.get(), image->memory_offset + w.offset, w.bytes.size()), w.bytes) << w.offset;
    }
    // 2 MiB was never written in the memfd, so this hole must read back as zeros.
    EXPECT_EQ(read_at(image->fd.get(), image->memory_offset + 2 * kMiB, kPage), std::string(kPage, '\0'));

    // The memory offset is page-aligned, so the whole memory maps straight from the image file;
    // the copy must equal the memfd byte for byte.
    void* mapped = ::mmap(nullptr, kMemorySize, PROT_READ | PROT_WRITE, MAP_PRIVATE, image->fd.get(),
                          static_cast<off_t>(image->memory_offset));
    ASSERT_NE(mapped, MAP_FAILED);
    void* original = ::mmap(nullptr, kMemorySize, PROT_READ, MAP_SHARED, memory.get(), 0);
    ASSERT_NE(original, MAP_FAILED);
    EXPECT_EQ(std::memcmp(mapped, original, kMemorySize), 0);
    // A private mapping: writing the clone leaves the file as it was.
    static_cast<char*>(mapped)[3 * kMiB] ^= 1;
    // sample_writes()[2] is the page at 3 MiB; its first byte in the file must be unchanged after
    // the private copy was altered.
    EXPECT_EQ(read_at(image->fd.get(), image->memory_offset + 3 * kMiB, 1), sample_writes()[2].bytes.substr(0, 1));
    ::munmap(mapped, kMemorySize);
    ::munmap(original, kMemorySize);
  }
}

TEST_F(GoldenFileTest, ZeroPagesAndHolesAreNotWritten) {
  // 64 MiB of memory with only two pages of non-zero data. The page at 10 MiB lies inside the zero
  // range and, being written later, overwrites part of it.
  constexpr std::uint64_t kSize = 64 * kMiB;
  // 16 MiB of explicit zeros are data in the memfd and must still become holes.
  auto memory = sealed_memfd(kSize, {{8 * kMiB, std::string(16 * kMiB, '\0')},
                                     {10 * kMiB, pattern(kPage, 'p')},
                                     {kSize - kPage, pattern(kPage, 'e')}});
  auto path = persist_golden_image(dir_, kKey, kState, memory.get(), kSize);
  ASSERT_TRUE(path.has_value()) << path.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The apparent size covers all of memory plus the header and digest, even though most of it is
  // holes.
  EXPECT_GT(static_cast<std::uint64_t>(st.st_size), kSize);
  // Header page, two memory pages and the digest, plus file-system slack.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 256 * 1024u) << st.st_blocks;
  auto image = load_golden_image(dir_, kKey, kSize);
  ASSERT_TRUE(image.has_value()) << image.error().text;
  EXPECT_EQ(read_at(image->fd.get(), image->memory_offset + 10 * kMiB, kPage), pattern(kPage, 'p'));
}

TEST_F(GoldenFileTest, DirectoriesAndFileArePrivate) {
  // With umask 0, the 0700 and 0600 modes checked below can only come from persist itself. The old
  // mask is restored before any assertion could return early.
  const mode_t old_umask = ::umask(0);
  const fs::path nested = root_ / "a" / "b" / "golden";
  auto memory = sealed_memfd(kMemorySize, sample_writes());
  auto path = persist_golden_image(nested, kKey, kState, memory.get(), kMemorySize);
  ::umask(old_umask);
  ASSERT_TRUE(path.has_value()) << path.error().to_string();
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(root_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(*path), 0600u);
}

TEST_F(GoldenFileTest, PersistReplacesAnExistingImage) {
  // Two persists under one key: the second must replace the first and leave no temporary file
  // beside it.
  persist_sample(kKey, "first");
  persist_sample(kKey, "second");
  auto image = load_golden_image(dir_, kKey, kMemorySize);
  ASSERT_TRUE(image.has_value()) << image.error().text;
  EXPECT_EQ(image->runtime_state, "second");
  EXPECT_EQ(dir_entries(), std::vector<std::string>{golden_image_file_name(kKey)});
}

TEST_F(GoldenFileTest, MissingImageIsToldApart) {
  auto image = load_golden_image(dir_, kKey, kMemorySize);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().reason, Reason::Missing);
  // The message names the file that was looked for.
  EXPECT_NE(image.error().text.find(golden_image_file_name(kKey)), std::string::npos) << image.error().text;
}

// --- Damaged images -------------------------------------------------------

void flip_byte(const fs::path& p, std::uint64_t offset, unsigned char mask = 0x01) {
  // XORs one byte in place, so applying the same mask twice restores it. An ASSERT here ends only
  // this helper, not the calling test.
  core::UniqueFd fd(::open(p.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  unsigned char b = 0;
  ASSERT_EQ(::pread(fd.get(), &b, 1, static_cast<off_t>(offset)), 1);
  b ^= mask;
  ASSERT_EQ(::pwrite(fd.get(), &b, 1, static_cast<off_t>(offset)), 1);
}

void store_u64(const fs::path& p, std::uint64_t offset, std::uint64_t value) {
  std::string bytes;
  // The value's 8 bytes are written least significant first, the order the header fields in the
  // damage table use.
  core::append_le<std::uint64_t>(bytes, value);
  core::UniqueFd fd(::open(p.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)), 8);
}

void resize(const fs::path& p, std::uint64_t size) { ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0); }

// One way to damage a fresh image, the Reason the loader must give and a piece of its text.
// load_key and load_memory_size let a case load with other arguments instead of, or besides,
// damaging the file.
struct Damage {
  const char* name;
  // Damages the image at `p`, laid out as `l`.
  std::function<void(const fs::path& p, const GoldenImageLayout& l)> apply;
  Reason reason;
  std::string says;  // a part of the error text
  std::string load_key = kKey;
  std::uint64_t load_memory_size = kMemorySize;
};

const GoldenImageLayout& sample_layout() {
  // Computed once from the sample's key, state and memory sizes; the dereference assumes
  // golden_image_layout accepts them.
  static const GoldenImageLayout layout = *golden_image_layout(kKey.size(), kState.size(), kMemorySize);
  return layout;
}

// As the expected messages show, header fields are little-endian: the version at 8, key length at
// 12, state length at 16, memory size at 24 and memory offset at 32. Flipping 0x10 in byte 33
// subtracts 4096, turning offset 4096 into 0. Flipping 0x10 in byte 14 adds 0x10 << 16 = 1048576
// to the key length of 32.
std::vector<Damage> damages() {
  // No-op damage, for cases that differ only in the key or memory size they load with.
  const auto none = [](const fs::path&, const GoldenImageLayout&) {};
  return {
      {"empty", [](auto& p, auto&) { resize(p, 0); }, Reason::Malformed, "file of 0 bytes is shorter than the header"},
      {"truncated inside the header", [](auto& p, auto&) { resize(p, 20); }, Reason::Malformed,
       "file of 20 bytes is shorter than the header"},
      {"truncated inside the memory", [](auto& p, auto& l) { resize(p, l.memory_offset + kPage); }, Reason::Malformed,
       "file has 8192 bytes, its header implies"},
      {"truncated by one byte", [](auto& p, auto& l) { resize(p, l.file_size - 1); }, Reason::Malformed,
       "its header implies"},
      {"extended by one byte", [](auto& p, auto& l) { resize(p, l.file_size + 1); }, Reason::Malformed,
       "its header implies"},
      {"extended by a page", [](auto& p, auto& l) { resize(p, l.file_size + kPage); }, Reason::Malformed,
       "its header implies"},
      {"bad magic", [](auto& p, auto&) { flip_byte(p, 0); }, Reason::Malformed, ": bad magic number"},
      {"other format version", [](auto& p, auto&) { flip_byte(p, 8); }, Reason::Malformed,
       ": format version 0, expected 1"},
      {"key length off by one", [](auto& p, auto&) { flip_byte(p, 12); }, Reason::OtherImage, "is for another key"},
      {"key length over its cap", [](auto& p, auto&) { flip_byte(p, 14, 0x10); }, Reason::Malformed,
       "header lengths out of range: key 1048608,"},
      {"state length off by one", [](auto& p, auto&) { flip_byte(p, 16); }, Reason::Corrupt, "digest mismatch"},
      {"state length over its cap", [](auto& p, auto&) { store_u64(p, 16, kMaxGoldenStateBytes + 1); },
       Reason::Malformed, "runtime state 67108865,"},
      {"state length huge", [](auto& p, auto&) { flip_byte(p, 23, 0x80); }, Reason::Malformed,
       "header lengths out of range"},
      {"memory size off by one", [](auto& p, auto&) { flip_byte(p, 24); }, Reason::Malformed, "its header implies"},
      {"memory size and file grown by a page",
       [](auto& p, auto& l) {
         // Raises the memory size by a page, from 4194304 to 4198400, and grows the file to match,
         // so the length check passes and only the size mismatch is reported.
         store_u64(p, 24, l.memory_size + kPage);
         resize(p, l.file_size + kPage);
       },
       Reason::OtherImage, "holds 4198400 bytes of memory, expected 4194304"},
      {"memory offset moved by a page", [](auto& p, auto&) { flip_byte(p, 33, 0x10); }, Reason::Malformed,
       "memory offset 0, expected 4096"},
      {"memory offset off by one", [](auto& p, auto&) { flip_byte(p, 32); }, Reason::Malformed,
       "memory offset 4097, expected 4096"},
      {"key byte", [](auto& p, auto& l) { flip_byte(p, l.key_offset + 3); }, Reason::OtherImage, "is for another key"},
      {"first state byte", [](auto& p, auto& l) { flip_byte(p, l.state_offset); }, Reason::Corrupt, "digest mismatch"},
      {"last state byte", [](auto& p, auto& l) { flip_byte(p, l.state_end - 1); }, Reason::Corrupt, "digest mismatch"},
      {"padding byte", [](auto& p, auto& l) { flip_byte(p, l.state_end); }, Reason::Corrupt, "digest mismatch"},
      {"first memory byte", [](auto& p, auto& l) { flip_byte(p, l.memory_offset); }, Reason::Corrupt,
       "digest mismatch"},
      {"byte in a hole", [](auto& p, auto& l) { flip_byte(p, l.memory_offset + 2 * kMiB + 7); }, Reason::Corrupt,
       "digest mismatch"},
      {"byte in the zero page", [](auto& p, auto& l) { flip_byte(p, l.memory_offset + kMiB + 100, 0x80); },
       Reason::Corrupt, "digest mismatch"},
      {"byte of the page after holes", [](auto& p, auto& l) { flip_byte(p, l.memory_offset + 3 * kMiB + 9); },
       Reason::Corrupt, "digest mismatch"},
      {"last memory byte", [](auto& p, auto& l) { flip_byte(p, l.digest_offset - 1); }, Reason::Corrupt,
       "digest mismatch"},
      {"first digest byte", [](auto& p, auto& l) { flip_byte(p, l.digest_offset); }, Reason::Corrupt,
       "digest mismatch"},
      {"last digest byte", [](auto& p, auto& l) { flip_byte(p, l.file_size - 1, 0x80); }, Reason::Corrupt,
       "digest mismatch"},
      {"loaded for another memory size", none, Reason::OtherImage, "holds 4194304 bytes of memory, expected 4198400",
       kKey, kMemorySize + kPage},
      {"loaded for another key", none, Reason::Missing, "no such file", "another key"},
      {"under the name of another key",
       [](auto& p, auto&) { fs::rename(p, p.parent_path() / golden_image_file_name("another key")); },
       Reason::OtherImage, "is for another key", "another key"},
  };
}

TEST_F(GoldenFileTest, DamagedImagesAreRefused) {
  // The "padding byte" case flips the byte at state_end, which is padding only if the state ends
  // before the memory starts.
  ASSERT_LT(sample_layout().state_end, sample_layout().memory_offset) << "the sample needs padding";
  for (const auto& damage : damages()) {
    SCOPED_TRACE(damage.name);
    // Each case gets a fresh image, confirmed loadable first, so the refusal comes from the damage
    // alone.
    const fs::path path = persist_sample();
    ASSERT_TRUE(load_golden_image(dir_, kKey, kMemorySize).has_value());
    damage.apply(path, sample_layout());
    auto image = load_golden_image(dir_, damage.load_key, damage.load_memory_size);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().reason, damage.reason) << image.error().text;
    EXPECT_NE(image.error().text.find(damage.says), std::string::npos) << image.error().text;
    // Removing the directory keeps a renamed or extra file from reaching the next case.
    fs::remove_all(dir_);
  }
}

// One way to replace the persisted image with something the loader must refuse as Untrusted;
// needs_root marks a change that only root can make.
struct Substitute {
  const char* name;
  // Replaces the image at `p`; `good` is a valid copy outside the directory.
  std::function<void(const fs::path& p, const fs::path& good)> apply;
  std::string says;  // a part of the error text
  bool needs_root = false;
};

TEST_F(GoldenFileTest, FilesThatAreNotPrivateRegularFilesAreRefused) {
  const std::vector<Substitute> substitutes = {
      {"symbolic link to a valid image",
       [](auto& p, auto& good) {
         fs::remove(p);
         // The link points at a valid copy, so only its being a link can cause the refusal.
         fs::create_symlink(good, p);
       },
       "is a symbolic link"},
      {"symbolic link to /dev/zero",
       [](auto& p, auto&) {
         fs::remove(p);
         fs::create_symlink("/dev/zero", p);
       },
       "is a symbolic link"},
      {"hard link", [](auto& p, auto&) { fs::create_hard_link(p, p.parent_path() / "second-name"); },
       "has 2 links, expected 1"},
      {"FIFO",
       [](auto& p, auto&) {
         fs::remove(p);
         // Opening a FIFO for reading with a plain blocking open waits for a writer, so this case
         // also checks that loading does not block.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "is not a regular file"},
      {"directory",
       [](auto& p, auto&) {
         fs::remove(p);
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
       },
       "is not a regular file"},
      {"group-readable", [](auto& p, auto&) { ::chmod(p.c_str(), 0640); }, "has mode 0640"},
      {"group-writable", [](auto& p, auto&) { ::chmod(p.c_str(), 0620); }, "has mode 0620"},
      {"other-readable", [](auto& p, auto&) { ::chmod(p.c_str(), 0604); }, "has mode 0604"},
      {"other-writable", [](auto& p, auto&) { ::chmod(p.c_str(), 0602); }, "has mode 0602"},
      {"owned by another user", [](auto& p, auto&) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); },
       "is owned by uid 65534", true},
  };
  for (const auto& substitute : substitutes) {
    SCOPED_TRACE(substitute.name);
    // Changing a file's owner to another uid needs privileges, so that case is skipped unless
    // running as root.
    if (substitute.needs_root && ::geteuid() != 0) continue;
    const fs::path path = persist_sample();
    const fs::path good = root_ / "good-copy.img";
    // The copy lies outside dir_, so it survives the removal after each case; overwrite_existing
    // lets each case refresh it.
    fs::copy_file(path, good, fs::copy_options::overwrite_existing);
    substitute.apply(path, good);
    auto image = load_golden_image(dir_, kKey, kMemorySize);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().reason, Reason::Untrusted) << image.error().text;
    EXPECT_NE(image.error().text.find(substitute.says), std::string::npos) << image.error().text;
    fs::remove_all(dir_);
  }
}

// --- Writers ----------------------------------------------------------------

// Runs write('A') and write('B') at the same time; true when both returned true.
using WriterLauncher = std::function<bool(const std::function<bool(char who)>& write)>;

// Both children wait on a pipe until the parent has forked them both, so their writes start
// together.
bool in_two_processes(const std::function<bool(char who)>& write) {
  int start[2];
  if (::pipe(start) != 0) return false;
  std::vector<pid_t> children;
  for (char who : {'A', 'B'}) {
    const pid_t pid = ::fork();
    // _exit in the child skips atexit handlers and stdio flushing inherited from the test process.
    if (pid == 0) {
      ::close(start[1]);
      char go = 0;
      // Each child first closes its copy of the write end; otherwise the pipe could never reach
      // EOF. Reading a byte instead of EOF is unexpected and exits with status 3.
      if (::read(start[0], &go, 1) != 0) ::_exit(3);  // EOF: the parent has started both
      ::_exit(write(who) ? 0 : 1);
    }
    // A failed fork returns a negative pid and is not recorded; the size check below turns it into
    // failure.
    if (pid > 0) children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  bool ok = children.size() == 2;
  for (pid_t pid : children) {
    int status = 0;
    // ok comes last in the && chain, so every child is still reaped after an earlier one failed.
    ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

bool in_two_threads(const std::function<bool(char who)>& write) {
  std::atomic<bool> ok_a{false};
  std::atomic<bool> ok_b{false};
  std::thread a([&] { ok_a = write('A'); });
  std::thread b([&] { ok_b = write('B'); });
  a.join();
  b.join();
  return ok_a && ok_b;
}

TEST_F(GoldenFileTest, RacingWritersLeaveOneCompleteImage) {
  // Each writer's memory holds a 64 KiB pattern at every 512 KiB, 64 pieces in all, seeded with
  // its own letter so the winner's image can be identified.
  constexpr std::uint64_t kSize = 32 * kMiB;
  const auto state_of = [](char who) { return std::string(200 * 1024, who); };
  const auto memory_of = [](char who) {
    std::vector<Write> writes;
    for (std::uint64_t off = 0; off < kSize; off += kMiB / 2) writes.push_back({off, pattern(64 * 1024, who)});
    return writes;
  };
  const std::vector<std::pair<const char*, WriterLauncher>> launchers = {
      {"two processes", in_two_processes},
      {"two threads of one process", in_two_threads},
  };
  // Both memfds are built once and reused by every round of both launchers.
  core::UniqueFd memory_a = sealed_memfd(kSize, memory_of('A'));
  core::UniqueFd memory_b = sealed_memfd(kSize, memory_of('B'));
  for (const auto& [name, launch] : launchers) {
    // Several rounds per launcher give the race more than one chance to interleave.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(name) + ", round " + std::to_string(round));
      const bool written = launch([&](char who) {
        // Each writer has its own descriptor: the walk over holes moves the file offset.
        const int shared = who == 'A' ? memory_a.get() : memory_b.get();
        // Opening /proc/self/fd/N creates a new open file description with its own offset, which
        // an inherited or duplicated descriptor would share.
        core::UniqueFd own(::open(("/proc/self/fd/" + std::to_string(shared)).c_str(), O_RDONLY | O_CLOEXEC));
        return own.valid() && persist_golden_image(dir_, kKey, state_of(who), own.get(), kSize).has_value();
      });
      EXPECT_TRUE(written);
      auto image = load_golden_image(dir_, kKey, kSize);
      ASSERT_TRUE(image.has_value()) << image.error().text;
      // The first byte of the state names the winning writer; an empty state yields '?', which
      // fails the next assertion.
      const char who = image->runtime_state.empty() ? '?' : image->runtime_state[0];
      ASSERT_TRUE(who == 'A' || who == 'B');
      EXPECT_EQ(image->runtime_state, state_of(who));
      // Every memory piece must come from that same writer, so an image mixed from both writers
      // fails here.
      for (const auto& w : memory_of(who)) {
        ASSERT_EQ(read_at(image->fd.get(), image->memory_offset + w.offset, w.bytes.size()), w.bytes) << w.offset;
      }
      // Exactly one file remains: no loser's temporary is left behind.
      EXPECT_EQ(dir_entries(), std::vector<std::string>{golden_image_file_name(kKey)});
      fs::remove_all(dir_);
    }
  }
}

// A way to make persist_golden_image fail after an old image exists. The function may open a
// descriptor into holder, which keeps it open until the persist has run.
struct FailedPersist {
  const char* name;
  // The memory descriptor to persist from (kept open by `holder`), or the
  // directory to persist into.
  std::function<int(core::UniqueFd& holder, const fs::path& file_in_root)> memory_fd;
  bool dir_under_a_file = false;
};

TEST_F(GoldenFileTest, FailedPersistLeavesNoTemporaryAndKeepsTheOldImage) {
  const std::vector<FailedPersist> failures = {
      {"memory readable by nobody: fails after the temporary is written",
       [](core::UniqueFd& holder, const fs::path& file) {
         // Opened write-only, so reading through this descriptor fails even though the file has
         // the full size.
         holder.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         EXPECT_EQ(::pwrite(holder.get(), "data", 4, 0), 4);
         EXPECT_EQ(::ftruncate(holder.get(), static_cast<off_t>(kMemorySize)), 0);
         return holder.get();
       }},
      {"memory shorter than its size",
       [](core::UniqueFd& holder, const fs::path&) {
         // The memfd holds only half the stated size, so reads past 2 MiB reach its end.
         holder = sealed_memfd(kMemorySize / 2, {{0, "x"}});
         return holder.get();
       }},
      {"invalid descriptor", [](core::UniqueFd&, const fs::path&) { return -1; }},
      {"directory below a regular file",
       [](core::UniqueFd& holder, const fs::path&) {
         // The memory is valid here, so the failure has to come from the directory path.
         holder = sealed_memfd(kMemorySize, sample_writes());
         return holder.get();
       },
       true},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    persist_sample(kKey, "old state");
    core::UniqueFd holder;
    // root_/memory-file lies outside dir_, so dir_entries sees only the image.
    const int fd = failure.memory_fd(holder, root_ / "memory-file");
    fs::path dir = dir_;
    if (failure.dir_under_a_file) {
      // A regular file named "plain" makes plain/golden impossible to create as a directory.
      testing_support::write_file(root_ / "plain", "x");
      dir = root_ / "plain" / "golden";
    }
    auto path = persist_golden_image(dir, kKey, "new state", fd, kMemorySize);
    EXPECT_FALSE(path.has_value());
    // Only the old image remains, with no temporary left behind, whichever step failed.
    EXPECT_EQ(dir_entries(), std::vector<std::string>{golden_image_file_name(kKey)});
    auto image = load_golden_image(dir_, kKey, kMemorySize);
    ASSERT_TRUE(image.has_value()) << image.error().text;
    EXPECT_EQ(image->runtime_state, "old state");
    fs::remove_all(dir_);
  }
}

TEST_F(GoldenFileTest, OversizedStateIsRefusedBeforeWriting) {
  auto memory = sealed_memfd(kMemorySize, sample_writes());
  // One byte over the state cap.
  const std::string state(kMaxGoldenStateBytes + 1, 's');
  auto path = persist_golden_image(dir_, kKey, state, memory.get(), kMemorySize);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().kind(), MicrovmError::Kind::InvalidConfig);
  // The directory still does not exist, so the size check comes before any directory is created.
  EXPECT_FALSE(fs::exists(dir_));
}

// --- Clean-up -----------------------------------------------------------------

TEST_F(GoldenFileTest, RemoveStaleKeepsUsableImagesAndLiveTemporaries) {
  persist_sample(kKey);
  persist_sample("an older key");
  persist_sample("another key still in use");
  // A file with an image's name but only five bytes, too short to hold a header.
  testing_support::write_file(dir_ / golden_image_file_name("torn"), "QGOLD");
  const std::string keep = golden_image_file_name(kKey);
  // Temporaries carry their image's name plus ".tmp-" and two further parts; this one keeps its
  // fresh modification time.
  const std::string fresh_temporary = keep + ".tmp-1f-0";
  const std::string old_temporary = golden_image_file_name("an older key") + ".tmp-2a-3";
  // An old temporary of the key that is kept is still removed, so age alone decides for
  // temporaries.
  const std::string old_temporary_of_key = keep + ".tmp-2b-4";
  for (const auto& name : {fresh_temporary, old_temporary, old_temporary_of_key, std::string("notes.txt"),
                           std::string("golden-not-an-image.txt")}) {
    testing_support::write_file(dir_ / name, "partial");
  }
  // A directory with an image-like name must survive the clean-up.
  fs::create_directory(dir_ / "golden-subdir.img");
  // utimensat takes the access time, then the modification time. UTIME_OMIT leaves the access time
  // alone, and the modification time is set 60 seconds beyond the staleness limit.
  const timespec old_times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - kStaleGoldenTemporarySeconds - 60, 0}};
  for (const auto& name : {old_temporary, old_temporary_of_key}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), old_times, 0), 0);
  }

  // The predicate tells whether a key is still in use; only "an older key" is reported unused.
  remove_stale_golden_images(dir_, [](std::string_view key) { return key != "an older key"; });

  // Survivors: the fresh temporary, names that are not images, the directory and the images of
  // keys in use. The unused image, the torn file and both old temporaries are gone.
  std::vector<std::string> expected = {fresh_temporary, "golden-not-an-image.txt", "golden-subdir.img", keep,
                                       golden_image_file_name("another key still in use"), "notes.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir_entries(), expected);
  EXPECT_TRUE(load_golden_image(dir_, kKey, kMemorySize).has_value());
}

}  // namespace
}  // namespace quorrel::vm
