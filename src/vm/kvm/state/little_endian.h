#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorrel::vm {

// Appends v to out in little-endian byte order (the order of every binary
// format of the snapshot layer).
template <class T>
void append_le(std::string& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
}

// Reads a T from the first sizeof(T) bytes of bytes (the caller checked the length).
template <class T>
T load_le(std::string_view bytes) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(static_cast<std::uint8_t>(bytes[i])) << (8 * i));
  return v;
}

// Reads a little-endian T through a bounded cursor's read_exact.
template <class T, class Cursor>
auto read_le(Cursor& cursor) -> std::expected<T, typename decltype(cursor.read_exact(0))::error_type> {
  auto bytes = cursor.read_exact(sizeof(T));
  if (!bytes) return std::unexpected(bytes.error());
  return load_le<T>(*bytes);
}

}  // namespace quorrel::vm
