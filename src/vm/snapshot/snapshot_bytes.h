#pragma once

// The byte snapshot: one self-describing string holding both
// configurations, the memory image and the runtime state blob. Integers are
// little-endian; "bytes" is a u64 length and that many bytes; a path or
// string list is a u32 count of "bytes" items holding UTF-8 text; an
// optional u64 is a 0/1 tag followed by the value when 1; a bool is 0 or 1.
//    1 magic "QRRLVM01"          2 u16 version (3; 2 is still read)
//    3 fs_readonly  path list    4 fs_readwrite path list   5 deny_network bool
//    6 memory_limit_mb opt u64   7 cpu_quota_us opt u64     8 seccomp_profile u8
//    9 allow_fork bool          10 allowed_http_domains string list
//   11 vcpu_count u8            12 memory_mb u32           13 cpu_quota_us opt u64
//   14 kernel_path bytes        15 rootfs_path bytes
//   16 image_path bytes         17 image_sha256 bytes      (both empty without
//                                                           an image; absent
//                                                           in version 2)
//   18 memory bytes             19 runtime state bytes     (nothing follows)
// cpu_period_us and timeout_secs of the sandbox configuration are not part
// of it: a decoded snapshot carries their defaults.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/little_endian.h"
#include "core/sandbox.h"
#include "vm/vm/microvm_config.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

inline constexpr std::string_view kSnapshotBytesMagic = "QRRLVM01";
inline constexpr std::uint16_t kSnapshotBytesVersion = 3;
// The version before the guest image fields; decoded with no image.
inline constexpr std::uint16_t kSnapshotBytesVersionWithoutImage = 2;

// A range failure of the byte snapshot: "snapshot offset overflow" or
// "snapshot data ended early while reading fixed-length field".
MicrovmError snapshot_range_error(const core::ByteRangeError& e);

// Bounded reader of the byte snapshot. Every length is checked against the
// remaining data before anything is copied or allocated; all failures are
// snapshot-format errors.
class SnapshotCursor : public core::LittleEndianCursor<MicrovmError, snapshot_range_error> {
 public:
  using LittleEndianCursor::LittleEndianCursor;

  std::expected<bool, MicrovmError> read_bool();
  std::expected<std::optional<std::uint64_t>, MicrovmError> read_opt_u64();
  // A u64 length and that many bytes, borrowed from the input.
  std::expected<std::string_view, MicrovmError> read_bytes();
};

// Field codecs.
std::expected<void, MicrovmError> encode_paths(const std::vector<std::filesystem::path>& paths, std::string& out);
std::expected<void, MicrovmError> encode_strings(const std::vector<std::string>& strings, std::string& out);
std::expected<std::vector<std::filesystem::path>, MicrovmError> decode_paths(SnapshotCursor& cursor);
std::expected<std::vector<std::string>, MicrovmError> decode_strings(SnapshotCursor& cursor);
std::expected<std::filesystem::path, MicrovmError> decode_path(SnapshotCursor& cursor);
std::expected<core::SeccompProfile, MicrovmError> u8_to_seccomp(std::uint8_t value);

// Fields 1 to 17. Paths that are not UTF-8 are written with U+FFFD in place
// of the invalid sequences.
std::expected<std::string, MicrovmError> encode_snapshot_header(const core::SandboxConfig& sandbox_config,
                                                                const MicrovmConfig& microvm_config);
// Appends one "bytes" item.
void append_snapshot_block(std::string& out, std::string_view block);

// A decoded byte snapshot; memory and state point into the input.
struct SnapshotBytesView {
  core::SandboxConfig sandbox_config;
  MicrovmConfig microvm_config;
  std::string_view memory;
  std::string_view vcpu_state;
};
std::expected<SnapshotBytesView, MicrovmError> decode_snapshot_bytes(std::string_view bytes);

}  // namespace quorrel::vm
