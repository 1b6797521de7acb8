/*
 * Turns the three lengths of a golden image into byte offsets, writes the header, key and runtime
 * state that come before the padding, and reads the fixed header back. Writers call
 * golden_image_layout first, since encoding relies on its caps; the decoder checks only the magic
 * and the version.
 */
#include "vm/golden/golden_image_format.h"

#include <limits>

#include "core/little_endian.h"

namespace quorrel::vm {

namespace {

// Every read past the end of the header reports this one text.
std::string header_too_short(const core::ByteRangeError&) { return "header is truncated"; }

using HeaderCursor = core::LittleEndianCursor<std::string, header_too_short>;

}  // namespace

std::optional<GoldenImageLayout> golden_image_layout(std::uint64_t key_size, std::uint64_t state_size,
                                                     std::uint64_t memory_size) {
  if (key_size > kMaxGoldenKeyBytes || state_size > kMaxGoldenStateBytes) return std::nullopt;
  GoldenImageLayout layout;
  layout.key_offset = kGoldenHeaderSize;
  layout.state_offset = layout.key_offset + key_size;
  layout.state_end = layout.state_offset + state_size;
  // Rounds the end of the state up to a page: a 100-byte key and a 1000-byte state end at 1140, so
  // memory starts at 4096.
  layout.memory_offset = (layout.state_end + kGoldenPageSize - 1) / kGoldenPageSize * kGoldenPageSize;
  layout.memory_size = memory_size;
  constexpr auto kMaxFileSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The caps above keep memory_offset far below the int64 limit, so this subtraction cannot wrap,
  // and comparing against it keeps the additions below within an off_t.
  if (memory_size > kMaxFileSize - layout.memory_offset - kGoldenDigestSize) return std::nullopt;
  layout.digest_offset = layout.memory_offset + memory_size;
  layout.file_size = layout.digest_offset + kGoldenDigestSize;
  return layout;
}

std::string encode_golden_prefix(std::string_view key, std::string_view runtime_state,
                                 const GoldenImageLayout& layout) {
  std::string out;
  out.reserve(layout.state_end);
  out.append(kGoldenMagic);
  core::append_le<std::uint32_t>(out, kGoldenFormatVersion);
  // Given the caller's golden_image_layout check, the key is at most 64 KiB, so the cast keeps its
  // length.
  core::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(key.size()));
  core::append_le<std::uint64_t>(out, runtime_state.size());
  core::append_le<std::uint64_t>(out, layout.memory_size);
  core::append_le<std::uint64_t>(out, layout.memory_offset);
  out.append(key);
  out.append(runtime_state);
  return out;
}

std::expected<GoldenHeader, std::string> decode_golden_header(std::string_view bytes) {
  HeaderCursor cursor(bytes);
  auto magic = cursor.read_exact(kGoldenMagic.size());
  if (!magic) return std::unexpected(magic.error());
  if (*magic != kGoldenMagic) return std::unexpected(std::string("bad magic number"));
  GoldenHeader header;
  auto version = cursor.read_u32();
  if (!version) return std::unexpected(version.error());
  header.version = *version;
  if (header.version != kGoldenFormatVersion) {
    return std::unexpected("format version " + std::to_string(header.version) + ", expected " +
                           std::to_string(kGoldenFormatVersion));
  }
  auto key_size = cursor.read_u32();
  if (!key_size) return std::unexpected(key_size.error());
  header.key_size = *key_size;
  // The three 64-bit fields in stored order: state length, memory size, memory offset.
  for (std::uint64_t* field : {&header.state_size, &header.memory_size, &header.memory_offset}) {
    auto value = cursor.read_u64();
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }
  return header;
}

}  // namespace quorrel::vm
