/*
 * Converts a byte-range failure of the little-endian cursor into a snapshot-format error, and
 * reads u32-length-prefixed byte blocks; any read failure passes through as the error.
 */
#include "vm/kvm/state/byte_cursor.h"

namespace quorrel::vm {

MicrovmError runtime_state_range_error(const core::ByteRangeError& e) {
  const std::string text = e.overflow ? "byte range length calculation overflow"
                                      : "byte range out of bounds: offset=" + std::to_string(e.offset) +
                                            ", len=" + std::to_string(e.len) + ", total=" + std::to_string(e.total);
  // The backend error's rendered text, not the error itself, becomes the snapshot error's message.
  return MicrovmError::snapshot(MicrovmError::backend(text).to_string());
}

std::expected<std::string, MicrovmError> ByteCursor::read_bytes() {
  auto len = read_u32();
  if (!len) return std::unexpected(len.error());
  auto b = read_exact(*len);
  if (!b) return std::unexpected(b.error());
  return std::string(*b);
}

}  // namespace quorrel::vm
