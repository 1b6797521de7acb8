#pragma once

#include <cstddef>
#include <optional>

#include "host_frame.h"
#include "transport.h"

namespace quorrel::agent {

// Reads host frames from a transport: headers byte by byte, payloads by
// length in one read. An announced length above the frame's limit
// (protocol/wire.h) is refused and its payload skipped. Every problem is reported as a MalformedFrame and the
// reader resynchronises (skips an announced payload, or the rest of the
// line and whatever else is pending), so a broken frame never desynchronises
// the next one.
class FrameReader {
 public:
  explicit FrameReader(Transport& transport) : transport_(transport) {}

  // Waits for the next frame; nullopt at the end of the input. Empty lines
  // are skipped.
  std::optional<HostFrame> read_frame();

 private:
  Transport& transport_;
};

}  // namespace quorrel::agent
