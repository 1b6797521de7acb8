/*
 * Converts the SDK Config into lower-level settings: resolve_isolation turns Auto into a concrete
 * level, to_sandbox_config builds the OS-level sandbox settings, and to_microvm_config builds the
 * microVM shape. Nothing here validates the values.
 */
#include "sdk/config.h"

#include <algorithm>
#include <limits>

namespace quorrel::sdk {

IsolationLevel resolve_isolation(const Config& config) {
  if (config.isolation != IsolationLevel::Auto) return config.isolation;
  // The default 1, and every other value but 2, picks Os; Wasm is never chosen here.
  return config.auto_preference == 2 ? IsolationLevel::MicroVm : IsolationLevel::Os;
}

std::uint64_t timeout_to_whole_secs(core::Duration timeout) {
  const unsigned __int128 millis = timeout.as_millis();
  // Rounds up: 1500 ms gives (1500 + 999) / 1000 = 2 s, 1000 ms gives 1 and 0 ms gives 0.
  const unsigned __int128 secs = (millis + 999) / 1000;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return secs > max ? max : static_cast<std::uint64_t>(secs);
}

core::SandboxConfig Config::to_sandbox_config() const {
  core::SandboxConfig out;
  out.memory_limit_mb = memory_limit_mb;
  out.cpu_quota_us = cpu_quota_us;
  out.cpu_period_us = cpu_period_us;
  out.timeout_secs = timeout ? std::optional<std::uint64_t>(timeout_to_whole_secs(*timeout)) : std::nullopt;
  out.fs_readonly = fs_readonly;
  out.fs_readwrite = fs_readwrite;
  out.allowed_http_domains = allowed_http_domains;
  // Policy domains are appended after the explicit list, and duplicates are skipped: explicit {a}
  // plus policy {a, b} gives {a, b}.
  if (const auto* allow = std::get_if<NetworkPolicy::AllowDomains>(&network.value)) {
    for (const auto& d : allow->domains) {
      if (std::find(out.allowed_http_domains.begin(), out.allowed_http_domains.end(), d) ==
          out.allowed_http_domains.end()) {
        out.allowed_http_domains.push_back(d);
      }
    }
  }
  // AllowDomains still sets deny_network; only AllowAll clears it.
  out.deny_network = !network.is_allow_all();
  out.allow_fork = allow_fork;
  out.seccomp_profile = core::seccomp_profile_for(network.is_allow_all(), allow_fork);
  return out;
}

SdkResult<vm::MicrovmConfig> Config::to_microvm_config() const {
  vm::MicrovmConfig out;
  out.kernel_path = kernel_path ? *kernel_path : vm::default_kernel_path();
  out.rootfs_path = rootfs_path ? *rootfs_path : vm::default_rootfs_path();
  // The default image is derived from the final rootfs_path, so the rootfs must be settled first.
  out.image_path = image_path ? *image_path : vm::default_image_path_for(out.rootfs_path);
  out.memory_mb = vm_memory_mb;
  // Caps the VM at the memory limit. A limit of 128 with the default 256 gives 128, while the
  // default limit of 512 leaves 256. The cast cannot truncate because the value is below a u32.
  if (memory_limit_mb && *memory_limit_mb < out.memory_mb) out.memory_mb = static_cast<std::uint32_t>(*memory_limit_mb);
  out.vcpu_count = vm_vcpu_count;
  out.cpu_quota_us = cpu_quota_us;
  return out;
}

}  // namespace quorrel::sdk
