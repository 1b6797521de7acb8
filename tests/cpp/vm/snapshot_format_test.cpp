// Snapshot containers without KVM: the byte format, "state.json", digests,
// snapshot directories and the file snapshot's conversions.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/base64.h"
#include "snapshot_test_support.h"
#include "core/little_endian.h"
#include "vm/snapshot/memory_digest.h"
#include "vm/snapshot/microvm_snapshot.h"
#include "vm/snapshot/snapshot_bytes.h"
#include "vm/snapshot/snapshot_dir.h"
#include "vm/snapshot/snapshot_file.h"
#include "vm/snapshot/snapshot_state_file.h"

namespace quorrel::vm {
namespace {

using testing_support::mode_of;
using testing_support::read_file;
using testing_support::ScopedHome;
using testing_support::write_file;

// Returns "<no error>" for a success, so EXPECT_EQ against an expected message fails with readable
// output and never calls error() on a value.
std::string error_of(const auto& r) { return r ? "<no error>" : r.error().to_string(); }

// A configuration that differs from the defaults in every field.
core::SandboxConfig custom_sandbox_config() {
  core::SandboxConfig c;
  // The non-ASCII path here and the non-ASCII domain below check that UTF-8 text survives both the
  // byte format and state.json.
  c.fs_readonly = {"/usr", "/opt/ü"};
  c.fs_readwrite = {};
  c.deny_network = false;
  c.memory_limit_mb = std::nullopt;
  c.cpu_quota_us = 50000;
  // cpu_period_us and timeout_secs are moved off their defaults so that round-trip tests can show
  // the byte format does not carry them: its decoder gives back the defaults.
  c.cpu_period_us = 5000;
  c.timeout_secs = std::nullopt;
  c.seccomp_profile = core::SeccompProfile::NetworkWithFork;
  c.allow_fork = true;
  c.allowed_http_domains = {"example.com", "例子.测试"};
  return c;
}

// Sets five fields and leaves image_path and image_sha256 unset; WrittenPrettyWithKeysInOrder
// expects exactly these five keys under "microvm_config".
MicrovmConfig custom_microvm_config() {
  MicrovmConfig c;
  c.vcpu_count = 2;
  c.memory_mb = 64;
  c.cpu_quota_us = 7;
  c.kernel_path = "/assets/vmlinux";
  c.rootfs_path = "/assets/rootfs.cpio.gz";
  return c;
}

// A byte snapshot of empty lists and absent options, so that field offsets
// are fixed: fs_readonly count at 10, fs_readwrite at 14, deny_network at
// 18, the two option tags at 19 and 20, seccomp at 21, allow_fork at 22,
// domain count at 23, vcpu_count at 27, memory_mb at 28, quota tag at 32,
// kernel_path length at 33.
MicrovmSnapshot plain_snapshot() {
  MicrovmSnapshot s;
  s.sandbox_config.fs_readonly = {};
  s.sandbox_config.fs_readwrite = {};
  // With memory_limit_mb absent, its option tag at 19 has no 8-byte payload, so every later offset
  // listed above stays where it is.
  s.sandbox_config.memory_limit_mb = std::nullopt;
  // One-byte paths give fixed positions: kernel length at 33, 'k' at 41, rootfs length at 42, 'r'
  // at 50, the two image fields at 51, and the memory length at 67.
  s.microvm_config.kernel_path = "k";
  s.microvm_config.rootfs_path = "r";
  // Six bytes of memory and five of vCPU state; malformed-input cases use these sizes, for example
  // a memory length of 7 or cutting 8 + 5 bytes off the end.
  s.memory = "MEMORY";
  s.vcpu_state = "STATE";
  return s;
}

// The reference encoding that ReaderRefusesMalformedInput copies and patches.
std::string plain_bytes() { return *plain_snapshot().encode(); }

TEST(SnapshotBytes, RoundTripKeepsEverythingButPeriodAndTimeout) {
  MicrovmSnapshot s{custom_sandbox_config(), custom_microvm_config(), std::string(4096, '\x5a'), "KVMSNAP3..."};
  auto bytes = s.encode();
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  // Eight magic bytes, then the low byte of a little-endian version, here 3.
  EXPECT_TRUE(bytes->starts_with("QRRLVM01\x03"));
  auto back = MicrovmSnapshot::from_bytes(*bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  // The byte format holds no period or timeout, so the decoder fills both from a default-built
  // SandboxConfig.
  core::SandboxConfig expected = s.sandbox_config;
  expected.cpu_period_us = core::SandboxConfig{}.cpu_period_us;
  expected.timeout_secs = core::SandboxConfig{}.timeout_secs;
  EXPECT_EQ(back->sandbox_config, expected);
  EXPECT_EQ(back->microvm_config, s.microvm_config);
  EXPECT_EQ(back->memory, s.memory);
  EXPECT_EQ(back->vcpu_state, s.vcpu_state);
  // Re-encoding the decoded snapshot must give the same bytes back.
  EXPECT_EQ(back->encode(), bytes) << "the format has one encoding per snapshot";
}

TEST(SnapshotBytes, GuestImageFieldsRoundTripAndVersion2StillDecodes) {
  MicrovmSnapshot s = plain_snapshot();
  s.microvm_config.image_path = "/assets/rootfs.erofs";
  s.microvm_config.image_sha256 = std::string(64, 'c');
  auto back = MicrovmSnapshot::from_bytes(*s.encode());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->microvm_config, s.microvm_config);

  // Version 2: the same bytes without the two image fields.
  const std::string v3 = plain_bytes();
  // 33 + 8 + 1 + 8 + 1 = 51: past the kernel length and 'k' and the rootfs length and 'r'.
  const std::size_t image_fields_at = 33 + 8 + 1 + 8 + 1;
  // Drops 16 bytes, the two zero u64 length prefixes of the empty image fields, then sets the
  // version to 2.
  std::string v2 = v3.substr(0, image_fields_at) + v3.substr(image_fields_at + 16);
  v2[8] = '\x02';
  auto old = MicrovmSnapshot::from_bytes(v2);
  ASSERT_TRUE(old) << old.error().to_string();
  // A version-2 decode leaves both image fields at their defaults, which is what plain_snapshot
  // has.
  EXPECT_EQ(old->microvm_config, plain_snapshot().microvm_config);
  EXPECT_EQ(old->memory, "MEMORY");
  EXPECT_EQ(old->vcpu_state, "STATE");
}

TEST(SnapshotBytes, PathsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
  MicrovmSnapshot s = plain_snapshot();
  // A lone 0xff inside the path, and below a lead byte 0xc3 with no continuation byte.
  s.sandbox_config.fs_readonly = {std::string("/tmp/a\xff" "b")};
  s.microvm_config.kernel_path = std::string("/k\xc3");
  auto back = MicrovmSnapshot::from_bytes(*s.encode());
  ASSERT_TRUE(back) << back.error().to_string();
  // Encoding replaces each invalid sequence with U+FFFD (EF BF BD), so decoding succeeds and
  // returns the replaced text rather than the original bytes.
  EXPECT_EQ(back->sandbox_config.fs_readonly.at(0), "/tmp/a\xef\xbf\xbd" "b");
  EXPECT_EQ(back->microvm_config.kernel_path, "/k\xef\xbf\xbd");
}

TEST(SnapshotBytes, ReaderRefusesMalformedInput) {
  const std::string good = plain_bytes();
  // Overwrites bytes in place, so the length of the input stays the same.
  auto patched = [&](std::size_t at, std::string bytes) {
    std::string b = good;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  auto le64 = [](std::uint64_t v) {
    std::string s;
    core::append_le<std::uint64_t>(s, v);
    return s;
  };
  auto le32 = [](std::uint32_t v) {
    std::string s;
    core::append_le<std::uint32_t>(s, v);
    return s;
  };
  // One path "/x\xff": count 1, length 3, bytes.
  auto with_readonly = [&](std::string item) {
    // Swaps the zero fs_readonly count at 10 for a count of 1 and inserts one item, its u64 length
    // followed by its bytes; the rest of the snapshot follows unchanged from 14.
    return good.substr(0, 10) + le32(1) + le64(item.size()) + item + good.substr(14);
  };
  auto with_domain = [&](std::string item) {
    // The same for allowed_http_domains, whose count is at 23.
    return good.substr(0, 23) + le32(1) + le64(item.size()) + item + good.substr(27);
  };
  // After kernel_path "k", rootfs_path "r" and the two empty image fields.
  const std::size_t memory_len_at = 33 + 8 + 1 + 8 + 1 + 8 + 8;
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  // Each error is given without the "invalid snapshot format: " prefix, which the loop adds.
  // "version 258" is bytes 02 01 read little-endian as 0x0102. "image digest not UTF-8" sets the
  // image_sha256 length to 1 and inserts 0xff before the memory length. "memory length overflows"
  // uses an all-ones length, so offset plus length wraps and is reported as overflow, while 2^63
  // is merely past the data.
  const Case cases[] = {
      {"empty", "", "snapshot data ended early while reading fixed-length field"},
      {"5 bytes", "QRRLV", "snapshot data ended early while reading fixed-length field"},
      {"wrong magic", "QRRLVM02", "snapshot magic mismatch"},
      {"magic only", "QRRLVM01\x02", "snapshot data ended early while reading fixed-length field"},
      {"version 1", patched(8, std::string("\x01\x00", 2)), "unsupported snapshot version: 1"},
      {"version 258", patched(8, "\x02\x01"), "unsupported snapshot version: 258"},
      {"version 4", patched(8, std::string("\x04\x00", 2)), "unsupported snapshot version: 4"},
      {"image digest not UTF-8", patched(memory_len_at - 8, le64(1)).insert(memory_len_at, "\xff"),
       "failed to decode UTF-8 string: invalid utf-8 sequence of 1 bytes from index 0"},
      {"deny_network 2", patched(18, "\x02"), "invalid boolean encoding: 2"},
      {"allow_fork 255", patched(22, "\xff"), "invalid boolean encoding: 255"},
      {"option tag 2", patched(19, "\x02"), "invalid Option<u64> encoding: 2"},
      {"microVM option tag 3", patched(32, "\x03"), "invalid Option<u64> encoding: 3"},
      {"seccomp 4", patched(21, "\x04"), "invalid seccomp profile encoding: 4"},
      {"path not UTF-8", with_readonly("/x\xff"), "path is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"domain not UTF-8", with_domain("a\xe4\xb8"), "failed to decode UTF-8 string: incomplete utf-8 byte sequence from index 1"},
      {"kernel path not UTF-8", patched(33 + 8, "\xc0"), "path is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"path count beyond the data", good.substr(0, 10) + le32(0xFFFFFFFF) + good.substr(14),
       "snapshot data ended early while reading byte block"},
      {"path count and nothing else", good.substr(0, 10) + le32(0xFFFFFFFF),
       "snapshot data ended early while reading fixed-length field"},
      {"memory length 2^63", patched(memory_len_at, le64(std::uint64_t{1} << 63)),
       "snapshot data ended early while reading byte block"},
      {"memory length one too many", patched(memory_len_at, le64(7)), "snapshot data ended early while reading byte block"},
      {"memory length overflows", patched(memory_len_at, le64(~std::uint64_t{0})), "snapshot offset overflow"},
      {"state cut short", good.substr(0, good.size() - 1), "snapshot data ended early while reading byte block"},
      {"no state", good.substr(0, good.size() - 8 - 5), "snapshot data ended early while reading fixed-length field"},
      {"one byte appended", good + std::string(1, '\0'), "unrecognized data at end of snapshot"},
  };
  // The unpatched bytes must decode, so each case fails only because of its own patch.
  ASSERT_TRUE(decode_snapshot_bytes(good)) << "the unpatched input is valid";
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(MicrovmSnapshot::from_bytes(c.input)), "invalid snapshot format: " + c.error) << c.name;
  }
}

TEST(SnapshotBytes, FieldCodecs) {
  // Values 0 to 3 map to profiles and back unchanged; 9 is refused.
  for (std::uint8_t v = 0; v < 4; ++v) EXPECT_EQ(static_cast<std::uint8_t>(*u8_to_seccomp(v)), v);
  EXPECT_EQ(error_of(u8_to_seccomp(9)), "invalid snapshot format: invalid seccomp profile encoding: 9");

  std::string out;
  ASSERT_TRUE(encode_paths({"/a", "/bc"}, out));
  // A u32 count of 2, then each path as a u64 length plus bytes: 4 + (8 + 2) + (8 + 3) = 25 bytes.
  EXPECT_EQ(out, std::string("\x02\0\0\0" "\x02\0\0\0\0\0\0\0/a" "\x03\0\0\0\0\0\0\0/bc", 4 + 10 + 11));
  SnapshotCursor c(out);
  auto paths = decode_paths(c);
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::vector<std::filesystem::path>{"/a", "/bc"}));
  // Decoding consumes exactly the bytes written and nothing past them.
  EXPECT_TRUE(c.at_end());
}

TEST(StateFile, WrittenPrettyWithKeysInOrder) {
  SnapshotStateFile f;
  f.sandbox_config.fs_readonly = {"/usr"};
  f.sandbox_config.fs_readwrite = {};
  f.microvm_config = custom_microvm_config();
  f.vcpu_state_base64 = core::base64_encode("blob");
  f.memory_hash = std::string(64, 'a');
  auto json = f.to_json();
  ASSERT_TRUE(json) << json.error();
  // Two-space indentation with keys in a fixed order; sandbox fields left unset appear with their
  // default values, and cpu_quota_us appears as null.
  EXPECT_EQ(*json, R"({
  "version": 1,
  "sandbox_config": {
    "fs_readonly": [
      "/usr"
    ],
    "fs_readwrite": [],
    "deny_network": true,
    "memory_limit_mb": 512,
    "cpu_quota_us": null,
    "cpu_period_us": 100000,
    "timeout_secs": 30,
    "seccomp_profile": "Essential",
    "allow_fork": false,
    "allowed_http_domains": []
  },
  "microvm_config": {
    "vcpu_count": 2,
    "memory_mb": 64,
    "cpu_quota_us": 7,
    "kernel_path": "/assets/vmlinux",
    "rootfs_path": "/assets/rootfs.cpio.gz"
  },
  "vcpu_state_base64": "YmxvYg==",
  "memory_hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
})");
  f.memory_hash.reset();
  // An absent digest omits the key rather than writing null.
  EXPECT_EQ(f.to_json()->find("memory_hash"), std::string::npos) << "no digest, no key";

  // Unlike the byte format, which substitutes U+FFFD, the JSON writer refuses a path that is not
  // valid UTF-8.
  f.sandbox_config.fs_readonly = {std::string("/\xff")};
  EXPECT_EQ(f.to_json().error(), "path contains invalid UTF-8 characters");
}

TEST(StateFile, ReaderAcceptsObjectAndArrayForms) {
  SnapshotStateFile f;
  f.sandbox_config = custom_sandbox_config();
  f.microvm_config = custom_microvm_config();
  f.vcpu_state_base64 = "AAEC";
  f.memory_hash = "ABCDEF";
  const std::string sc = *f.sandbox_config.to_json(), mc = *f.microvm_config.to_json();
  struct Case {
    std::string text;
    std::optional<std::string> hash;
  };
  // Accepted forms: the writer's own output; an object with keys in any order, an unknown key and
  // a null memory_hash; an object with no memory_hash; a five-element array, with a digest or with
  // null; and an array whose nested object repeats an unknown key, which is tolerated.
  const Case cases[] = {
      {*f.to_json(), "ABCDEF"},
      {R"({"memory_hash":null,"extra":[1,{"x":2}],"vcpu_state_base64":"AAEC","microvm_config":)" + mc +
           R"(,"sandbox_config":)" + sc + R"(,"version":1})",
       std::nullopt},
      {R"({"version":1,"sandbox_config":)" + sc + R"(,"microvm_config":)" + mc + R"(,"vcpu_state_base64":"AAEC"})",
       std::nullopt},
      {"[1," + sc + "," + mc + R"(,"AAEC","ABCDEF"])", "ABCDEF"},
      {"[1," + sc + "," + mc + R"(,"AAEC",null])", std::nullopt},
      {"[1," + sc + R"(,{"extra":1,"extra":2,)" + mc.substr(1) + R"(,"AAEC",null])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto back = SnapshotStateFile::from_json(c.text);
    ASSERT_TRUE(back) << back.error() << "\n" << c.text;
    EXPECT_EQ(back->version, 1);
    EXPECT_EQ(back->sandbox_config, f.sandbox_config);
    EXPECT_EQ(back->microvm_config, f.microvm_config);
    EXPECT_EQ(back->vcpu_state_base64, "AAEC");
    EXPECT_EQ(back->memory_hash, c.hash) << c.text;
  }
  // Refused: a missing field, a repeated known field, a four-element array, a version above 65535,
  // a repeated known field inside a nested record, and deep nesting. The reported column is the
  // bracket that opens level 65, counting the outer braces. In the first, '{"extra":' takes
  // columns 1 to 9, so the bracket at column c is level c - 8 and level 65 is at column 73. In the
  // second, the brackets start at column 46 at level 3, which puts level 65 at column 108.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"version":1,"sandbox_config":)" + sc + R"(,"microvm_config":)" + mc + "}", "missing field `vcpu_state_base64`"},
      {R"({"version":1,"version":1,"sandbox_config":)" + sc + R"(,"microvm_config":)" + mc + R"(,"vcpu_state_base64":""})",
       "duplicate field `version`"},
      {"[1," + sc + "," + mc + R"(,"AAEC"])", "invalid length 4, expected struct SnapshotStateFile with 5 elements"},
      {R"({"version":70000})", "invalid value: integer `70000`, expected u16"},
      // A field repeated inside a nested record, in either form of the file.
      {R"({"version":1,"sandbox_config":{"allow_fork":true,)" + sc.substr(1) + R"(,"microvm_config":)" + mc +
           R"(,"vcpu_state_base64":""})",
       "duplicate field `allow_fork`"},
      {R"([1,{"allow_fork":true,)" + sc.substr(1) + "," + mc + R"(,"",null])", "duplicate field `allow_fork`"},
      {R"({"version":1,"sandbox_config":)" + sc + R"(,"microvm_config":{"memory_mb":64,)" + mc.substr(1) +
           R"(,"vcpu_state_base64":""})",
       "duplicate field `memory_mb`"},
      {R"({"extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "nesting deeper than 64 levels at line 1, column 73"},
      {R"({"version":1,"sandbox_config":{"fs_readonly":)" + std::string(1000000, '['),
       "nesting deeper than 64 levels at line 1, column 108"},
  };
  for (const auto& [text, error] : bad) {
    auto r = SnapshotStateFile::from_json(text);
    ASSERT_FALSE(r) << text.substr(0, 200);
    EXPECT_EQ(r.error(), error);
  }
}

class SnapshotFiles : public testing::Test {
 protected:
  // A snapshot directory written by persist_to_files for `s`.
  std::filesystem::path persist(MicrovmSnapshot s) {
    // Moves the snapshot in. On failure it records a non-fatal failure and returns an empty path.
    auto r = MicrovmSnapshot::persist_to_files(std::move(s));
    EXPECT_TRUE(r) << error_of(r);
    return r ? r->file()->path : std::filesystem::path();
  }
  // state.json is looked up beside the memory file, whatever that file is called.
  std::filesystem::path state_of(const std::filesystem::path& memory) { return memory.parent_path() / "state.json"; }
  // Parses state.json, applies the edit, then writes it back with the writer's own to_json, so
  // only the edited field changes. The ASSERT inside this helper returns only from the helper.
  void rewrite_state(const std::filesystem::path& memory, const std::function<void(SnapshotStateFile&)>& edit) {
    auto f = SnapshotStateFile::from_json(read_file(state_of(memory)));
    ASSERT_TRUE(f) << f.error();
    edit(*f);
    write_file(state_of(memory), *f->to_json());
  }

  // Each test gets its own home, so snapshot directories appear under home_.snapshots() and can be
  // counted.
  ScopedHome home_;
};

TEST_F(SnapshotFiles, PersistWritesPrivateFilesWithTheMemoryDigest) {
  MicrovmSnapshot s{custom_sandbox_config(), custom_microvm_config(), std::string(100000, 'm'), "state\x01\xff"};
  auto result = MicrovmSnapshot::persist_to_files(s);
  ASSERT_TRUE(result) << error_of(result);
  const auto memory = result->file()->path;
  EXPECT_EQ(result->file()->size, 100000u);
  EXPECT_EQ(memory.filename(), "memory.bin");
  // The memory file sits in a fresh directory under home_.snapshots().
  EXPECT_EQ(memory.parent_path().parent_path(), home_.snapshots());
  EXPECT_EQ(read_file(memory), s.memory);
  // The .quorrel directory, the snapshots directory and the snapshot's own directory are all 0700;
  // both files are 0600.
  for (const auto& dir : {home_.path() / ".quorrel", home_.snapshots(), memory.parent_path()}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(memory), 0600u);
  EXPECT_EQ(mode_of(state_of(memory)), 0600u);

  auto loaded = load_snapshot_state_from_memory_file(memory);
  ASSERT_TRUE(loaded) << error_of(loaded);
  // Unlike the byte format, state.json keeps cpu_period_us and timeout_secs.
  EXPECT_EQ(loaded->sandbox_config, s.sandbox_config) << "the file keeps the whole configuration";
  EXPECT_EQ(loaded->microvm_config, s.microvm_config);
  EXPECT_EQ(loaded->vcpu_state, s.vcpu_state);
  EXPECT_EQ(loaded->memory_hash, memory_sha256_hex(s.memory));
}

TEST_F(SnapshotFiles, FailedPersistLeavesNoDirectory) {
  MicrovmSnapshot unwritable = plain_snapshot();
  // A read-write path that is not valid UTF-8 makes writing state.json fail after the directory
  // has been created.
  unwritable.sandbox_config.fs_readwrite = {std::string("/\xfe")};
  EXPECT_EQ(error_of(MicrovmSnapshot::persist_to_files(unwritable)),
            "invalid snapshot format: failed to serialize state.json: path contains invalid UTF-8 characters");
  MicrovmSnapshot empty = plain_snapshot();
  empty.memory.clear();
  EXPECT_EQ(error_of(MicrovmSnapshot::persist_to_files(empty)), "invalid snapshot format: invalid file snapshot");
  // Neither failed persist leaves a snapshot directory behind.
  EXPECT_TRUE(home_.snapshot_dirs().empty());
}

TEST_F(SnapshotFiles, ToBytesVerifiesTheDigestOfTheMemoryFile) {
  MicrovmSnapshot s{custom_sandbox_config(), custom_microvm_config(), std::string(200000, '\x11'), "blob"};
  const auto memory = persist(s);
  auto snap = core::SandboxSnapshot::from_file(memory);
  ASSERT_TRUE(snap);
  // to_bytes reads memory.bin and state.json through the file snapshot, checks the digest and
  // produces the byte encoding.
  auto bytes = MicrovmSnapshot::to_bytes(*snap);
  ASSERT_TRUE(bytes) << error_of(bytes);
  auto back = MicrovmSnapshot::from_bytes(*bytes);
  ASSERT_TRUE(back) << error_of(back);
  EXPECT_EQ(back->memory, s.memory);
  EXPECT_EQ(back->vcpu_state, s.vcpu_state);
  EXPECT_EQ(back->microvm_config, s.microvm_config);
  core::SandboxConfig expected = s.sandbox_config;
  // The byte format drops these two fields, so they come back as the defaults 100000 and 30.
  expected.cpu_period_us = 100000;
  expected.timeout_secs = 30;
  EXPECT_EQ(back->sandbox_config, expected);

  const std::string digest = memory_sha256_hex(s.memory);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Only the case of the stored digest changes, and the bytes produced are identical.
  rewrite_state(memory, [&](SnapshotStateFile& f) { f.memory_hash = upper; });
  EXPECT_EQ(MicrovmSnapshot::to_bytes(*snap), bytes) << "the digest compares ignoring case";

  std::string changed = s.memory;
  // Flips one bit within the 200000 bytes while the stored digest stays the same.
  changed[123456] ^= 1;
  write_file(memory, changed);
  // The message names the file and repeats the stored digest as written, here in upper case, next
  // to the lower-case actual digest.
  EXPECT_EQ(error_of(MicrovmSnapshot::to_bytes(*snap)), "invalid snapshot format: memory.bin hash mismatch (" +
                                                             memory.string() + "): expected " + upper + ", actual " +
                                                             memory_sha256_hex(changed));
  rewrite_state(memory, [&](SnapshotStateFile& f) { f.memory_hash.reset(); });
  auto unchecked = MicrovmSnapshot::to_bytes(*snap);
  // With memory_hash removed, the altered memory passes through into the byte encoding.
  ASSERT_TRUE(unchecked) << "without a digest nothing is checked";
  EXPECT_EQ(MicrovmSnapshot::from_bytes(*unchecked)->memory, changed);
}

TEST_F(SnapshotFiles, LoadingStateFileErrors) {
  const auto memory = persist(plain_snapshot());
  const auto state = state_of(memory);
  const std::string good = read_file(state);
  auto load_error = [&](const std::string& text) {
    write_file(state, text);
    return error_of(load_snapshot_state_from_memory_file(memory));
  };
  // Only version 1 of state.json is loaded.
  EXPECT_EQ(load_error(std::string(good).replace(good.find("\"version\": 1"), 12, "\"version\": 2")),
            "invalid snapshot format: unsupported file snapshot version: 2");
  EXPECT_TRUE(load_error("{").starts_with("invalid snapshot format: failed to parse state.json (" + state.string() +
                                          "): parse error"));
  EXPECT_EQ(load_error(R"({"version":1})"), "invalid snapshot format: failed to parse state.json (" + state.string() +
                                                "): missing field `sandbox_config`");
  // 22 is the length of "vcpu_state_base64": plus the space and the opening quote, so this points
  // at the first base64 character; '-' is outside the standard alphabet.
  const auto b64 = good.find("\"vcpu_state_base64\": \"") + 22;
  EXPECT_TRUE(load_error(std::string(good).replace(b64, 1, "-")).starts_with(
      "invalid snapshot format: failed to decode vCPU state: "));

  write_file(state, good);
  // The state file is found beside the memory file, whatever its name.
  std::filesystem::rename(memory, memory.parent_path() / "renamed.img");
  EXPECT_TRUE(load_snapshot_state_from_memory_file(memory.parent_path() / "renamed.img"));
  // A copy of the memory file alone is unusable.
  const auto lonely = home_.path() / "copy" / "memory.bin";
  std::filesystem::create_directories(lonely.parent_path());
  std::filesystem::copy_file(memory.parent_path() / "renamed.img", lonely);
  // The copy has no state.json beside it, so opening that file fails.
  EXPECT_EQ(error_of(load_snapshot_state_from_memory_file(lonely)), "I/O error: No such file or directory (os error 2)");
  // "/" has no parent directory to hold state.json.
  EXPECT_EQ(error_of(load_snapshot_state_from_memory_file("/")),
            "invalid snapshot format: snapshot file path missing parent directory: /");
  EXPECT_EQ(read_file(state), good) << "loading never modifies the files";
}

TEST_F(SnapshotFiles, FilesThatAreNotRegularFilesAreRefusedWithoutReadingThem) {
  const auto memory = persist(plain_snapshot());
  auto snap = core::SandboxSnapshot::from_file(memory);
  ASSERT_TRUE(snap);
  ASSERT_TRUE(MicrovmSnapshot::to_bytes(*snap));
  // For each file in turn, a good copy is kept aside, the target is replaced by each entry of
  // file_replacements, and the error is checked; the copy is then moved back.
  for (const char* name : {"memory.bin", "state.json"}) {
    const auto target = memory.parent_path() / name;
    const auto good = home_.path() / (std::string("good-") + name);
    std::filesystem::copy_file(target, good);
    for (const auto& r : testing_support::file_replacements()) {
      // The target is removed before each replacement is made, and again afterwards, so each
      // replacement starts from an empty name.
      std::filesystem::remove(target);
      r.make(target, good);
      EXPECT_EQ(error_of(MicrovmSnapshot::to_bytes(*snap)), r.error_for(target)) << name << " as " << r.name;
      if (std::string_view(name) == "state.json") {
        // Loading reads only state.json, so it is checked against that file's replacements only.
        EXPECT_EQ(error_of(load_snapshot_state_from_memory_file(memory)), r.error_for(target)) << r.name;
      }
      std::filesystem::remove(target);
    }
    std::filesystem::rename(good, target);
  }
  EXPECT_TRUE(MicrovmSnapshot::to_bytes(*snap)) << "the restored files read again";
}

TEST_F(SnapshotFiles, SizesAreCheckedBeforeReading) {
  MicrovmSnapshot s = plain_snapshot();
  const auto memory = persist(s);
  auto snap = core::SandboxSnapshot::from_file(memory);
  ASSERT_TRUE(snap);
  // The guest's memory size in bytes: memory_mb shifted left by 20, that is times 1 MiB.
  const std::uint64_t guest_bytes = std::uint64_t{s.microvm_config.memory_mb} << 20;

  // A sparse 64 GiB memory file costs nothing to make and would cost
  // minutes to hash or copy.
  std::filesystem::resize_file(memory, 64ull << 30);
  // 64 << 30 = 68719476736 is compared with the guest size and refused before any hashing.
  EXPECT_EQ(error_of(MicrovmSnapshot::to_bytes(*snap)),
            "invalid snapshot format: guest memory file size mismatch: file has 68719476736, expected " +
                std::to_string(guest_bytes));
  // A file one byte larger than the guest memory is also refused. Smaller files, such as the
  // 200000-byte file in ToBytesVerifiesTheDigestOfTheMemoryFile, are read.
  std::filesystem::resize_file(memory, guest_bytes + 1);
  EXPECT_TRUE(error_of(MicrovmSnapshot::to_bytes(*snap)).starts_with("invalid snapshot format: guest memory file size mismatch"));

  const auto state = state_of(memory);
  // state.json is refused on its size before it is read, once it is one byte over
  // kMaxStateFileBytes.
  std::filesystem::resize_file(state, kMaxStateFileBytes + 1);
  EXPECT_EQ(error_of(load_snapshot_state_from_memory_file(memory)),
            "invalid snapshot format: state file too large: " + state.string() + " has " +
                std::to_string(kMaxStateFileBytes + 1) + " bytes, at most " + std::to_string(kMaxStateFileBytes) +
                " are read");
}

TEST_F(SnapshotFiles, DigestAndContentsComeFromTheOneOpenedFile) {
  const auto memory = persist(plain_snapshot());
  const std::string original = read_file(memory);
  // The handle records the file's size when it is opened; hashing and reading then go through this
  // handle, not through the path.
  auto file = open_snapshot_file(memory);
  ASSERT_TRUE(file) << error_of(file);
  // Another file takes the name after it was opened.
  const auto other = memory.parent_path() / "other.bin";
  write_file(other, std::string(original.size(), 'X'));
  // After the rename, the name points at a file of the same size filled with 'X'.
  std::filesystem::rename(other, memory);

  auto digest = snapshot_file_sha256_hex(*file, file->size);
  ASSERT_TRUE(digest) << error_of(digest);
  // The digest is still that of the original contents, because the handle refers to the file
  // opened before the rename.
  EXPECT_EQ(*digest, memory_sha256_hex(original));
  std::string loaded(file->size, '\0');
  ASSERT_TRUE(read_snapshot_file_at(*file, 0, loaded.data(), loaded.size()));
  EXPECT_EQ(loaded, original) << "the bytes loaded are the bytes hashed";

  // A file that shrinks after its size was taken is an error, not a short read.
  auto shrinking = open_snapshot_file(memory);
  ASSERT_TRUE(shrinking);
  ASSERT_GT(shrinking->size, 2u);
  // Shrinks the file to 2 bytes after the handle recorded its larger size.
  std::filesystem::resize_file(memory, 2);
  EXPECT_EQ(error_of(snapshot_file_sha256_hex(*shrinking, shrinking->size)), "I/O error: failed to fill whole buffer");
}

TEST_F(SnapshotFiles, BareFileNameReadsTheCurrentDirectory) {
  const auto memory = persist(plain_snapshot());
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(memory.parent_path());
  auto loaded = load_snapshot_state_from_memory_file("memory.bin");
  // Restores the working directory before asserting, so a failed ASSERT does not leave it changed
  // for later tests.
  std::filesystem::current_path(old);
  ASSERT_TRUE(loaded) << error_of(loaded);
  // A bare file name takes the current directory as its parent, unlike "/", which is refused.
  EXPECT_EQ(loaded->vcpu_state, "STATE");
}

TEST(MemoryDigest, Sha256HexAndVerification) {
  // The standard SHA-256 values for "abc" and for empty input.
  EXPECT_EQ(memory_sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(memory_sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256Digest d{};
  d[0] = 0xAB;
  d[31] = 0x01;
  // Lower-case hex, two digits for each byte, zero-padded, so 32 bytes give 64 characters.
  EXPECT_EQ(digest_to_hex(d), "ab" + std::string(60, '0') + "01");

  char tmpl[] = "/tmp/quorrel-digest-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string content;
  // 3 * 65536 + 17 bytes of a repeating pattern, which file_sha256_hex must hash to the same
  // digest as hashing the whole string at once.
  for (int i = 0; i < 3 * 65536 + 17; ++i) content.push_back(static_cast<char>(i * 7));
  write_file(tmpl, content);
  EXPECT_EQ(file_sha256_hex(tmpl), memory_sha256_hex(content)) << "hashing in pieces gives the same digest";
  std::filesystem::remove(tmpl);
  // After removal, the same name gives the error reported for a missing file.
  EXPECT_EQ(error_of(file_sha256_hex(tmpl)), "I/O error: No such file or directory (os error 2)");

  const std::string actual = memory_sha256_hex("abc");
  // With no stored digest nothing is compared; with one, the comparison ignores case.
  EXPECT_TRUE(verify_memory_hash("m", actual, std::nullopt));
  EXPECT_TRUE(verify_memory_hash("m", actual, std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")));
  // A shortened digest is refused; the message shows the path and both values.
  EXPECT_EQ(error_of(verify_memory_hash("/s/memory.bin", actual, std::string("ba78"))),
            "invalid snapshot format: memory.bin hash mismatch (/s/memory.bin): expected ba78, actual " + actual);
  // A change in only the last hex digit is refused too.
  EXPECT_FALSE(verify_memory_hash("m", actual, std::string(actual).replace(63, 1, "e")));
}

TEST(SnapshotDir, NamesAreHexadecimalWithoutLeadingZeros) {
  // Names are time-pid-sequence in lower-case hex without leading zeros; sequence 0 prints as "0".
  EXPECT_EQ(snapshot_dir_name(0x188F0A1B2C3D4E5F, 0x3039, 0), "188f0a1b2c3d4e5f-3039-0");
  // The time is 128 bits wide, so 2^64 prints as 17 hex digits; 255 prints as "ff".
  EXPECT_EQ(snapshot_dir_name(static_cast<unsigned __int128>(1) << 64, 1, 255), "10000000000000000-1-ff");
  EXPECT_EQ(snapshot_dir_name(0, 0, 16), "0-0-10");
}

TEST(SnapshotDir, CapturesInTheSameNanosecondGetDistinctDirectories) {
  ScopedHome home;
  // A clock that always returns the same time, so only the sequence number can keep the two names
  // apart.
  const SnapshotClock frozen = [] { return std::expected<unsigned __int128, std::string>(0x17D4A5B6C7D8E9F0); };
  auto a = create_snapshot_dir_with_clock(frozen);
  auto b = create_snapshot_dir_with_clock(frozen);
  ASSERT_TRUE(a) << error_of(a);
  ASSERT_TRUE(b) << error_of(b);
  EXPECT_NE(*a, *b);
  // Cuts the name at its last '-', which leaves time and pid.
  auto prefix = [](const std::filesystem::path& p) { return p.filename().string().substr(0, p.filename().string().rfind('-')); };
  EXPECT_EQ(prefix(*a), prefix(*b)) << "only the sequence differs";
  const std::string first = snapshot_dir_name(0x17D4A5B6C7D8E9F0, ::getpid(), 0);
  // first ends in "-0", and size() - 2 removes those two characters.
  EXPECT_EQ(prefix(*a), first.substr(0, first.size() - 2));
  EXPECT_EQ(a->parent_path(), home.snapshots());
  EXPECT_TRUE(std::filesystem::is_empty(*a));
  EXPECT_EQ(mode_of(*a), 0700u);
}

TEST(SnapshotDir, TakenNamesAreSkippedUpToThirtyTwoAttempts) {
  ScopedHome home;
  const unsigned __int128 t = 1000;
  const SnapshotClock frozen = [&] { return std::expected<unsigned __int128, std::string>(t); };
  const auto pid = static_cast<std::uint64_t>(::getpid());
  std::filesystem::create_directories(home.snapshots());
  // SNAPSHOT_DIR_SEQUENCE is a process-wide counter shared with other tests, so the test reads its
  // current value instead of assuming one.
  const std::uint64_t next = SNAPSHOT_DIR_SEQUENCE.load();
  // Takes the name the next call would try, so that call must skip it and use the sequence after.
  std::filesystem::create_directory(home.snapshots() / snapshot_dir_name(t, pid, next));
  auto dir = create_snapshot_dir_with_clock(frozen);
  ASSERT_TRUE(dir) << error_of(dir);
  EXPECT_EQ(dir->filename(), snapshot_dir_name(t, pid, next + 1));

  const std::uint64_t from = SNAPSHOT_DIR_SEQUENCE.load();
  // Takes every name the next kSnapshotDirAttempts tries would produce.
  for (std::uint64_t s = from; s < from + kSnapshotDirAttempts; ++s) {
    std::filesystem::create_directory(home.snapshots() / snapshot_dir_name(t, pid, s));
  }
  EXPECT_EQ(error_of(create_snapshot_dir_with_clock(frozen)),
            "invalid snapshot format: failed to generate unique snapshot directory");
  // Each try moves the counter on by one, taken names included.
  EXPECT_EQ(SNAPSHOT_DIR_SEQUENCE.load(), from + kSnapshotDirAttempts);
}

TEST(SnapshotDir, EnvironmentAndClockFailures) {
  ScopedHome home;
  const SnapshotClock broken = [] {
    // A clock error is passed through after "system time error: ".
    return std::expected<unsigned __int128, std::string>(std::unexpected("second time provided was later than self"));
  };
  EXPECT_EQ(error_of(create_snapshot_dir_with_clock(broken)),
            "invalid snapshot format: system time error: second time provided was later than self");
  // The failed clock left no snapshot directory.
  EXPECT_TRUE(home.snapshot_dirs().empty());

  write_file(home.path() / "file", "x");
  ::setenv("HOME", (home.path() / "file").c_str(), 1);
  EXPECT_EQ(error_of(create_snapshot_dir()), "I/O error: Not a directory (os error 20)");

  ::unsetenv("HOME");
  // Without HOME there is no base for the snapshots directory, and this message is returned.
  EXPECT_EQ(error_of(create_snapshot_dir()),
            "invalid snapshot format: HOME environment variable missing, cannot locate snapshot directory");
}

}  // namespace
}  // namespace quorrel::vm
