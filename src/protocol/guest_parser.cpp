/*
 * Parses the bytes the guest sends, one item at a time, from the start of an unconsumed buffer.
 * scan_guest_item dispatches on the head: FS result, HTTP request and stream frames carry
 * length-prefixed payloads and are read field by field with a FrameCursor, which records why it
 * stopped. Entropy replies and all other text are taken a line at a time. The result is a Frame or
 * Line with its consumed byte count, an Error, or an incomplete item whose resume_at is the buffer
 * size at which a new scan can progress. OUTPUT and exit-code text is taken apart afterwards by
 * split_output_line, unescape_output and parse_exit_code.
 */
#include "protocol/guest_parser.h"

#include <limits>

namespace quorrel::protocol {

namespace {

constexpr std::string_view kStreamHeads[] = {kStreamStartHead, kStreamStdoutHead, kStreamStderrHead, kStreamEndHead,
                                             kStreamTimeoutHead};

constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;
constexpr std::uint64_t kI32Max = 2147483647u;
// As a resume_at, no buffer size reaches it: it means scan again once a newline has arrived.
constexpr std::size_t kResumeOnNewline = std::numeric_limits<std::size_t>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The offending byte of a frame as a character (bytes above 0x7F as the
// code point of the same value).
std::string render_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x80) return std::string(1, c);
  std::string s;
  s.push_back(static_cast<char>(0xC0 | (b >> 6)));
  s.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  return s;
}

GuestItem incomplete(std::size_t resume_at) {
  GuestItem item;
  item.resume_at = resume_at;
  return item;
}

// The newline after the payload sits at payload_end, so the buffer must reach payload_end + 1
// bytes before the frame can finish.
GuestItem inside_payload(std::size_t payload_end) {
  GuestItem item;
  item.resume_at = payload_end + 1;
  item.payload_end = payload_end;
  return item;
}

GuestItem failure(std::string text) {
  GuestItem item;
  item.kind = GuestItem::Kind::Error;
  item.error = std::move(text);
  return item;
}

GuestItem frame_item(GuestFrame frame, std::size_t consumed) {
  GuestItem item;
  item.kind = GuestItem::Kind::Frame;
  item.consumed = consumed;
  item.frame = std::move(frame);
  return item;
}

// Cursor over the buffer of one frame. Each step returns false when the frame
// cannot be finished (`outcome` then holds Incomplete or Error).
class FrameCursor {
 public:
  FrameCursor(std::string_view buf, std::size_t pos) : buf_(buf), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= buf_.size(); }
  GuestItem& outcome() { return outcome_; }

  // At least one digit is required, and leading zeros are accepted. The overflow test is v * 10 +
  // digit <= max, rearranged so that it cannot itself overflow.
  bool number(std::uint64_t& out) {
    if (pos_ >= buf_.size()) return incomplete_next();
    if (!is_digit(buf_[pos_])) return fail("guest FSRESULT missing numeric field");
    std::uint64_t v = 0;
    while (pos_ < buf_.size() && is_digit(buf_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(buf_[pos_] - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fail("guest FSRESULT numeric field overflow");
      v = v * 10 + digit;
      ++pos_;
    }
    // Digits that run to the buffer's end may continue in the next bytes, so even a parsed value
    // is not yet final.
    if (pos_ >= buf_.size()) return incomplete_next();  // the field may go on
    out = v;
    return true;
  }

  // A number that must fit u32, checked with the frame's own message.
  bool id(std::string_view range_message, std::uint32_t& id) {
    std::uint64_t v = 0;
    if (!number(v)) return false;
    if (v > kU32Max) return fail(std::string(range_message) + std::to_string(v));
    id = static_cast<std::uint32_t>(v);
    return true;
  }

  // A length that must not exceed `limit`, followed by ':'.
  bool length(std::uint64_t limit, std::string_view field, std::string_view what, std::string_view colon_message,
              std::uint64_t& len) {
    if (!number(len)) return false;
    if (len > limit) {
      return fail(std::string(what) + " exceeds limit: " + std::string(field) + "=" + std::to_string(len) +
                  ", max=" + std::to_string(limit));
    }
    return expect(':', colon_message);
  }

  // The byte at the cursor, which must exist after a successful number().
  char peek() const { return buf_[pos_]; }

  bool expect(char wanted, std::string_view message_prefix) {
    if (pos_ >= buf_.size()) return incomplete_next();
    if (buf_[pos_] != wanted) return fail(std::string(message_prefix) + render_byte(buf_[pos_]));
    ++pos_;
    return true;
  }

  void skip() { ++pos_; }

  // `len` payload bytes followed by a newline.
  bool payload(std::uint64_t len, std::string_view overflow_message, std::string_view newline_message,
               std::string& out) {
    const std::size_t start = pos_;
    // Ensures that start + len + 1, the index after the newline, fits in size_t, so the bounds
    // test below cannot wrap.
    if (len > std::numeric_limits<std::size_t>::max() - start - 1) return fail(std::string(overflow_message));
    const std::size_t end = start + static_cast<std::size_t>(len);
    // Example: with start 12 and len 3, end is 15, and a buffer of 15 bytes or fewer is incomplete
    // with resume_at 16.
    if (buf_.size() <= end) {
      outcome_ = inside_payload(end);
      return false;
    }
    if (buf_[end] != '\n') return fail(std::string(newline_message));
    // The payload itself may hold any byte, newlines included; only the byte right after it is
    // checked.
    out.assign(buf_.substr(start, static_cast<std::size_t>(len)));
    pos_ = end + 1;
    return true;
  }

  bool fail(std::string text) {
    outcome_ = failure(std::move(text));
    return false;
  }

 private:
  // One more byte may settle the field, so the buffer is looked at again at its size plus one.
  bool incomplete_next() {
    outcome_ = incomplete(buf_.size() + 1);
    return false;
  }

  std::string_view buf_;
  std::size_t pos_;
  GuestItem outcome_;
};

// Two shapes: status and newline, or status, ':', length, ':' and data. "FSRESULT:1:2:ab\n" yields
// status 1, data "ab" and 16 consumed bytes.
GuestItem parse_fs_result(std::string_view buf) {
  FrameCursor c(buf, kFsResultHead.size());
  std::uint64_t status = 0;
  if (!c.number(status)) return std::move(c.outcome());
  // The status must fit the frame's u8 field, so 0 to 255.
  if (status > 255) return failure("guest FSRESULT status code exceeds u8 range: " + std::to_string(status));
  const char sep = c.peek();
  // consumed is pos + 1 so that the newline is included; "FSRESULT:0\n" consumes 11 bytes.
  if (sep == '\n') return frame_item(FsResultFrame{static_cast<std::uint8_t>(status), {}}, c.pos() + 1);
  if (sep != ':') return failure("guest FSRESULT 状态字段后缺少分隔符: " + render_byte(sep));
  c.skip();
  std::uint64_t len = 0;
  std::string data;
  if (!c.length(kFsDataLimit, "data_len", "guest FSRESULT data_len", "guest FSRESULT 数据长度字段后缺少冒号: ", len) ||
      !c.payload(len, "guest FSRESULT data length overflow", "guest FSRESULT frame does not end with newline", data)) {
    return std::move(c.outcome());
  }
  return frame_item(FsResultFrame{static_cast<std::uint8_t>(status), std::move(data)}, c.pos());
}

// Shape "{id}:{len}:{json}\n", with the length bounded by kHttpRequestLimit.
GuestItem parse_http_request(std::string_view buf) {
  FrameCursor c(buf, kHttpRequestHead.size());
  std::uint32_t id = 0;
  std::uint64_t len = 0;
  std::string json;
  if (!c.id("guest HTTP:REQUEST id exceeds u32 range: ", id) ||
      !c.expect(':', "guest HTTP:REQUEST id 字段后缺少冒号: ") ||
      !c.length(kHttpRequestLimit, "json_len", "guest HTTP:REQUEST json_len", "guest HTTP:REQUEST 长度字段后缺少冒号: ",
                len) ||
      !c.payload(len, "guest HTTP:REQUEST JSON length overflow", "guest HTTP:REQUEST frame does not end with newline",
                 json)) {
    return std::move(c.outcome());
  }
  return frame_item(HttpRequestFrame{id, std::move(json)}, c.pos());
}

// Same shape as the HTTP request, bounded by kStreamDataLimit; stream decides both the head
// skipped and the frame type returned.
GuestItem parse_stream_data(std::string_view buf, OutputStream stream) {
  const auto head = stream == OutputStream::Stdout ? kStreamStdoutHead : kStreamStderrHead;
  FrameCursor c(buf, head.size());
  std::uint32_t id = 0;
  std::uint64_t len = 0;
  std::string data;
  if (!c.id("guest STREAM id exceeds u32 range: ", id) || !c.expect(':', "guest STREAM id 字段后缺少冒号: ") ||
      !c.length(kStreamDataLimit, "data_len", "guest STREAM data_len", "guest STREAM 数据长度字段后缺少冒号: ", len) ||
      !c.payload(len, "guest STREAM data length overflow", "guest STREAM frame does not end with newline", data)) {
    return std::move(c.outcome());
  }
  if (stream == OutputStream::Stdout) return frame_item(StreamStdoutFrame{id, std::move(data)}, c.pos());
  return frame_item(StreamStderrFrame{id, std::move(data)}, c.pos());
}

GuestItem parse_stream_end(std::string_view buf) {
  FrameCursor c(buf, kStreamEndHead.size());
  std::uint32_t id = 0;
  if (!c.id("guest STREAM:END id exceeds u32 range: ", id) || !c.expect(':', "guest STREAM:END id 字段后缺少冒号: ")) {
    return std::move(c.outcome());
  }
  // A sign can only be looked at once a byte exists after the colon.
  if (c.at_end()) return incomplete(buf.size() + 1);
  const bool negative = c.peek() == '-';
  if (negative) c.skip();
  std::uint64_t magnitude = 0;
  if (!c.number(magnitude)) return std::move(c.outcome());
  // Magnitudes up to 2147483647 are accepted with either sign, so codes range from -2147483647 to
  // 2147483647.
  if (magnitude > kI32Max) return failure("guest STREAM numeric field exceeds i32 range: " + std::to_string(magnitude));
  if (!c.expect('\n', "guest STREAM:END 退出码字段后缺少换行: ")) return std::move(c.outcome());
  const auto value = static_cast<std::int32_t>(magnitude);
  return frame_item(StreamEndFrame{id, negative ? -value : value}, c.pos());
}

// STREAM:START and STREAM:TIMEOUT: "{id}\n".
template <typename Frame>
GuestItem parse_stream_id_only(std::string_view buf, std::string_view head, std::string_view range_message,
                               std::string_view newline_message) {
  FrameCursor c(buf, head.size());
  std::uint32_t id = 0;
  if (!c.id(range_message, id) || !c.expect('\n', newline_message)) return std::move(c.outcome());
  return frame_item(Frame{id}, c.pos());
}

// A buffer shorter than some stream head and a prefix of it may still grow into that frame;
// anything else under the stream prefix names no known frame.
GuestItem stream_prefix_test(std::string_view buf) {
  for (auto head : kStreamHeads) {
    if (buf.size() < head.size() && head.starts_with(buf)) return incomplete(buf.size() + 1);
  }
  return failure("unknown guest STREAM frame type");
}

GuestItem parse_stream(std::string_view buf) {
  if (buf.starts_with(kStreamStartHead)) {
    return parse_stream_id_only<StreamStartFrame>(buf, kStreamStartHead, "guest STREAM:START id exceeds u32 range: ",
                                                  "guest STREAM:START id 字段后缺少换行: ");
  }
  if (buf.starts_with(kStreamStdoutHead)) return parse_stream_data(buf, OutputStream::Stdout);
  if (buf.starts_with(kStreamStderrHead)) return parse_stream_data(buf, OutputStream::Stderr);
  if (buf.starts_with(kStreamEndHead)) return parse_stream_end(buf);
  if (buf.starts_with(kStreamTimeoutHead)) {
    return parse_stream_id_only<StreamTimeoutFrame>(buf, kStreamTimeoutHead, "guest STREAM:TIMEOUT id 超出 u32 范围: ",
                                                    "guest STREAM:TIMEOUT id 字段后缺少换行: ");
  }
  return stream_prefix_test(buf);
}

// Only whole lines are judged; the OK line must match exactly, and the text after the FAILED head
// is kept as sent, still escaped.
GuestItem parse_entropy_reply(std::string_view buf) {
  const auto nl = buf.find('\n');
  if (nl == std::string_view::npos) return incomplete(kResumeOnNewline);
  const std::string_view line = buf.substr(0, nl);
  if (line == kEntropyOkLine) return frame_item(EntropyReplyFrame{true, {}}, nl + 1);
  if (line.starts_with(kEntropyFailedHead)) {
    return frame_item(EntropyReplyFrame{false, std::string(line.substr(kEntropyFailedHead.size()))}, nl + 1);
  }
  return failure("guest ENTROPY reply is neither OK nor FAILED");
}

// A buffer that may still grow into a frame head must be looked at again
// after every byte; any other line only when its newline arrives.
std::size_t line_resume_point(std::string_view buf) {
  for (auto head : {kFsResultHead, kHttpRequestHead, kStreamPrefix, kEntropyReplyPrefix}) {
    if (buf.size() < head.size() && head.starts_with(buf)) return buf.size() + 1;
  }
  return kResumeOnNewline;
}

// The line excludes its newline; consumed includes it.
GuestItem parse_line(std::string_view buf) {
  const auto nl = buf.find('\n');
  if (nl == std::string_view::npos) return incomplete(line_resume_point(buf));
  GuestItem item;
  item.kind = GuestItem::Kind::Line;
  item.line = buf.substr(0, nl);
  item.consumed = nl + 1;
  return item;
}

// The UTF-8 character starting at `i` of a valid UTF-8 string.
std::string char_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return std::string(s.substr(i, len));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The entropy prefix is tried first, whatever the buffer's length. A buffer shorter than the FS
// result head can only be a stream head in progress or a line; longer ones go to the frame whose
// head they start with, else to parse_line.
GuestItem scan_guest_item(std::string_view buf) {
  if (buf.starts_with(kEntropyReplyPrefix)) return parse_entropy_reply(buf);
  if (buf.size() < kFsResultHead.size()) {
    if (buf.size() >= kStreamPrefix.size() && buf.starts_with(kStreamPrefix)) return stream_prefix_test(buf);
    return parse_line(buf);
  }
  if (buf.starts_with(kFsResultHead)) return parse_fs_result(buf);
  if (buf.size() >= kHttpRequestHead.size() && buf.starts_with(kHttpRequestHead)) return parse_http_request(buf);
  if (buf.starts_with(kStreamPrefix)) return parse_stream(buf);
  return parse_line(buf);
}

// A line that is not OUTPUT gives nullopt; one without a selector counts as stdout with the whole
// rest as text, which is how refusals are sent.
std::optional<OutputLine> split_output_line(std::string_view line) {
  if (!line.starts_with(kOutputHead)) return std::nullopt;
  OutputLine out{OutputStream::Stdout, line.substr(kOutputHead.size())};
  if (out.escaped.starts_with(kStdoutSelector)) {
    out.escaped.remove_prefix(kStdoutSelector.size());
  } else if (out.escaped.starts_with(kStderrSelector)) {
    out.escaped.remove_prefix(kStderrSelector.size());
    out.stream = OutputStream::Stderr;
  }
  return out;
}

// Appends to out without clearing it, so on error out keeps what was decoded before. Escapes are
// \\, \n, \r, \t and \xHH; "a\x41" gives "aA".
std::expected<void, std::string> unescape_output(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= text.size()) return std::unexpected("guest OUTPUT frame ends with incomplete escape");
    switch (text[i + 1]) {
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'x': {
        if (i + 2 >= text.size()) return std::unexpected("guest OUTPUT frame missing high hex digit");
        if (i + 3 >= text.size()) return std::unexpected("guest OUTPUT frame missing low hex digit");
        const int hi = hex_value(text[i + 2]);
        if (hi < 0) return std::unexpected("guest OUTPUT 帧包含非法十六进制字符: " + char_at(text, i + 2));
        const int lo = hex_value(text[i + 3]);
        if (lo < 0) return std::unexpected("guest OUTPUT 帧包含非法十六进制字符: " + char_at(text, i + 3));
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the ++i below and the loop's own, a \xHH escape consumes its four bytes.
        i += 2;
        break;
      }
      default: return std::unexpected("guest OUTPUT 帧包含未知转义: \\" + char_at(text, i + 1));
    }
    ++i;
  }
  return {};
}

// With the standard library's wording of integer parse failures.
std::expected<std::int32_t, std::string> parse_exit_code(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
  }
  std::int64_t v = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::unexpected("invalid digit found in string");
    v = v * 10 + (c - '0');
    if (!negative && v > 2147483647) return std::unexpected("number too large to fit in target type");
    if (negative && v > 2147483648LL) return std::unexpected("number too small to fit in target type");
  }
  return static_cast<std::int32_t>(negative ? -v : v);
}

}  // namespace quorrel::protocol
