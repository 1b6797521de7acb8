#include "vm/kvm/state/byte_cursor.h"

#include "vm/kvm/state/little_endian.h"


namespace quorrel::vm {

namespace {

std::unexpected<MicrovmError> range_error(std::string text) {
  return std::unexpected(MicrovmError::snapshot(MicrovmError::backend(std::move(text)).to_string()));
}

}  // namespace

std::expected<std::string_view, MicrovmError> ByteCursor::read_exact(std::size_t n) {
  std::size_t end = 0;
  if (__builtin_add_overflow(pos_, n, &end)) return range_error("byte range length calculation overflow");
  if (end > data_.size()) {
    return range_error("byte range out of bounds: offset=" + std::to_string(pos_) + ", len=" + std::to_string(n) +
                       ", total=" + std::to_string(data_.size()));
  }
  auto out = data_.substr(pos_, n);
  pos_ = end;
  return out;
}

std::expected<std::uint8_t, MicrovmError> ByteCursor::read_u8() { return read_le<std::uint8_t>(*this); }

std::expected<std::uint32_t, MicrovmError> ByteCursor::read_u32() { return read_le<std::uint32_t>(*this); }

std::expected<std::uint64_t, MicrovmError> ByteCursor::read_u64() { return read_le<std::uint64_t>(*this); }

std::expected<std::string, MicrovmError> ByteCursor::read_bytes() {
  auto len = read_u32();
  if (!len) return std::unexpected(len.error());
  auto b = read_exact(*len);
  if (!b) return std::unexpected(b.error());
  return std::string(*b);
}

}  // namespace quorrel::vm
