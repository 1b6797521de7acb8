#pragma once

// Walking a file as the kernel stores it: extents that hold data and holes
// that read as zeros (lseek SEEK_DATA / SEEK_HOLE; tmpfs, memfd and the
// common disk file systems report real holes, others report one data extent).
#include <cstdint>
#include <expected>
#include <functional>

#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

enum class ExtentKind : std::uint8_t { Data, Hole };

using ExtentVisitor =
    std::function<std::expected<void, MicrovmError>(ExtentKind kind, std::uint64_t offset, std::uint64_t length)>;

// Calls `visit` for consecutive, non-empty pieces that cover [begin, end) of
// `fd` in order, stopping at the first error (the visitor's, or an I/O error
// of lseek). Bytes past the end of the file count as a hole. Moves the file
// offset of `fd` (shared by every descriptor of its open file description).
std::expected<void, MicrovmError> for_each_extent(int fd, std::uint64_t begin, std::uint64_t end,
                                                  const ExtentVisitor& visit);

}  // namespace quorrel::vm
