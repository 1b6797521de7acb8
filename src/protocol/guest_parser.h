#pragma once

// Incremental parser of what the guest agent sends: finds the one frame or
// line at the start of a buffer of received bytes, or says how many bytes
// it needs before looking again. It only reads the buffer; the caller drops
// `consumed` bytes of a frame or line it has taken.
//
//   std::string buf = ...;                       // bytes received so far
//   quorrel::protocol::GuestItem item = quorrel::protocol::scan_guest_item(buf);
//   if (item.kind == quorrel::protocol::GuestItem::Kind::Frame) buf.erase(0, item.consumed);
//
// The error texts are the host's diagnostics of a broken frame.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/wire.h"

namespace quorrel::protocol {

struct FsResultFrame {
  std::uint8_t status = 0;
  std::string data;
  friend bool operator==(const FsResultFrame&, const FsResultFrame&) = default;
};
struct HttpRequestFrame {
  std::uint32_t id = 0;
  std::string json;  // not yet checked to be UTF-8
  friend bool operator==(const HttpRequestFrame&, const HttpRequestFrame&) = default;
};
struct StreamStartFrame {
  std::uint32_t id = 0;
  friend bool operator==(const StreamStartFrame&, const StreamStartFrame&) = default;
};
// STREAM:STDOUT and STREAM:STDERR: one shape, two types.
template <OutputStream Stream>
struct StreamDataFrame {
  std::uint32_t id = 0;
  std::string data;
  friend bool operator==(const StreamDataFrame&, const StreamDataFrame&) = default;
};
using StreamStdoutFrame = StreamDataFrame<OutputStream::Stdout>;
using StreamStderrFrame = StreamDataFrame<OutputStream::Stderr>;
struct StreamEndFrame {
  std::uint32_t id = 0;
  std::int32_t exit_code = 0;
  friend bool operator==(const StreamEndFrame&, const StreamEndFrame&) = default;
};
struct StreamTimeoutFrame {
  std::uint32_t id = 0;
  friend bool operator==(const StreamTimeoutFrame&, const StreamTimeoutFrame&) = default;
};

// The reply to an ENTROPY frame: "ENTROPY:OK" or "ENTROPY:FAILED:{text}".
struct EntropyReplyFrame {
  bool ok = false;
  std::string escaped_failure;  // FAILED: the text as sent (OUTPUT escapes)
  friend bool operator==(const EntropyReplyFrame&, const EntropyReplyFrame&) = default;
};

// A guest frame: length-prefixed, or a reply line the host must not take
// for console text.
using GuestFrame = std::variant<FsResultFrame, HttpRequestFrame, StreamStartFrame, StreamStdoutFrame,
                                StreamStderrFrame, StreamEndFrame, StreamTimeoutFrame, EntropyReplyFrame>;

struct GuestItem {
  enum class Kind { Incomplete, Line, Frame, Error };
  Kind kind = Kind::Incomplete;
  // Line and Frame: bytes taken, the final newline included.
  std::size_t consumed = 0;
  // Incomplete: the buffer size (or a newline) at which scanning again can
  // tell more; SIZE_MAX means "at the next newline".
  std::size_t resume_at = 0;
  // Incomplete inside a counted payload: the buffer holds payload bytes up
  // to this size (they are data, carriage returns included).
  std::size_t payload_end = 0;
  std::string_view line;  // Line: the bytes before the newline (a view into the buffer)
  std::optional<GuestFrame> frame;
  std::string error;
};

GuestItem scan_guest_item(std::string_view buffer);

// An "OUTPUT:" line split into its stream and escaped text; nullopt for
// any other line. Without selector the text goes to stdout.
struct OutputLine {
  OutputStream stream = OutputStream::Stdout;
  std::string_view escaped;
};
std::optional<OutputLine> split_output_line(std::string_view line);

// Appends the bytes an escaped OUTPUT text stands for (\\ \n \r \t \xHH).
// `text` is valid UTF-8 (lines are decoded before they are unescaped).
std::expected<void, std::string> unescape_output(std::string_view text, std::string& out);

// The value of an "EXIT:" line (decimal i32 with optional sign), or the
// reason it is not one.
std::expected<std::int32_t, std::string> parse_exit_code(std::string_view text);

}  // namespace quorrel::protocol
