#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vm/vm/microvm_error.h"

namespace quorrel::core {
struct JsonValueRef;
}

namespace quorrel::vm {

// Guest RAM is one slot from guest physical address 0, so it must end below
// the 32-bit hole where the interrupt controllers (0xFEC00000, 0xFEE00000)
// and KVM's identity map and TSS pages (0xFFFBC000) live; 3 GiB keeps the
// conventional 1 GiB hole free.
inline constexpr std::uint32_t kMaxMemoryMb = 3072;
// The run loop drives vCPU 0 only; more vCPUs would be created and saved
// but never run, so they are refused until they do.
inline constexpr std::uint8_t kMaxVcpuCount = 1;

// The shape of one microVM and where its guest image lives on the host.
struct MicrovmConfig {
  std::uint8_t vcpu_count = 1;
  std::uint32_t memory_mb = 256;
  // Carried with the record (saved and restored) but not used to build the VM.
  std::optional<std::uint64_t> cpu_quota_us;
  std::filesystem::path kernel_path;
  std::filesystem::path rootfs_path;
  // The read-only root file system image mapped above guest RAM; empty: the
  // VM has none.
  std::filesystem::path image_path;
  // SHA-256 of that image (64 lower-case hex digits) as a snapshot recorded
  // it; empty: not recorded.
  std::string image_sha256;

  // First failure as an invalid-config error, in the fixed check order.
  std::expected<void, MicrovmError> validate() const;
  // The vCPU count and memory size checks of validate() alone: what a VM of
  // this shape would need, without looking at the asset files.
  std::expected<void, MicrovmError> validate_shape() const;

  // {"vcpu_count":..,"memory_mb":..,"cpu_quota_us":..|null,"kernel_path":"..","rootfs_path":".."}
  // followed by "image_path" and "image_sha256", each only when not empty:
  // a configuration without an image is written as before they existed.
  std::expected<std::string, std::string> to_json() const;
  // The object form ("cpu_quota_us", "image_path" and "image_sha256" may be
  // omitted) or an array of the first five values in field order; errors
  // are the JSON reader's texts.
  static std::expected<MicrovmConfig, std::string> from_json(std::string_view text);
  // The same for the record as a value inside a parsed document.
  static std::expected<MicrovmConfig, std::string> from_json(const core::JsonValueRef& value);

  friend bool operator==(const MicrovmConfig&, const MicrovmConfig&) = default;
};

inline constexpr std::string_view kKernelFileName = "vmlinux";
inline constexpr std::string_view kRootfsFileName = "rootfs.cpio.gz";
inline constexpr std::string_view kImageFileName = "rootfs.erofs";

// VM_ASSETS_DIR (even when empty), else $HOME/.quorrel/assets, else
// /var/lib/quorrel/vm.
std::filesystem::path default_asset_dir();
std::filesystem::path default_kernel_path();
std::filesystem::path default_rootfs_path();
// "rootfs.erofs" beside `rootfs_path` when that file exists, else empty.
std::filesystem::path default_image_path_for(const std::filesystem::path& rootfs_path);

}  // namespace quorrel::vm
