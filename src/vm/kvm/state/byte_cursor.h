#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// Bounded little-endian reader over a borrowed byte string (the runtime
// state blob). The position only grows; every read checks its length
// against what remains before touching or allocating anything. Failures are
// snapshot-format errors whose text is the Display of a backend error:
// "KVM backend error: byte range out of bounds: offset=…, len=…, total=…".
class ByteCursor {
 public:
  explicit ByteCursor(std::string_view data) : data_(data) {}

  // The next n bytes, borrowed from the underlying string.
  std::expected<std::string_view, MicrovmError> read_exact(std::size_t n);
  std::expected<std::uint8_t, MicrovmError> read_u8();
  std::expected<std::uint32_t, MicrovmError> read_u32();
  std::expected<std::uint64_t, MicrovmError> read_u64();
  // An unsigned 32-bit length, then that many bytes, copied.
  std::expected<std::string, MicrovmError> read_bytes();

  std::size_t position() const { return pos_; }
  std::size_t total() const { return data_.size(); }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace quorrel::vm
