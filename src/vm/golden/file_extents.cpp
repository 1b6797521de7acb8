#include "vm/golden/file_extents.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/io_error.h"

namespace quorrel::vm {

std::expected<void, MicrovmError> for_each_extent(int fd, std::uint64_t begin, std::uint64_t end,
                                                  const ExtentVisitor& visit) {
  std::uint64_t pos = begin;
  while (pos < end) {
    std::uint64_t data = end;
    const off_t found = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (found >= 0) {
      data = std::min(static_cast<std::uint64_t>(found), end);
    } else if (errno == EINVAL) {
      // A file that cannot tell its holes: read it all.
      return visit(ExtentKind::Data, pos, end - pos);
    } else if (errno != ENXIO) {  // ENXIO: no data at or after pos
      return std::unexpected(MicrovmError::io(core::IoError::last_os_error()));
    }
    if (data > pos) {
      if (auto ok = visit(ExtentKind::Hole, pos, data - pos); !ok) return ok;
    }
    if (data >= end) break;
    const off_t hole = ::lseek(fd, static_cast<off_t>(data), SEEK_HOLE);
    if (hole < 0) return std::unexpected(MicrovmError::io(core::IoError::last_os_error()));
    // The end of the file is a hole, so a data extent always ends; a file
    // that shrank meanwhile reports nothing beyond pos: read the rest.
    const std::uint64_t data_end = static_cast<std::uint64_t>(hole) > data ? std::min<std::uint64_t>(hole, end) : end;
    if (auto ok = visit(ExtentKind::Data, data, data_end - data); !ok) return ok;
    pos = data_end;
  }
  return {};
}

}  // namespace quorrel::vm
