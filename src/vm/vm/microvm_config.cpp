/*
 * Checks and serializes MicrovmConfig. validate_shape covers the numeric limits alone; validate
 * adds that the kernel and root file system paths are set and exist and that a set image path
 * exists. JSON reading goes through read_json_record, with read_field mapping each index of
 * kFields to a member; the array form reads only the first five. The default_ helpers pick asset
 * paths from the environment, or an image beside a given root file system.
 */
#include "vm/vm/microvm_config.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <span>

#include "core/json.h"
#include "core/json_record.h"
#include "core/utf8.h"

namespace quorrel::vm {

namespace {

using Json = nlohmann::ordered_json;

// Positions match the case numbers in read_field and, in the array form, the order of the values.
constexpr std::array<std::string_view, 7> kFields = {"vcpu_count",  "memory_mb",  "cpu_quota_us", "kernel_path",
                                                     "rootfs_path", "image_path", "image_sha256"};
// The array form predates the image fields and keeps its five values.
constexpr std::size_t kArrayFieldCount = 5;
// Bits 2, 5 and 6 let cpu_quota_us, image_path and image_sha256 be absent; vcpu_count, memory_mb
// and both asset paths are required.
constexpr std::uint64_t kMayBeOmitted = (1u << 2) | (1u << 5) | (1u << 6);

using core::json_invalid_type;
using core::read_json_unsigned;

std::expected<void, std::string> read_field(std::size_t index, const Json& v, MicrovmConfig& cfg) {
  switch (index) {
    case 0: {
      // The bound rejects anything above 255 before the narrowing cast, so the cast never
      // truncates; the u32 case below works the same way.
      auto n = read_json_unsigned(v, 0xFF, "u8");
      if (!n) return std::unexpected(n.error());
      cfg.vcpu_count = static_cast<std::uint8_t>(*n);
      return {};
    }
    case 1: {
      auto n = read_json_unsigned(v, 0xFFFFFFFFu, "u32");
      if (!n) return std::unexpected(n.error());
      cfg.memory_mb = static_cast<std::uint32_t>(*n);
      return {};
    }
    case 2: {
      // null and an absent key both leave the quota unset, because from_json resets it before
      // reading.
      if (v.is_null()) {
        cfg.cpu_quota_us.reset();
        return {};
      }
      auto n = read_json_unsigned(v, ~std::uint64_t{0}, "u64");
      if (!n) return std::unexpected(n.error());
      cfg.cpu_quota_us = *n;
      return {};
    }
    case 3:
    case 4:
    case 5: {
      if (!v.is_string()) return std::unexpected(json_invalid_type(v, "path string"));
      (index == 3 ? cfg.kernel_path : index == 4 ? cfg.rootfs_path : cfg.image_path) = v.get<std::string>();
      return {};
    }
    case 6: {
      if (!v.is_string()) return std::unexpected(json_invalid_type(v, "a string"));
      cfg.image_sha256 = v.get<std::string>();
      return {};
    }
  }
  return {};
}

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  // Any stat success counts, whatever the file type; a path whose directories cannot be searched
  // counts as missing.
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::expected<void, MicrovmError> MicrovmConfig::validate_shape() const {
  if (vcpu_count == 0) return std::unexpected(MicrovmError::invalid_config("vcpu_count must not be 0"));
  if (vcpu_count > kMaxVcpuCount) {
    return std::unexpected(MicrovmError::invalid_config("vcpu_count must not be greater than " +
                                                        std::to_string(kMaxVcpuCount) + " (only one vCPU runs)"));
  }
  // 63 fails here and 64 passes on to the upper bound.
  if (memory_mb < 64) return std::unexpected(MicrovmError::invalid_config("memory_mb must not be less than 64"));
  if (memory_mb > kMaxMemoryMb) {
    return std::unexpected(
        MicrovmError::invalid_config("memory_mb must not be greater than " + std::to_string(kMaxMemoryMb)));
  }
  return {};
}

std::expected<void, MicrovmError> MicrovmConfig::validate() const {
  // Shape comes first, so a bad count or size is reported before any file system access.
  if (auto ok = validate_shape(); !ok) return ok;
  if (kernel_path.empty()) return std::unexpected(MicrovmError::invalid_config("kernel_path must not be empty"));
  if (rootfs_path.empty()) return std::unexpected(MicrovmError::invalid_config("rootfs_path must not be empty"));
  if (!path_exists(kernel_path)) {
    return std::unexpected(MicrovmError::invalid_config("kernel_path does not exist: " + kernel_path.string()));
  }
  if (!path_exists(rootfs_path)) {
    return std::unexpected(MicrovmError::invalid_config("rootfs_path does not exist: " + rootfs_path.string()));
  }
  // An empty image path means no image and is not looked up.
  if (!image_path.empty() && !path_exists(image_path)) {
    return std::unexpected(MicrovmError::invalid_config("image_path does not exist: " + image_path.string()));
  }
  return {};
}

std::expected<std::string, std::string> MicrovmConfig::to_json() const {
  // One field that is not UTF-8 fails the whole conversion with a single message.
  if (!core::is_valid_utf8(kernel_path.native()) || !core::is_valid_utf8(rootfs_path.native()) ||
      !core::is_valid_utf8(image_path.native()) || !core::is_valid_utf8(image_sha256)) {
    return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  }
  Json j = Json::object();
  j["vcpu_count"] = vcpu_count;
  j["memory_mb"] = memory_mb;
  // An unset quota is written as null, so this key is always present, while the image fields below
  // are left out when empty.
  j["cpu_quota_us"] = cpu_quota_us ? Json(*cpu_quota_us) : Json(nullptr);
  j["kernel_path"] = kernel_path.native();
  j["rootfs_path"] = rootfs_path.native();
  if (!image_path.empty()) j["image_path"] = image_path.native();
  if (!image_sha256.empty()) j["image_sha256"] = image_sha256;
  return j.dump();
}

std::expected<MicrovmConfig, std::string> MicrovmConfig::from_json(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  return from_json(core::JsonValueRef{*parsed, parsed->value});
}

std::expected<MicrovmConfig, std::string> MicrovmConfig::from_json(const core::JsonValueRef& value) {
  MicrovmConfig cfg;
  // Cleared before reading, so an absent key yields no quota whatever the member's default.
  cfg.cpu_quota_us.reset();
  // An array gets only the first five names, so the image fields stay empty for it.
  const auto fields = value.value.is_array() ? std::span(kFields).first(kArrayFieldCount) : std::span(kFields);
  auto ok = core::read_json_record(
      value, "MicrovmConfig", fields, [&](std::size_t index, const Json& field) { return read_field(index, field, cfg); },
      kMayBeOmitted);
  if (!ok) return std::unexpected(ok.error());
  return cfg;
}

std::filesystem::path default_asset_dir() {
  // VM_ASSETS_DIR wins over HOME; with neither set, the fixed system path is used.
  if (const char* dir = std::getenv("VM_ASSETS_DIR")) return std::filesystem::path(dir);
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".quorrel/assets";
  return "/var/lib/quorrel/vm";
}

std::filesystem::path default_kernel_path() { return default_asset_dir() / kKernelFileName; }
std::filesystem::path default_rootfs_path() { return default_asset_dir() / kRootfsFileName; }

std::filesystem::path default_image_path_for(const std::filesystem::path& rootfs_path) {
  auto image = rootfs_path.parent_path() / kImageFileName;
  // The image is the default only when the image file exists beside the root file system;
  // otherwise the empty path stands for no image.
  return path_exists(image) ? image : std::filesystem::path();
}

}  // namespace quorrel::vm
