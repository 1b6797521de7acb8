/*
 * Encodes and decodes the snapshot byte format: a magic string, a 16-bit version, the sandbox and
 * microVM configuration fields in fixed order, then the memory and runtime-state blocks. Integers
 * are little-endian. A byte block is a u64 length followed by the bytes, a list is a u32 count
 * followed by blocks, and an optional u64 is a 0/1 tag followed by the value when present.
 * Decoding walks a SnapshotCursor through FieldReader, which stops at the first error, and
 * requires the data to end right after the last block.
 */
#include "vm/snapshot/snapshot_bytes.h"

#include <algorithm>
#include <functional>

#include "core/utf8.h"

namespace quorrel::vm {

namespace {

std::unexpected<MicrovmError> format_error(std::string text) {
  return std::unexpected(MicrovmError::snapshot(std::move(text)));
}

// Every list item takes at least its 8-byte length: a count larger than the
// remaining data allows can never be satisfied, so it must not size an allocation.
constexpr std::size_t kMinListItemSize = 8;

template <class T>
std::expected<std::vector<T>, MicrovmError> decode_list(SnapshotCursor& cursor, std::string_view utf8_error_prefix) {
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  std::vector<T> out;
  // Caps the reservation at what the remaining data could hold: a claimed count of 4000000000 with
  // 80 bytes left reserves only 10 items, and the loop then fails once read_bytes runs out.
  out.reserve(std::min<std::size_t>(*count, cursor.remaining() / kMinListItemSize));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto item = cursor.read_bytes();
    if (!item) return std::unexpected(item.error());
    // Each item must be valid UTF-8; the first bad item ends decoding with the given prefix
    // followed by a description of the error.
    if (auto bad = core::describe_utf8_error(*item)) return format_error(std::string(utf8_error_prefix) + *bad);
    out.emplace_back(std::string(*item));
  }
  return out;
}

std::expected<void, MicrovmError> encode_list(const auto& items, std::string& out, std::string_view too_many,
                                              auto text_of) {
  // The count is written as a u32, so a list of more than 0xFFFFFFFF items cannot be encoded.
  if (items.size() > 0xFFFFFFFFu) return format_error(std::string(too_many));
  core::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(items.size()));
  // Each item passes through core::utf8_lossy before it is written as a block; decoding rejects
  // any item that is not valid UTF-8.
  for (const auto& item : items) append_snapshot_block(out, core::utf8_lossy(text_of(item)));
  return {};
}

// Tag byte 0 when empty; when present, 1 followed by the 8-byte value, so 5 becomes 01 05 00 00 00
// 00 00 00 00.
void append_opt_u64(std::string& out, const std::optional<std::uint64_t>& v) {
  out.push_back(v ? 1 : 0);
  if (v) core::append_le<std::uint64_t>(out, *v);
}

}  // namespace

// The overflow flag separates an offset computation that wrapped from data that simply ran out.
MicrovmError snapshot_range_error(const core::ByteRangeError& e) {
  return MicrovmError::snapshot(e.overflow ? "snapshot offset overflow"
                                           : "snapshot data ended early while reading fixed-length field");
}

std::expected<bool, MicrovmError> SnapshotCursor::read_bool() {
  auto b = read_u8();
  if (!b) return std::unexpected(b.error());
  // Only 0 and 1 are accepted; any other byte is a format error rather than being read as true.
  if (*b > 1) return format_error("invalid boolean encoding: " + std::to_string(*b));
  return *b == 1;
}

std::expected<std::optional<std::uint64_t>, MicrovmError> SnapshotCursor::read_opt_u64() {
  auto tag = read_u8();
  if (!tag) return std::unexpected(tag.error());
  if (*tag > 1) return format_error("invalid Option<u64> encoding: " + std::to_string(*tag));
  if (*tag == 0) return std::optional<std::uint64_t>{};
  auto v = read_u64();
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint64_t>(*v);
}

std::expected<std::string_view, MicrovmError> SnapshotCursor::read_bytes() {
  auto len = read_u64();
  if (!len) return std::unexpected(len.error());
  std::size_t end = 0;
  // position + len is checked for wraparound before it is compared with the remaining data, so a
  // length of 2^64-1 is reported as an overflow rather than as short data.
  if (__builtin_add_overflow(position(), *len, &end)) return format_error("snapshot offset overflow");
  if (*len > remaining()) return format_error("snapshot data ended early while reading byte block");
  return read_exact(*len);
}

void append_snapshot_block(std::string& out, std::string_view block) {
  core::append_le<std::uint64_t>(out, block.size());
  out.append(block);
}

std::expected<void, MicrovmError> encode_paths(const std::vector<std::filesystem::path>& paths, std::string& out) {
  // Paths are written from their native string form.
  return encode_list(paths, out, "path count exceeds u32 limit",
                     [](const std::filesystem::path& p) -> const std::string& { return p.native(); });
}

std::expected<void, MicrovmError> encode_strings(const std::vector<std::string>& strings, std::string& out) {
  return encode_list(strings, out, "string count exceeds u32 limit", [](const std::string& s) -> const std::string& { return s; });
}

std::expected<std::vector<std::filesystem::path>, MicrovmError> decode_paths(SnapshotCursor& cursor) {
  return decode_list<std::filesystem::path>(cursor, "path is not valid UTF-8: ");
}

std::expected<std::vector<std::string>, MicrovmError> decode_strings(SnapshotCursor& cursor) {
  return decode_list<std::string>(cursor, "failed to decode UTF-8 string: ");
}

std::expected<std::filesystem::path, MicrovmError> decode_path(SnapshotCursor& cursor) {
  auto item = cursor.read_bytes();
  if (!item) return std::unexpected(item.error());
  if (auto bad = core::describe_utf8_error(*item)) return format_error("path is not valid UTF-8: " + *bad);
  return std::filesystem::path(std::string(*item));
}

std::expected<core::SeccompProfile, MicrovmError> u8_to_seccomp(std::uint8_t value) {
  auto profile = core::seccomp_profile_from_value(value);
  if (!profile) return format_error("invalid seccomp profile encoding: " + std::to_string(value));
  return *profile;
}

// The field order here must match decode_snapshot_bytes exactly. Callers append the memory and
// vcpu blocks after this header.
std::expected<std::string, MicrovmError> encode_snapshot_header(const core::SandboxConfig& sc, const MicrovmConfig& mc) {
  std::string out(kSnapshotBytesMagic);
  core::append_le<std::uint16_t>(out, kSnapshotBytesVersion);
  if (auto ok = encode_paths(sc.fs_readonly, out); !ok) return std::unexpected(ok.error());
  if (auto ok = encode_paths(sc.fs_readwrite, out); !ok) return std::unexpected(ok.error());
  out.push_back(sc.deny_network ? 1 : 0);
  append_opt_u64(out, sc.memory_limit_mb);
  append_opt_u64(out, sc.cpu_quota_us);
  // The seccomp profile and, below, vcpu_count are each written as a single byte; the decoder maps
  // the profile back through u8_to_seccomp.
  out.push_back(static_cast<char>(sc.seccomp_profile));
  out.push_back(sc.allow_fork ? 1 : 0);
  if (auto ok = encode_strings(sc.allowed_http_domains, out); !ok) return std::unexpected(ok.error());
  out.push_back(static_cast<char>(mc.vcpu_count));
  core::append_le<std::uint32_t>(out, mc.memory_mb);
  append_opt_u64(out, mc.cpu_quota_us);
  // Paths and the image digest pass through core::utf8_lossy, because decode_path and read_text
  // reject text that is not valid UTF-8.
  append_snapshot_block(out, core::utf8_lossy(mc.kernel_path.native()));
  append_snapshot_block(out, core::utf8_lossy(mc.rootfs_path.native()));
  append_snapshot_block(out, core::utf8_lossy(mc.image_path.native()));
  append_snapshot_block(out, core::utf8_lossy(mc.image_sha256));
  return out;
}

namespace {

// Reads fields in order into their targets; after the first failure nothing
// more is read and that failure is kept.
class FieldReader {
 public:
  explicit FieldReader(SnapshotCursor& cursor) : cursor_(cursor) {}

  // read_field may be any callable that takes the cursor, including member pointers such as
  // &SnapshotCursor::read_bool, which std::invoke calls on cursor_.
  template <class T, class Read>
  void read(T& target, Read&& read_field) {
    // After a failure, later targets keep their default values and the cursor does not advance any
    // further.
    if (error_) return;
    auto value = std::invoke(std::forward<Read>(read_field), cursor_);
    if (value) {
      target = std::move(*value);
    } else {
      error_ = std::move(value.error());
    }
  }
  const std::optional<MicrovmError>& error() const { return error_; }

 private:
  SnapshotCursor& cursor_;
  std::optional<MicrovmError> error_;
};

std::expected<std::string, MicrovmError> read_text(SnapshotCursor& cursor) {
  auto item = cursor.read_bytes();
  if (!item) return std::unexpected(item.error());
  if (auto bad = core::describe_utf8_error(*item)) return format_error("failed to decode UTF-8 string: " + *bad);
  return std::string(*item);
}

std::expected<core::SeccompProfile, MicrovmError> read_seccomp(SnapshotCursor& cursor) {
  auto value = cursor.read_u8();
  if (!value) return std::unexpected(value.error());
  return u8_to_seccomp(*value);
}

}  // namespace

std::expected<SnapshotBytesView, MicrovmError> decode_snapshot_bytes(std::string_view bytes) {
  SnapshotCursor cursor(bytes);
  auto magic = cursor.read_exact(kSnapshotBytesMagic.size());
  if (!magic) return std::unexpected(magic.error());
  if (*magic != kSnapshotBytesMagic) return format_error("snapshot magic mismatch");
  auto version = cursor.read_u16();
  if (!version) return std::unexpected(version.error());
  // Both the current version and the older one without image fields are accepted;
  // encode_snapshot_header always writes kSnapshotBytesVersion.
  if (*version != kSnapshotBytesVersion && *version != kSnapshotBytesVersionWithoutImage) {
    return format_error("unsupported snapshot version: " + std::to_string(*version));
  }

  SnapshotBytesView out;
  FieldReader r(cursor);
  core::SandboxConfig& sc = out.sandbox_config;
  r.read(sc.fs_readonly, decode_paths);
  r.read(sc.fs_readwrite, decode_paths);
  r.read(sc.deny_network, &SnapshotCursor::read_bool);
  r.read(sc.memory_limit_mb, &SnapshotCursor::read_opt_u64);
  r.read(sc.cpu_quota_us, &SnapshotCursor::read_opt_u64);
  r.read(sc.seccomp_profile, read_seccomp);
  r.read(sc.allow_fork, &SnapshotCursor::read_bool);
  r.read(sc.allowed_http_domains, decode_strings);
  MicrovmConfig& mc = out.microvm_config;
  r.read(mc.vcpu_count, &SnapshotCursor::read_u8);
  r.read(mc.memory_mb, &SnapshotCursor::read_u32);
  r.read(mc.cpu_quota_us, &SnapshotCursor::read_opt_u64);
  r.read(mc.kernel_path, decode_path);
  r.read(mc.rootfs_path, decode_path);
  // Data in the older version has no image path or digest; those fields keep their default values.
  if (*version == kSnapshotBytesVersion) {
    r.read(mc.image_path, decode_path);
    r.read(mc.image_sha256, read_text);
  }
  // read_bytes returns views into `bytes`, so the memory and vcpu_state of the result are valid
  // only while that buffer lives.
  r.read(out.memory, &SnapshotCursor::read_bytes);
  r.read(out.vcpu_state, &SnapshotCursor::read_bytes);
  if (r.error()) return std::unexpected(*r.error());
  // Bytes after the vcpu block are refused, so a valid prefix followed by extra data does not
  // decode.
  if (!cursor.at_end()) return format_error("unrecognized data at end of snapshot");
  return out;
}

}  // namespace quorrel::vm
