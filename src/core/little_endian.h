#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorrel::core {

// Appends v to out in little-endian byte order (the order of every binary
// format the host writes).
template <class T>
void append_le(std::string& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
  }
}

// Reads a T from the first sizeof(T) bytes of bytes (the caller checked the length).
template <class T>
T load_le(std::string_view bytes) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    v |= static_cast<T>(static_cast<T>(static_cast<std::uint8_t>(bytes[i])) << (8 * i));
  }
  return v;
}

// A read past the end of a cursor's bytes: `len` bytes wanted at `offset`
// of `total`; `overflow` when offset + len does not fit in a size_t.
struct ByteRangeError {
  std::size_t offset = 0;
  std::size_t len = 0;
  std::size_t total = 0;
  bool overflow = false;
};

// Bounded little-endian reader over borrowed bytes. The position only
// grows; every read checks its length against what remains before touching
// anything, so a length read from the input can never size an allocation
// that the input does not back. Each format turns a range failure into its
// own error with `range_error`.
template <class Error, Error (*range_error)(const ByteRangeError&)>
class LittleEndianCursor {
 public:
  explicit LittleEndianCursor(std::string_view data) : data_(data) {}

  // The next n bytes, borrowed from the input.
  std::expected<std::string_view, Error> read_exact(std::size_t n) {
    std::size_t end = 0;
    if (__builtin_add_overflow(pos_, n, &end)) {
      return std::unexpected(range_error(ByteRangeError{pos_, n, data_.size(), true}));
    }
    if (end > data_.size()) return std::unexpected(range_error(ByteRangeError{pos_, n, data_.size(), false}));
    auto out = data_.substr(pos_, n);
    pos_ = end;
    return out;
  }

  template <class T>
  std::expected<T, Error> read_le() {
    auto bytes = read_exact(sizeof(T));
    if (!bytes) return std::unexpected(bytes.error());
    return load_le<T>(*bytes);
  }
  std::expected<std::uint8_t, Error> read_u8() { return read_le<std::uint8_t>(); }
  std::expected<std::uint16_t, Error> read_u16() { return read_le<std::uint16_t>(); }
  std::expected<std::uint32_t, Error> read_u32() { return read_le<std::uint32_t>(); }
  std::expected<std::uint64_t, Error> read_u64() { return read_le<std::uint64_t>(); }

  std::size_t position() const { return pos_; }
  std::size_t total() const { return data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace quorrel::core
