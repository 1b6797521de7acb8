#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/little_endian.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// A range failure of the runtime state blob: a snapshot-format error whose
// text is the Display of a backend error: "KVM backend error: byte range out
// of bounds: offset=…, len=…, total=…".
MicrovmError runtime_state_range_error(const core::ByteRangeError& e);

// Bounded little-endian reader of the runtime state blob.
class ByteCursor : public core::LittleEndianCursor<MicrovmError, runtime_state_range_error> {
 public:
  using LittleEndianCursor::LittleEndianCursor;

  // An unsigned 32-bit length, then that many bytes, copied.
  std::expected<std::string, MicrovmError> read_bytes();
};

}  // namespace quorrel::vm
