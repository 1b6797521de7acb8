/*
 * Checks MicrovmConfig end to end: validate() stops at the first broken rule in a fixed order,
 * to_json and from_json round-trip with a fixed key order and accept several input shapes, and the
 * default_* helpers resolve asset paths from the environment and the file system. ScopedEnv sets
 * or clears one environment variable for a block and puts back the earlier value when the block
 * ends, so each asset case starts from the environment it states and nothing carries over between
 * cases.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "vm/vm/microvm_config.h"

namespace quorrel::vm {
namespace {

// Sets or clears an environment variable for the lifetime of the object and restores the prior
// state on destruction.
class ScopedEnv {
 public:
  // A null value means "unset"; the old value is read before anything is changed, so the
  // destructor can tell set-to-empty apart from absent.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a std::string because the pointer getenv returns may stop being valid once
    // setenv or unsetenv runs.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores exactly one of two states: the saved value, or no variable at all if none existed
  // before.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Points both required paths at /proc/self/exe, a file that exists while the test runs, so the
// existence checks pass and only the field under test decides the result.
MicrovmConfig existing_paths() {
  MicrovmConfig c;
  c.kernel_path = "/proc/self/exe";
  c.rootfs_path = "/proc/self/exe";
  return c;
}

// Each row breaks several rules at once so the reported error shows which check runs first. The
// order the rows prove is: vcpu_count zero, vcpu_count above 1, memory below 64 or above 3072,
// kernel_path empty, rootfs_path empty, kernel existence, rootfs existence, then image existence.
// For example {1, 64, "/nope", ""} reports the empty rootfs and not the missing kernel, so both
// emptiness checks come before any existence check. The memory bounds 64 and 3072 are themselves
// valid.
TEST(MicrovmConfig, ValidationOrder) {
  struct Case {
    std::uint8_t vcpus;
    std::uint32_t mb;
    const char* kernel;
    const char* rootfs;
    const char* error;  // nullptr: valid
    // An empty image path is the default and is never checked for existence; only the last three
    // rows set it.
    const char* image = "";
  };
  const Case cases[] = {
      {0, 10, "", "", "vcpu_count must not be 0"},
      {1, 63, "/proc/self/exe", "/proc/self/exe", "memory_mb must not be less than 64"},
      {1, 64, "/proc/self/exe", "/proc/self/exe", nullptr},
      {2, 10, "", "", "vcpu_count must not be greater than 1 (only one vCPU runs)"},
      {255, 64, "/proc/self/exe", "/proc/self/exe", "vcpu_count must not be greater than 1 (only one vCPU runs)"},
      {1, 3072, "/proc/self/exe", "/proc/self/exe", nullptr},
      {1, 3073, "/proc/self/exe", "/proc/self/exe", "memory_mb must not be greater than 3072"},
      {1, 4096, "", "", "memory_mb must not be greater than 3072"},
      {1, 64, "", "/nope", "kernel_path must not be empty"},
      {1, 64, "/nope", "", "rootfs_path must not be empty"},
      {1, 64, "/nope/k", "/nope/r", "kernel_path does not exist: /nope/k"},
      {1, 64, "/proc/self/exe", "/nope/r", "rootfs_path does not exist: /nope/r"},
      {1, 64, "/proc/self/exe", "/nope/r", "rootfs_path does not exist: /nope/r", "/nope/i"},
      {1, 64, "/proc/self/exe", "/proc/self/exe", "image_path does not exist: /nope/i", "/nope/i"},
      {1, 64, "/proc/self/exe", "/proc/self/exe", nullptr, "/proc/self/exe"},
  };
  for (const auto& c : cases) {
    MicrovmConfig cfg;
    cfg.vcpu_count = c.vcpus;
    cfg.memory_mb = c.mb;
    cfg.kernel_path = c.kernel;
    cfg.rootfs_path = c.rootfs;
    cfg.image_path = c.image;
    auto r = cfg.validate();
    if (c.error == nullptr) {
      // gtest streams the message only when the expectation fails, so error() is read only when r
      // actually holds an error.
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      // ASSERT stops the row here, so error() below is never called on a successful result.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), MicrovmError::Kind::InvalidConfig);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// to_json writes keys in declaration order: vcpu_count, memory_mb, cpu_quota_us, kernel_path,
// rootfs_path. from_json also accepts the keys in any order, an absent cpu_quota_us, and a
// positional array.
TEST(MicrovmConfig, JsonRoundTripAndForms) {
  MicrovmConfig c = existing_paths();
  c.vcpu_count = 2;
  c.memory_mb = 512;
  c.cpu_quota_us = 5000;
  auto j = c.to_json();
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, R"({"vcpu_count":2,"memory_mb":512,"cpu_quota_us":5000,"kernel_path":"/proc/self/exe","rootfs_path":"/proc/self/exe"})");
  EXPECT_EQ(MicrovmConfig::from_json(*j), c);

  // Keys given in a different order and cpu_quota_us left out still parse; the missing quota
  // becomes an empty optional.
  auto omitted = MicrovmConfig::from_json(R"({"rootfs_path":"r","kernel_path":"k","memory_mb":64,"vcpu_count":1})");
  ASSERT_TRUE(omitted) << omitted.error();
  EXPECT_FALSE(omitted->cpu_quota_us);
  // The array form is positional: vcpu_count, memory_mb, cpu_quota_us, kernel_path, rootfs_path.
  auto arr = MicrovmConfig::from_json(R"([1,64,null,"k","r"])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->kernel_path, "k");

  // A missing required field is named, an out-of-range integer is refused (256 does not fit a u8),
  // and a repeated key is an error rather than letting the last value win.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"vcpu_count":1,"memory_mb":64,"kernel_path":"k"})", "missing field `rootfs_path`"},
      {R"({"memory_mb":64,"kernel_path":"k","rootfs_path":"r"})", "missing field `vcpu_count`"},
      {R"({"vcpu_count":256,"memory_mb":64,"kernel_path":"k","rootfs_path":"r"})", "invalid value: integer `256`, expected u8"},
      {R"({"vcpu_count":1,"vcpu_count":1,"memory_mb":64,"kernel_path":"k","rootfs_path":"r"})", "duplicate field `vcpu_count`"},
  };
  for (const auto& [text, message] : errors) {
    auto r = MicrovmConfig::from_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message);
  }
}

// image_path and image_sha256 are appended after rootfs_path only when non-empty, while a default
// cpu_quota_us is written as null, not omitted. The defaults show up as vcpu_count 1 and memory_mb
// 256.
TEST(MicrovmConfig, ImageFieldsAreWrittenOnlyWhenSet) {
  const std::string digest(64, 'a');
  struct Case {
    const char* image_path;
    std::string image_sha256;
    std::string tail;  // what follows "rootfs_path":"r"
  };
  const Case cases[] = {
      {"", "", "}"},
      {"/a/rootfs.erofs", "", R"(,"image_path":"/a/rootfs.erofs"})"},
      {"/a/rootfs.erofs", digest, R"(,"image_path":"/a/rootfs.erofs","image_sha256":")" + digest + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image_path);
    MicrovmConfig cfg;
    cfg.kernel_path = "k";
    cfg.rootfs_path = "r";
    cfg.image_path = c.image_path;
    cfg.image_sha256 = c.image_sha256;
    auto j = cfg.to_json();
    ASSERT_TRUE(j);
    EXPECT_EQ(*j, std::string(R"({"vcpu_count":1,"memory_mb":256,"cpu_quota_us":null,"kernel_path":"k","rootfs_path":"r")") +
                      c.tail);
    EXPECT_EQ(MicrovmConfig::from_json(*j), cfg);
  }
  // The array form keeps its five values.
  auto seven = MicrovmConfig::from_json(R"([1,64,null,"k","r","i",""])");
  // A seven-element array is refused because the positional form carries no image fields.
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error(), "invalid length 7, expected struct MicrovmConfig with 5 elements");
  // Image fields are type-checked like the others: a number where a path string is expected fails.
  auto bad = MicrovmConfig::from_json(R"({"vcpu_count":1,"memory_mb":64,"kernel_path":"k","rootfs_path":"r","image_path":5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: integer `5`, expected path string");
}

// default_image_path_for looks only for rootfs.erofs in the ramdisk's directory, returns an empty
// path when that file is absent, and ignores the ramdisk's own file name.
TEST(MicrovmConfig, DefaultImageIsTheOneBesideTheRamdisk) {
  char tmpl[] = "/tmp/quorrel-image-dir-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array and not a
  // string literal.
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  EXPECT_EQ(default_image_path_for(dir / "rootfs.cpio.gz"), std::filesystem::path()) << "no image there";
  // The temporary stream is flushed and closed at the end of this statement, so the file exists
  // before the next lookup.
  std::ofstream(dir / "rootfs.erofs") << "x";
  EXPECT_EQ(default_image_path_for(dir / "rootfs.cpio.gz"), dir / "rootfs.erofs");
  EXPECT_EQ(default_image_path_for(dir / "other-name.gz"), dir / "rootfs.erofs") << "only the directory counts";
  std::filesystem::remove_all(dir);
}

// Lookup order: VM_ASSETS_DIR if set at all, else $HOME/.quorrel/assets, else /var/lib/quorrel/vm;
// the kernel is vmlinux and the ramdisk rootfs.cpio.gz inside that directory.
TEST(MicrovmConfig, DefaultAssetLocations) {
  {
    ScopedEnv a("VM_ASSETS_DIR", "/opt/assets");
    EXPECT_EQ(default_kernel_path(), "/opt/assets/vmlinux");
    EXPECT_EQ(default_rootfs_path(), "/opt/assets/rootfs.cpio.gz");
  }
  {
    // Set but empty still counts as set, and joining onto an empty directory leaves the bare
    // relative file name.
    ScopedEnv a("VM_ASSETS_DIR", "");
    EXPECT_EQ(default_kernel_path(), "vmlinux") << "an empty value is used unchanged";
  }
  {
    // VM_ASSETS_DIR must be unset, not empty, for the HOME fallback to be reached.
    ScopedEnv a("VM_ASSETS_DIR", nullptr);
    ScopedEnv h("HOME", "/home/u");
    EXPECT_EQ(default_kernel_path(), "/home/u/.quorrel/assets/vmlinux");
  }
  {
    // With both variables unset the fixed system directory is used.
    ScopedEnv a("VM_ASSETS_DIR", nullptr);
    ScopedEnv h("HOME", nullptr);
    EXPECT_EQ(default_kernel_path(), "/var/lib/quorrel/vm/vmlinux");
  }
}

}  // namespace
}  // namespace quorrel::vm
