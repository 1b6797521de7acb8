/*
 * Tests Config and its builder, and how a Config is turned into core sandbox settings, a resolved
 * isolation level and microVM settings. Table-driven cases pin the seccomp profile and network
 * flag chosen from policy and fork. They also pin the merging of domain whitelists, the rounding
 * of timeouts to whole seconds, and how auto_preference resolves Auto. The microVM cases cover
 * memory capping, asset paths taken from the environment, and the image found beside the ramdisk.
 * ScopedEnv sets or removes an environment variable and restores it on scope exit, so these tests
 * can steer VM_ASSETS_DIR and HOME.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sdk/config.h"

namespace quorrel::sdk {
namespace {

using core::Duration;
using core::SeccompProfile;

// A builder with no setters must equal a default Config. Both must map to the core defaults: a 30
// s timeout, 512 MB, network denied and the Essential profile. The VM defaults are 256 MB and 1
// vCPU.
TEST(Config, DefaultsConvertToTheCoreDefaults) {
  const Config c = Config::builder().build();
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(c.isolation, IsolationLevel::Auto);
  EXPECT_EQ(c.vm_memory_mb, 256u);
  EXPECT_EQ(c.vm_vcpu_count, 1u);
  const core::SandboxConfig s = c.to_sandbox_config();
  EXPECT_EQ(s, core::SandboxConfig{});
  EXPECT_EQ(s.timeout_secs, 30u);
  EXPECT_EQ(s.memory_limit_mb, 512u);
  EXPECT_TRUE(s.deny_network);
  EXPECT_EQ(s.seccomp_profile, SeccompProfile::Essential);
}

TEST(Config, ProfileAndNetworkFlagFollowPolicyAndFork) {
  struct Case {
    NetworkPolicy network;
    bool allow_fork;
    SeccompProfile profile;
    bool deny_network;
  };
  // Only allow_all clears deny_network and selects a Network profile. allow_domains is treated
  // like deny_all here, because its domains reach the sandbox through the whitelist instead.
  // allow_fork picks the WithFork variant and is also copied through.
  const std::vector<Case> cases = {
      {NetworkPolicy::deny_all(), false, SeccompProfile::Essential, true},
      {NetworkPolicy::allow_all(), false, SeccompProfile::Network, false},
      {NetworkPolicy::deny_all(), true, SeccompProfile::EssentialWithFork, true},
      {NetworkPolicy::allow_all(), true, SeccompProfile::NetworkWithFork, false},
      {NetworkPolicy::allow_domains({"a"}), false, SeccompProfile::Essential, true},
      {NetworkPolicy::allow_domains({"a"}), true, SeccompProfile::EssentialWithFork, true},
  };
  for (const auto& c : cases) {
    const auto s = Config::builder().network(c.network).allow_fork(c.allow_fork).build().to_sandbox_config();
    EXPECT_EQ(s.seccomp_profile, c.profile);
    EXPECT_EQ(s.deny_network, c.deny_network);
    EXPECT_EQ(s.allow_fork, c.allow_fork);
  }
}

TEST(Config, WhitelistMergesPolicyDomainsAfterOwnList) {
  struct Case {
    std::vector<std::string> own;
    std::vector<std::string> policy;
    std::vector<std::string> merged;
  };
  // The config's own list is kept as given, duplicates included ({"x","x"}). Policy domains are
  // appended in order, each only if not already present. Duplicates within the policy collapse
  // ({"a","a","b"} gives a,b). Matching is case-sensitive, so "A.com" and "a.com" are both kept.
  // For example, {"b"} plus {"a","b"} gives {"b","a"}.
  const std::vector<Case> cases = {
      {{"b"}, {"a", "b"}, {"b", "a"}},
      {{}, {"a", "a", "b"}, {"a", "b"}},
      {{"x", "x"}, {"x", "y"}, {"x", "x", "y"}},
      {{"A.com"}, {"a.com"}, {"A.com", "a.com"}},
      {{"a"}, {}, {"a"}},
  };
  for (const auto& c : cases) {
    const auto s = Config::builder()
                       .allowed_http_domains(c.own)
                       .network(NetworkPolicy::allow_domains(c.policy))
                       .build()
                       .to_sandbox_config();
    EXPECT_EQ(s.allowed_http_domains, c.merged);
  }
  // Other policies contribute nothing.
  EXPECT_EQ(Config::builder().allowed_http_domains({"q"}).network(NetworkPolicy::allow_all()).build()
                .to_sandbox_config()
                .allowed_http_domains,
            std::vector<std::string>{"q"});
}

TEST(Config, LimitsAndTreesAreCopied) {
  // Setting nullopt removes the memory limit instead of leaving it at the default 512. Quota and
  // period are copied unchanged, with no check of one against the other.
  const auto s = Config::builder()
                     .memory_limit_mb(std::nullopt)
                     .cpu_quota_us(50000)
                     .cpu_period_us(20000)
                     .build()
                     .to_sandbox_config();
  EXPECT_EQ(s.memory_limit_mb, std::nullopt);
  EXPECT_EQ(s.cpu_quota_us, 50000u);
  EXPECT_EQ(s.cpu_period_us, 20000u);
  // The filesystem trees are set directly on the fields; the builder is not needed for them.
  Config c;
  c.fs_readonly = {"/ro"};
  c.fs_readwrite = {"/rw1", "/rw2"};
  const auto t = c.to_sandbox_config();
  EXPECT_EQ(t.fs_readonly, c.fs_readonly);
  EXPECT_EQ(t.fs_readwrite, c.fs_readwrite);
}

TEST(Config, TimeoutRoundsWholeMillisecondsUp) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<Duration> timeout;
    std::optional<std::uint64_t> secs;
  };
  // A remainder of at least 1 ms adds a second, and a smaller remainder is dropped. So {1 s,
  // 999'999 ns} gives 1, {1 s, 1 ms} gives 2, and from_millis(1000) gives exactly 1. Anything
  // below 1 ms, including {0, 400'000}, becomes 0. At the top the result saturates: {max,
  // 999'999'999} and {max-1, 1 ms} both give max instead of wrapping.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {Duration::from_secs(30), 30},
      {Duration{1, 500'000'000}, 2},
      {Duration{1, 1'000'000}, 2},
      {Duration{1, 400'000}, 1},
      {Duration{1, 999'999}, 1},
      {Duration{0, 400'000}, 0},
      {Duration::from_millis(1), 1},
      {Duration{0, 999'000}, 0},
      {Duration{}, 0},
      {Duration::from_millis(999), 1},
      {Duration::from_millis(1000), 1},
      {Duration::from_millis(1001), 2},
      {Duration{max, 0}, max},
      {Duration{max, 999'999'999}, max},
      {Duration{max - 1, 1'000'000}, max},
      {Duration{max - 1, 999'999}, max - 1},
  };
  for (const auto& c : cases) {
    const auto s = Config::builder().timeout(c.timeout).build().to_sandbox_config();
    EXPECT_EQ(s.timeout_secs, c.secs) << (c.timeout ? c.timeout->secs : 0) << "s "
                                      << (c.timeout ? c.timeout->nanos : 0) << "ns";
  }
}

TEST(Config, ResolveIsolation) {
  struct Case {
    IsolationLevel isolation;
    std::uint8_t preference;
    IsolationLevel resolved;
  };
  // With Auto, preference 2 resolves to MicroVm and every other value tried (0, 1, 3, 255) to Os.
  // An explicit level ignores the preference.
  const std::vector<Case> cases = {
      {IsolationLevel::Auto, 0, IsolationLevel::Os},       {IsolationLevel::Auto, 1, IsolationLevel::Os},
      {IsolationLevel::Auto, 2, IsolationLevel::MicroVm},  {IsolationLevel::Auto, 3, IsolationLevel::Os},
      {IsolationLevel::Auto, 255, IsolationLevel::Os},     {IsolationLevel::Os, 2, IsolationLevel::Os},
      {IsolationLevel::Wasm, 2, IsolationLevel::Wasm},     {IsolationLevel::Wasm, 1, IsolationLevel::Wasm},
      {IsolationLevel::MicroVm, 0, IsolationLevel::MicroVm},
  };
  for (const auto& c : cases) {
    const auto cfg = Config::builder().isolation(c.isolation).auto_preference(c.preference).build();
    EXPECT_EQ(resolve_isolation(cfg), c.resolved)
        << static_cast<int>(c.isolation) << "/" << static_cast<int>(c.preference);
  }
  // Pins the enum's numeric values, so reordering the enumerators fails this test.
  EXPECT_EQ(static_cast<int>(IsolationLevel::Auto), 0);
  EXPECT_EQ(static_cast<int>(IsolationLevel::Os), 1);
  EXPECT_EQ(static_cast<int>(IsolationLevel::Wasm), 2);
  EXPECT_EQ(static_cast<int>(IsolationLevel::MicroVm), 3);
}

}  // namespace
}  // namespace quorrel::sdk

namespace quorrel::sdk {
namespace {

// Sets an environment variable (or removes it for nullopt) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string because the pointer returned by getenv may be
    // invalidated by the setenv or unsetenv that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // Restores the saved value, or removes the variable if it was unset before. Nested instances
    // of the same name therefore undo in reverse order, as in the inner scope of the asset-path
    // test.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every use passes a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(MicrovmConfigConversion, MemoryIsTheSmallerOfVmSizeAndLimit) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::uint32_t memory_mb;
  };
  // memory_mb is the smaller of vm_memory_mb (default 256) and the limit, with no limit meaning
  // 256. So 128 gives 128, while 512 and 4096 give 256.
  const Case cases[] = {{128, 128}, {std::nullopt, 256}, {4096, 256}, {256, 256}, {512, 256}};
  for (const auto& c : cases) {
    Config config;
    config.memory_limit_mb = c.limit;
    const auto m = config.to_microvm_config();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->memory_mb, c.memory_mb) << c.limit.value_or(0);
    EXPECT_EQ(m->vcpu_count, 1);
  }
}

// With VM_ASSETS_DIR unset, assets live under $HOME/.quorrel/assets. A later call sees a changed
// environment, so the paths are computed on each call rather than stored.
TEST(MicrovmConfigConversion, AssetPathsFollowTheEnvironmentOnEveryCall) {
  ScopedEnv assets("VM_ASSETS_DIR", std::nullopt);
  ScopedEnv home("HOME", "/home/u");
  auto m = Config{}.to_microvm_config();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kernel_path, "/home/u/.quorrel/assets/vmlinux");
  EXPECT_EQ(m->rootfs_path, "/home/u/.quorrel/assets/rootfs.cpio.gz");
  {
    ScopedEnv dir("VM_ASSETS_DIR", "/opt/assets");
    m = Config{}.to_microvm_config();
    EXPECT_EQ(m->kernel_path, "/opt/assets/vmlinux");
  }
  // Explicit paths win over the environment. When this runs, VM_ASSETS_DIR is unset again and HOME
  // is still /home/u.
  Config explicit_paths;
  explicit_paths.kernel_path = "/k/vmlinux-x";
  explicit_paths.rootfs_path = "/r/initrd";
  explicit_paths.cpu_quota_us = 5000;
  m = explicit_paths.to_microvm_config();
  EXPECT_EQ(m->kernel_path, "/k/vmlinux-x");
  EXPECT_EQ(m->rootfs_path, "/r/initrd");
  EXPECT_EQ(m->cpu_quota_us, 5000u);
}

TEST(MicrovmConfigConversion, ImageIsTheOneBesideTheRamdiskUnlessGiven) {
  char tmpl[] = "/tmp/quorrel-assets-XXXXXX";
  // mkdtemp rewrites tmpl in place with a unique directory name.
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  ScopedEnv assets("VM_ASSETS_DIR", dir.string());
  auto without = Config{}.to_microvm_config();
  ASSERT_TRUE(without.has_value());
  // No rootfs.erofs exists yet beside the default ramdisk, so image_path stays empty.
  EXPECT_EQ(without->image_path, std::filesystem::path()) << "no rootfs.erofs: no image";
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // next conversion looks for it.
  std::ofstream(dir / "rootfs.erofs") << "image";
  auto beside_default = Config{}.to_microvm_config();
  EXPECT_EQ(beside_default->image_path, dir / "rootfs.erofs");
  auto beside_explicit = Config::builder().rootfs_path("/elsewhere/rootfs.cpio.gz").build().to_microvm_config();
  // The image is looked for only in the directory of the rootfs actually used. An explicit rootfs
  // elsewhere gets no image, even though the assets directory now has one.
  EXPECT_EQ(beside_explicit->image_path, std::filesystem::path()) << "looked up beside the ramdisk actually used";
  auto given = Config::builder().image_path("/i/root.img").build().to_microvm_config();
  EXPECT_EQ(given->image_path, "/i/root.img");
  // A given image_path is used as is, with no digest filled in.
  EXPECT_TRUE(given->image_sha256.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorrel::sdk
