#pragma once

// The on-disk format of a golden image: the state of a booted microVM that
// later processes clone instead of booting. All integers little-endian.
//
//   offset          size  field
//   0               8     magic "QGOLDEN1"
//   8               4     format version (kGoldenFormatVersion)
//   12              4     key length K (at most kMaxGoldenKeyBytes)
//   16              8     runtime state length S (at most kMaxGoldenStateBytes)
//   24              8     memory size M
//   32              8     memory offset: 40 + K + S rounded up to kGoldenPageSize
//   40              K     key (the caller's cache key, compared on load)
//   40 + K          S     runtime state
//   40 + K + S      ...   zero padding up to the memory offset
//   memory offset   M     guest memory; zero pages are holes of a sparse file
//   memory offset+M 32    SHA-256 of every byte before it
//
// The file is exactly memory offset + M + 32 bytes long. The memory offset is
// page-aligned so that the memory can be mapped straight from the file. The
// digest detects a torn or damaged file, not a forged one: trust comes from
// the file being the user's own and private to them.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorrel::vm {

inline constexpr std::string_view kGoldenMagic = "QGOLDEN1";
inline constexpr std::uint32_t kGoldenFormatVersion = 1;
inline constexpr std::uint64_t kGoldenHeaderSize = 40;
inline constexpr std::uint64_t kGoldenPageSize = 4096;
inline constexpr std::uint64_t kGoldenDigestSize = 32;
inline constexpr std::uint64_t kMaxGoldenKeyBytes = 64 * 1024;
inline constexpr std::uint64_t kMaxGoldenStateBytes = 64 * 1024 * 1024;

// Where each part of an image lies, derived from the three lengths.
struct GoldenImageLayout {
  std::uint64_t key_offset = 0;
  std::uint64_t state_offset = 0;
  std::uint64_t state_end = 0;  // where the padding starts
  std::uint64_t memory_offset = 0;
  std::uint64_t memory_size = 0;
  std::uint64_t digest_offset = 0;  // the end of the digested bytes
  std::uint64_t file_size = 0;

  friend bool operator==(const GoldenImageLayout&, const GoldenImageLayout&) = default;
};

// The layout for the given lengths; nullopt when a length is over its cap
// or the file size would not fit in an off_t.
std::optional<GoldenImageLayout> golden_image_layout(std::uint64_t key_size, std::uint64_t state_size,
                                                     std::uint64_t memory_size);

// The fixed-size header fields as stored.
struct GoldenHeader {
  std::uint32_t version = 0;
  std::uint32_t key_size = 0;
  std::uint64_t state_size = 0;
  std::uint64_t memory_size = 0;
  std::uint64_t memory_offset = 0;
};

// Header, key and runtime state: the bytes before the padding. The caller
// checked the lengths with golden_image_layout.
std::string encode_golden_prefix(std::string_view key, std::string_view runtime_state, const GoldenImageLayout& layout);

// Decodes the first kGoldenHeaderSize bytes; a wrong magic or an unknown
// version is an error text. Lengths are not checked here.
std::expected<GoldenHeader, std::string> decode_golden_header(std::string_view bytes);

}  // namespace quorrel::vm
