/*
 * Exercises the guest serial protocol without a VM. Bytes written to the UART data port pass
 * through handle_serial_write, which copies them to a console string, collects them in a
 * FrameBuffer and parses complete frames; an optional ResponseCollector decides which frames end
 * an operation, and frames with no collector to take them are dropped. feed() runs a fresh device
 * either in one write or one byte per write, so every table row also proves that the result does
 * not depend on how the guest splits its writes. Further tests cover output caps, buffer and
 * console limits, UART register emulation and the encoders for frames sent to the guest.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/kvm/devices/serial/frame_encoders.h"
#include "vm/kvm/devices/serial/serial_device.h"
#include "vm/kvm/devices/serial/serial_protocol.h"

namespace quorrel::vm {
namespace {

// Selects the collector a feed starts with: none, one gathering command output, or one waiting for
// an FSRESULT.
enum class Collect { None, Command, Fs };

// Everything handle_serial_write updates in place, plus the outcome of the last write.
struct Feed {
  // An error, or success holding an optional result; an empty result means more bytes are needed.
  // Starts as success with no result.
  SerialWriteOutcome outcome = std::nullopt;
  // Every byte the guest wrote, as the console sees it.
  std::string console;
  // Set once a READY line is parsed.
  bool ready = false;
  // Bytes received but not yet consumed by a complete frame or line.
  FrameBuffer buffer;
  // Left empty for Collect::None, so the parser runs with a null collector.
  std::optional<ResponseCollector> collector;
};

// Hands the parser a pointer into the optional, or null when there is no collector.
ResponseCollector* collector_ptr(Feed& f) { return f.collector ? &*f.collector : nullptr; }

// Feeds `bytes` through the UART data port, either in one write or one byte
// per write, stopping at the first result or error.
Feed feed(std::string_view bytes, Collect c, bool byte_at_a_time) {
  Feed f;
  if (c == Collect::Command) f.collector = CommandCollector{};
  if (c == Collect::Fs) f.collector = AwaitFsResult{};
  SerialDevice uart;
  auto write = [&](std::string_view chunk) {
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
    // Every chunk goes to 0x3F8, the UART data port, so it reaches the console and the parser.
    return handle_serial_write(uart, f.console, f.ready, 0x3F8, data, f.buffer, collector_ptr(f));
  };
  if (!byte_at_a_time) {
    f.outcome = write(bytes);
    return f;
  }
  // Stops at the first error or completed result, like the single-write path, which drops whatever
  // follows a result in the same write.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    f.outcome = write(bytes.substr(i, 1));
    if (!f.outcome || f.outcome->has_value()) return f;
  }
  return f;
}

// Gives "<no error>" when the outcome is a success, so assertion messages can always print it.
std::string error_text(const Feed& f) {
  if (f.outcome) return "<no error>";
  return f.outcome.error().to_string();
}

// Builds the request the JSON rows expect: only method and url set, everything else left default.
http_proxy::HttpRequest get_request(std::string url) {
  http_proxy::HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

// Frame bytes as a C string literal, so a failing row shows what was fed.
std::string escaped(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char ch : bytes) {
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch >= 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      // High nibble first, then low.
      out += kHex[ch >> 4];
      out += kHex[ch & 0xF];
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

// One well-formed input and the single result it must produce.
struct FrameCase {
  const char* name;
  // A std::string so rows can hold raw bytes such as \xff.
  std::string bytes;
  Collect collect;
  SerialProtocolResult expected;
};

// gtest finds this overload through argument-dependent lookup and uses it to describe a failing
// row.
void PrintTo(const FrameCase& c, std::ostream* os) {
  *os << c.name << ": " << escaped(c.bytes) << " -> " << debug_string(c.expected);
}

class FrameGrammar : public testing::TestWithParam<FrameCase> {};

// Each row runs twice, in one write and byte by byte, and must give the same result, consume every
// byte and leave the console an exact copy of the input.
TEST_P(FrameGrammar, ParsesInOneWriteAndByteAtATime) {
  const auto& c = GetParam();
  for (bool bytewise : {false, true}) {
    Feed f = feed(c.bytes, c.collect, bytewise);
    // The outer check is for a protocol error, the inner one for an incomplete frame.
    ASSERT_TRUE(f.outcome.has_value()) << error_text(f);
    ASSERT_TRUE(f.outcome->has_value()) << "incomplete, bytewise=" << bytewise;
    EXPECT_EQ(**f.outcome, c.expected) << debug_string(**f.outcome);
    EXPECT_TRUE(f.buffer.bytes.empty()) << "frame and its newline are consumed";
    EXPECT_EQ(f.console, c.bytes);
  }
}

// Counted frames read as type fields, a byte length, that many raw payload bytes, then a newline.
// Outside a payload carriage returns are dropped; inside one they are data and count toward the
// length. For example "FS\rRESULT:0\r:2\r:\r\n\r\r\n" strips its header to FSRESULT:0:2:, takes
// "\r\n" as the 2-byte payload, then drops the "\r\r" before the final newline. OUTPUT lines
// prefixed 1: or 2: go to stdout or stderr; any other text, "3:x" included, is stdout, and lines
// are joined without separators.
INSTANTIATE_TEST_SUITE_P(
    Rows, FrameGrammar,
    testing::Values(
        FrameCase{"fs_short", "FSRESULT:3\n", Collect::Fs, frame::Fs{{3, ""}}},
        FrameCase{"fs_payload_with_newline", "FSRESULT:0:5:ab\ncd\n", Collect::Fs, frame::Fs{{0, "ab\ncd"}}},
        // Counted payloads are raw: carriage returns inside them are data.
        FrameCase{"fs_payload_keeps_cr", "FSRESULT:0:6:ab\r\ncd\n", Collect::Fs, frame::Fs{{0, "ab\r\ncd"}}},
        FrameCase{"fs_payload_only_cr", "FSRESULT:0:3:\r\r\r\n", Collect::Fs, frame::Fs{{0, "\r\r\r"}}},
        // Outside payloads carriage returns are dropped: in the header and
        // before the newline that ends the frame.
        FrameCase{"fs_cr_before_final_newline", "FSRESULT:0:5:ab\ncd\r\n", Collect::Fs, frame::Fs{{0, "ab\ncd"}}},
        FrameCase{"fs_cr_in_header", "FS\rRESULT:0\r:2\r:\r\n\r\r\n", Collect::Fs, frame::Fs{{0, "\r\n"}}},
        FrameCase{"fs_short_crlf", "FSRESULT:2\r\n", Collect::Fs, frame::Fs{{2, ""}}},
        FrameCase{"fs_empty_payload_crlf", "FSRESULT:0:0:\r\n", Collect::Fs, frame::Fs{{0, ""}}},
        FrameCase{"fs_status_255", "FSRESULT:255:0:\n", Collect::Fs, frame::Fs{{255, ""}}},
        FrameCase{"http_request", "HTTP:REQUEST:7:37:{\"method\":\"GET\",\"url\":\"https://a.b/\"}\n",
                  Collect::Command, frame::HttpRequest{{7, get_request("https://a.b/")}}},
        FrameCase{"http_request_crlf_json", "HTTP:REQUEST:7:39:{\"method\":\"GET\",\r\n\"url\":\"https://a.b/\"}\r\n",
                  Collect::Command, frame::HttpRequest{{7, get_request("https://a.b/")}}},
        FrameCase{"stream_start", "STREAM:START:0\n", Collect::Command, frame::StreamStart{0}},
        FrameCase{"stream_start_crlf", "STREAM:START:0\r\n", Collect::Command, frame::StreamStart{0}},
        FrameCase{"stream_stdout_progress_cr", "STREAM:STDOUT:0:9:50%\r100%\n\r\n", Collect::Command,
                  frame::StreamStdout{0, "50%\r100%\n"}},
        FrameCase{"stream_stderr_crlf", "STREAM:\rSTDERR:3:\r2:\r\n\n", Collect::Command,
                  frame::StreamStderr{3, "\r\n"}},
        FrameCase{"stream_stdout", "STREAM:STDOUT:0:4:a\nb\xff\n", Collect::Command,
                  frame::StreamStdout{0, "a\nb\xff"}},
        FrameCase{"stream_stderr_empty", "STREAM:STDERR:4294967295:0:\n", Collect::Command,
                  frame::StreamStderr{4294967295u, ""}},
        FrameCase{"stream_end", "STREAM:END:0:17\n", Collect::Command, frame::StreamEnd{0, 17}},
        FrameCase{"stream_end_crlf", "STREAM:END:0:\r17\r\n", Collect::Command, frame::StreamEnd{0, 17}},
        FrameCase{"stream_end_negative", "STREAM:END:1:-2147483647\n", Collect::Command,
                  frame::StreamEnd{1, -2147483647}},
        FrameCase{"stream_timeout", "STREAM:TIMEOUT:0\n", Collect::Command, frame::StreamTimeout{0}},
        FrameCase{"pong_any_collector", "PONG\n", Collect::Fs, frame::PingPong{}},
        FrameCase{"exit_code", "OUTPUT:hi\nEXIT:+3\n", Collect::Command,
                  frame::Command{{"hi", "", 3, false}}},
        FrameCase{"lines_drop_cr", "OUT\rPUT:h\ri\r\nEXIT:3\r\n", Collect::Command,
                  frame::Command{{"hi", "", 3, false}}},
        FrameCase{"exit_timeout", "OUTPUT:2:late\nEXIT:TIMEOUT\n", Collect::Command,
                  frame::Command{{"", "late", std::nullopt, true}}},
        FrameCase{"output_escapes", "OUTPUT:2:a\\x41\nOUTPUT:3:x\nOUTPUT:1:\\\\\\n\\r\\t\\xfF\nEXIT:-1\n",
                  Collect::Command, frame::Command{{"3:x\\\n\r\t\xff", "aA", -1, false}}},
        FrameCase{"frames_dropped_without_collector", "FSRESULT:0\nSTREAM:START:0\nPONG\n", Collect::None,
                  frame::PingPong{}},
        // After a payload frame, carriage returns are line noise again.
        FrameCase{"cr_dropped_again_after_payload", "FSRESULT:0:1:\r\r\nP\rONG\r\n", Collect::None,
                  frame::PingPong{}},
        FrameCase{"short_buffer_is_a_line", "STREA\nSTREAM:END:0:0\n", Collect::Command, frame::StreamEnd{0, 0}},
        // The ENTROPY replies are frames, whatever the collector.
        FrameCase{"entropy_ok", "ENTROPY:OK\r\n", Collect::Command, frame::EntropyReply{true, ""}},
        FrameCase{"entropy_failed", "ENTR\rOPY:FAILED:RNDRESEEDCRNG: \\t\r\n", Collect::Command,
                  frame::EntropyReply{false, "RNDRESEEDCRNG: \\t"}},
        FrameCase{"entropy_failed_empty_text", "ENTROPY:FAILED:\n", Collect::Command, frame::EntropyReply{false, ""}},
        FrameCase{"entropy_after_console_line", "late boot message\nENTROPY:OK\n", Collect::Command,
                  frame::EntropyReply{true, ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// One malformed input and the fixed error text it must produce.
struct ErrorCase {
  const char* name;
  std::string bytes;
  Collect collect;
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name << ": " << escaped(c.bytes) << " -> " << c.message; }

class FrameErrors : public testing::TestWithParam<ErrorCase> {};

// Errors come back with the Backend kind; both feeding modes must fail with the same text.
TEST_P(FrameErrors, ReportsTheFixedText) {
  const auto& c = GetParam();
  for (bool bytewise : {false, true}) {
    Feed f = feed(c.bytes, c.collect, bytewise);
    ASSERT_FALSE(f.outcome.has_value()) << "bytewise=" << bytewise;
    EXPECT_EQ(f.outcome.error().kind(), MicrovmError::Kind::Backend);
    EXPECT_EQ(f.outcome.error().text(), c.message);
  }
}

// One past the largest 64-bit value, so reading the number itself overflows.
const std::string kOver = "18446744073709551616";  // 2^64

// A bad byte fails as soon as it arrives, so most rows need no trailing newline. For example
// "FSRESULT:0:5:ab\r\ncd\n" counts the carriage return as payload, takes "ab\r\nc" as the 5 bytes,
// and then finds 'd' where the newline must be. The limits are 10485760 bytes for FSRESULT data
// and 16777216 for HTTP JSON and STREAM data. The texts for a missing or overflowing number are
// the same for every frame type. A leading + is refused in STREAM:END but accepted by EXIT.
INSTANTIATE_TEST_SUITE_P(
    Rows, FrameErrors,
    testing::Values(
        ErrorCase{"missing_numeric", "FSRESULT:x", Collect::Fs, "guest FSRESULT missing numeric field"},
        ErrorCase{"entropy_unknown_reply", "ENTROPY:MAYBE\n", Collect::Command,
                  "guest ENTROPY reply is neither OK nor FAILED"},
        ErrorCase{"entropy_ok_with_text", "ENTROPY:OK:x\n", Collect::Command,
                  "guest ENTROPY reply is neither OK nor FAILED"},
        ErrorCase{"missing_numeric_stream", "STREAM:START::", Collect::Command, "guest FSRESULT missing numeric field"},
        ErrorCase{"numeric_overflow", "FSRESULT:" + kOver, Collect::Fs, "guest FSRESULT numeric field overflow"},
        ErrorCase{"numeric_overflow_http", "HTTP:REQUEST:1:" + kOver, Collect::Command,
                  "guest FSRESULT numeric field overflow"},
        ErrorCase{"status_range", "FSRESULT:256\n", Collect::Fs, "guest FSRESULT status code exceeds u8 range: 256"},
        ErrorCase{"status_separator", "FSRESULT:1;", Collect::Fs, "guest FSRESULT 状态字段后缺少分隔符: ;"},
        ErrorCase{"fs_data_len_limit", "FSRESULT:0:10485761:", Collect::Fs,
                  "guest FSRESULT data_len exceeds limit: data_len=10485761, max=10485760"},
        ErrorCase{"fs_data_len_colon", "FSRESULT:0:2x", Collect::Fs, "guest FSRESULT 数据长度字段后缺少冒号: x"},
        ErrorCase{"fs_no_newline", "FSRESULT:0:2:abc", Collect::Fs, "guest FSRESULT frame does not end with newline"},
        ErrorCase{"fs_cr_counts_toward_length", "FSRESULT:0:5:ab\r\ncd\n", Collect::Fs,
                  "guest FSRESULT frame does not end with newline"},
        ErrorCase{"fs_cr_then_other_byte_after_payload", "FSRESULT:0:2:ab\r\rc", Collect::Fs,
                  "guest FSRESULT frame does not end with newline"},
        ErrorCase{"stream_cr_counts_toward_length", "STREAM:STDOUT:0:2:a\r\rb\n", Collect::Command,
                  "guest STREAM frame does not end with newline"},
        ErrorCase{"http_cr_counts_toward_length", "HTTP:REQUEST:1:2:{\r}\n", Collect::Command,
                  "guest HTTP:REQUEST frame does not end with newline"},
        ErrorCase{"http_id_range", "HTTP:REQUEST:4294967296:", Collect::Command,
                  "guest HTTP:REQUEST id exceeds u32 range: 4294967296"},
        ErrorCase{"http_id_colon", "HTTP:REQUEST:1\n", Collect::Command, "guest HTTP:REQUEST id 字段后缺少冒号: \n"},
        ErrorCase{"http_json_len_limit", "HTTP:REQUEST:1:16777217:", Collect::Command,
                  "guest HTTP:REQUEST json_len exceeds limit: json_len=16777217, max=16777216"},
        ErrorCase{"http_len_colon", "HTTP:REQUEST:1:2;", Collect::Command, "guest HTTP:REQUEST 长度字段后缺少冒号: ;"},
        ErrorCase{"http_no_newline", "HTTP:REQUEST:1:2:{}}", Collect::Command,
                  "guest HTTP:REQUEST frame does not end with newline"},
        ErrorCase{"http_not_utf8", "HTTP:REQUEST:1:3:{\xff}\n", Collect::Command,
                  "guest HTTP:REQUEST JSON is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
        ErrorCase{"http_truncated_utf8", "HTTP:REQUEST:1:2:{\xe4\n", Collect::Command,
                  "guest HTTP:REQUEST JSON is not valid UTF-8: incomplete utf-8 byte sequence from index 1"},
        ErrorCase{"start_id_range", "STREAM:START:4294967296\n", Collect::Command,
                  "guest STREAM:START id exceeds u32 range: 4294967296"},
        ErrorCase{"start_newline", "STREAM:START:0:", Collect::Command, "guest STREAM:START id 字段后缺少换行: :"},
        ErrorCase{"data_id_range", "STREAM:STDOUT:4294967296:", Collect::Command,
                  "guest STREAM id exceeds u32 range: 4294967296"},
        ErrorCase{"data_id_colon", "STREAM:STDERR:0\n", Collect::Command, "guest STREAM id 字段后缺少冒号: \n"},
        ErrorCase{"data_len_limit", "STREAM:STDOUT:0:16777217:", Collect::Command,
                  "guest STREAM data_len exceeds limit: data_len=16777217, max=16777216"},
        ErrorCase{"data_len_colon", "STREAM:STDOUT:0:1\n", Collect::Command, "guest STREAM 数据长度字段后缺少冒号: \n"},
        ErrorCase{"data_no_newline", "STREAM:STDOUT:0:1:ab", Collect::Command, "guest STREAM frame does not end with newline"},
        ErrorCase{"end_id_range", "STREAM:END:4294967296:", Collect::Command,
                  "guest STREAM:END id exceeds u32 range: 4294967296"},
        ErrorCase{"end_id_colon", "STREAM:END:0\n", Collect::Command, "guest STREAM:END id 字段后缺少冒号: \n"},
        ErrorCase{"end_code_range", "STREAM:END:0:-2147483648\n", Collect::Command,
                  "guest STREAM numeric field exceeds i32 range: 2147483648"},
        ErrorCase{"end_code_newline", "STREAM:END:0:1:", Collect::Command, "guest STREAM:END 退出码字段后缺少换行: :"},
        ErrorCase{"end_code_plus", "STREAM:END:0:+1\n", Collect::Command, "guest FSRESULT missing numeric field"},
        ErrorCase{"timeout_id_range", "STREAM:TIMEOUT:4294967296\n", Collect::Command,
                  "guest STREAM:TIMEOUT id 超出 u32 范围: 4294967296"},
        ErrorCase{"timeout_newline", "STREAM:TIMEOUT:0 ", Collect::Command, "guest STREAM:TIMEOUT id 字段后缺少换行:  "},
        ErrorCase{"unknown_stream_short", "STREAM:X", Collect::Command, "unknown guest STREAM frame type"},
        ErrorCase{"unknown_stream_long", "STREAM:STDIN:0\n", Collect::Command, "unknown guest STREAM frame type"},
        ErrorCase{"escape_incomplete", "OUTPUT:ab\\\n", Collect::Command, "guest OUTPUT frame ends with incomplete escape"},
        ErrorCase{"escape_no_high", "OUTPUT:\\x\n", Collect::Command, "guest OUTPUT frame missing high hex digit"},
        ErrorCase{"escape_no_low", "OUTPUT:\\xZ\n", Collect::Command, "guest OUTPUT frame missing low hex digit"},
        ErrorCase{"escape_bad_hex", "OUTPUT:\\x4g\n", Collect::Command, "guest OUTPUT 帧包含非法十六进制字符: g"},
        ErrorCase{"escape_bad_hex_multibyte", "OUTPUT:\\x\xe4\xb8\xad\x31\n", Collect::Command,
                  "guest OUTPUT 帧包含非法十六进制字符: 中"},
        ErrorCase{"escape_unknown", "OUTPUT:\\q\n", Collect::Command, "guest OUTPUT 帧包含未知转义: \\q"},
        ErrorCase{"exit_empty", "EXIT:\n", Collect::Command,
                  "guest EXIT frame is not a valid integer: : cannot parse integer from empty string"},
        ErrorCase{"exit_sign_only", "EXIT:-\n", Collect::Command,
                  "guest EXIT frame is not a valid integer: -: invalid digit found in string"},
        ErrorCase{"exit_timeout_suffix", "EXIT:TIMEOUTX\n", Collect::Command,
                  "guest EXIT frame is not a valid integer: TIMEOUTX: invalid digit found in string"},
        ErrorCase{"exit_too_large", "EXIT:2147483648\n", Collect::Command,
                  "guest EXIT frame is not a valid integer: 2147483648: number too large to fit in target type"},
        ErrorCase{"exit_too_small", "EXIT:-2147483649\n", Collect::Command,
                  "guest EXIT frame is not a valid integer: -2147483649: number too small to fit in target type"},
        ErrorCase{"fs_wait_output_line", "OUTPUT:x\n", Collect::Fs, "unexpected serial line while waiting for FSRESULT: OUTPUT:x"},
        ErrorCase{"fs_wait_exit_line", "noise\nEXIT:0\n", Collect::Fs, "unexpected serial line while waiting for FSRESULT: EXIT:0"},
        ErrorCase{"fs_wait_stream", "STREAM:START:0\n", Collect::Fs,
                  "unexpected STREAM frame while waiting for FSRESULT: StreamStart(0)"},
        ErrorCase{"fs_during_command", "FSRESULT:0\n", Collect::Command, "unexpected FSRESULT frame during command execution"}),
    [](const auto& info) { return std::string(info.param.name); });

// A well-formed frame whose JSON the proxy model refuses is still a frame:
// the refusal travels with the guest's id, to be answered under it.
TEST(FrameParser, HttpRequestJsonIsReadByTheProxyModel) {
  // The JSON {} is valid but lacks the fields the proxy model needs, so the frame parses and its
  // request holds the error next to id 9.
  Feed f = feed("HTTP:REQUEST:9:2:{}\n", Collect::Command, false);
  ASSERT_TRUE(f.outcome && f.outcome->has_value()) << error_text(f);
  const auto* http = std::get_if<frame::HttpRequest>(&**f.outcome);
  ASSERT_NE(http, nullptr) << debug_string(**f.outcome);
  EXPECT_EQ(http->frame.id, 9u);
  ASSERT_FALSE(http->frame.request);
  EXPECT_EQ(http->frame.request.error().kind(), http_proxy::HttpProxyError::Kind::InvalidUrl);
  EXPECT_TRUE(http->frame.request.error().to_string().starts_with("invalid URL: invalid HTTP request JSON: "))
      << http->frame.request.error().to_string();
  EXPECT_TRUE(f.buffer.bytes.empty()) << "the refused frame is consumed";
  // With no collector a complete HTTP frame is dropped without error, and parsing goes on to the
  // PONG after it.
  Feed dropped = feed("HTTP:REQUEST:1:37:{\"method\":\"GET\",\"url\":\"https://a.b/\"}\nPONG\n", Collect::None, false);
  ASSERT_TRUE(dropped.outcome && dropped.outcome->has_value());
  EXPECT_EQ(**dropped.outcome, SerialProtocolResult{frame::PingPong{}}) << "dropped without a collector";
}

// Each input stops partway through a frame, so the write succeeds with no result and the buffer
// keeps every byte. "FSRESULT:0:4:a\r\r\r" is incomplete because the three carriage returns count
// as payload, giving 4 of 4 bytes with the ending newline still to come.
TEST(FrameParser, IncompletePrefixesWaitForMoreBytes) {
  for (std::string bytes : {"STREAM:STD", "STREAM:", "FSRESULT:12", "FSRESULT:0:4:ab", "FSRESULT:0:4:a\r\r\r", "HTTP:REQUEST:1:5:{\r",
                            "STREAM:END:0:-", "OUTPUT:no newline yet", "STREAM:TIMEOUT:123"}) {
    for (bool bytewise : {false, true}) {
      Feed f = feed(bytes, Collect::Command, bytewise);
      ASSERT_TRUE(f.outcome.has_value()) << bytes << ": " << error_text(f);
      EXPECT_FALSE(f.outcome->has_value()) << bytes;
      EXPECT_EQ(f.buffer.bytes, bytes) << "nothing consumed";
    }
  }
}

// READY is handled with any collector, or none: it sets the flag but produces no result, and its
// line is consumed.
TEST(FrameParser, ReadySetsFlagEvenDuringACommandAndWithoutCollector) {
  for (Collect c : {Collect::None, Collect::Command, Collect::Fs}) {
    Feed f = feed("boot noise\r\nREADY\r\n", c, false);
    ASSERT_TRUE(f.outcome.has_value());
    EXPECT_FALSE(f.outcome->has_value());
    EXPECT_TRUE(f.ready);
    EXPECT_EQ(f.console, "boot noise\r\nREADY\r\n") << "carriage returns are kept on the console";
    EXPECT_TRUE(f.buffer.bytes.empty());
  }
}

// A line is first decoded as UTF-8 with invalid bytes replaced and only then unescaped. The raw
// 0xff becomes U+FFFD (EF BF BD), while the escape \xff produces the raw byte 0xff.
TEST(FrameParser, LinesAreDecodedLenientlyBeforeUnescaping) {
  Feed f = feed("OUTPUT:\xff\\xff\nEXIT:0\n", Collect::Command, false);
  ASSERT_TRUE(f.outcome.has_value() && f.outcome->has_value());
  const auto& r = std::get<frame::Command>(**f.outcome).result;
  EXPECT_EQ(r.stdout_data, "\xef\xbf\xbd\xff");
}

// The PONG result ends the write: READY is neither parsed nor copied to the console, and the
// buffer is cleared.
TEST(FrameParser, BytesAfterAResultInTheSameWriteAreDropped) {
  Feed f = feed("PONG\nREADY\n", Collect::Command, false);
  ASSERT_TRUE(f.outcome.has_value() && f.outcome->has_value());
  EXPECT_FALSE(f.ready);
  EXPECT_EQ(f.console, "PONG\n");
  EXPECT_TRUE(f.buffer.bytes.empty());
}

// feed_serial_bytes skips the UART and feeds the parser directly, so uart goes unused. The
// collector joins "par" and "t" across writes, keeps stderr apart, and is emptied when EXIT yields
// the result so the next command starts clean.
TEST(FrameParser, CommandCollectorKeepsOutputAcrossWritesAndIsEmptiedByTheResult) {
  Feed f;
  f.collector = CommandCollector{};
  SerialDevice uart;
  auto write = [&](std::string_view s) {
    return feed_serial_bytes(f.console, f.ready, s, f.buffer, collector_ptr(f));
  };
  ASSERT_FALSE(write("OUTPUT:1:par")->has_value());
  ASSERT_FALSE(write("t\nOUTPUT:2:e\n")->has_value());
  auto r = write("EXIT:9\n");
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(std::get<frame::Command>(**r).result, (GuestCommandResult{"part", "e", 9, false}));
  const auto& c = std::get<CommandCollector>(*f.collector);
  EXPECT_TRUE(c.stdout_data.empty() && c.stderr_data.empty());
}

// admit returns the part of a chunk that is kept. The chunk that crosses the cap keeps what still
// fits plus the marker, and later chunks return nothing. Tracing "crossing inside a chunk": cap-3
// fits, the next 10 keep 3 plus the marker, and the last 5 keep none. Reaching the cap exactly
// does not count as truncation.
TEST(OutputBudget, KeepsUpToTheCapThenTheMarkerOnce) {
  const std::size_t cap = core::kMaxCommandOutputBytes;
  const std::string marker(core::kOutputTruncatedMarker);
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;
    std::vector<std::size_t> kept;  // bytes of each chunk kept, before any marker
    std::size_t marked_chunk;       // index of the chunk that carries the marker; SIZE_MAX for none
  };
  // Sentinel for rows where no chunk carries the marker.
  const std::size_t none = ~std::size_t{0};
  const Case cases[] = {
      {"under the cap", {10, 20}, {10, 20}, none},
      {"exactly the cap", {cap - 1, 1, 0}, {cap - 1, 1, 0}, none},
      {"crossing inside a chunk", {cap - 3, 10, 5}, {cap - 3, 3, 0}, 1},
      {"one byte past", {cap, 1, 1}, {cap, 0, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputBudget budget;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const std::string admitted = budget.admit(std::string(c.chunks[i], 'x'));
      const std::string expected = std::string(c.kept[i], 'x') + (i == c.marked_chunk ? marker : "");
      // The sizes are compared first so a failure stays readable; comparing with == avoids
      // printing strings up to cap bytes long.
      EXPECT_EQ(admitted.size(), expected.size()) << "chunk " << i;
      EXPECT_TRUE(admitted == expected) << "chunk " << i;
    }
    EXPECT_EQ(budget.truncated(), c.marked_chunk != none);
  }
}

// Each pass writes a 1 MiB stdout line and one stderr byte. After (cap >> 20) + 1 passes stdout is
// over the cap, so it holds cap bytes plus the marker, while stderr, counted on its own budget,
// keeps every byte.
TEST(FrameParser, CommandOutputIsHeldToTheCapPerStream) {
  SerialDevice uart;
  std::string console;
  bool ready = true;
  FrameBuffer frames;
  ResponseCollector collector = CommandCollector{};
  const std::string line = "OUTPUT:1:" + std::string(1 << 20, 'o') + "\nOUTPUT:2:e\n";
  for (std::size_t i = 0; i <= core::kMaxCommandOutputBytes >> 20; ++i) {
    auto r = feed_serial_bytes(console, ready, line, frames, &collector);
    ASSERT_TRUE(r && !r->has_value());
  }
  auto end = feed_serial_bytes(console, ready, "EXIT:0\n", frames, &collector);
  ASSERT_TRUE(end && end->has_value());
  const auto& result = std::get<frame::Command>(**end).result;
  EXPECT_EQ(result.stdout_data.size(), core::kMaxCommandOutputBytes + core::kOutputTruncatedMarker.size());
  EXPECT_TRUE(result.stdout_data.ends_with(core::kOutputTruncatedMarker));
  EXPECT_EQ(result.stderr_data, std::string((core::kMaxCommandOutputBytes >> 20) + 1, 'e')) << "counted apart";
}

// A buffer may reach kFrameBufferLimit bytes. One more byte empties it with no error, and the rest
// of the cut line, "tail", then arrives as an ordinary line that is ignored, so the following PONG
// still parses.
TEST(FrameParser, BufferAboveThirtyTwoMebibytesIsDiscardedSilently) {
  Feed f;
  f.collector = CommandCollector{};
  std::string big(kFrameBufferLimit, 'a');
  auto r = feed_serial_bytes(f.console, f.ready, big, f.buffer, collector_ptr(f));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(f.buffer.bytes.size(), kFrameBufferLimit) << "exactly the limit is kept";
  r = feed_serial_bytes(f.console, f.ready, "a", f.buffer, collector_ptr(f));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_TRUE(f.buffer.bytes.empty()) << "one byte more drops the whole buffer";
  r = feed_serial_bytes(f.console, f.ready, "tail\nPONG\n", f.buffer, collector_ptr(f));
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, SerialProtocolResult{frame::PingPong{}}) << "the discarded line's tail is an ignored line";
}

// Offsets from 0x3F8: +5 line status, +2 interrupt identification, +3 line control, +4 modem
// control, +6 modem status, +7 scratch. Line status goes from 0x60 to 0x61 and interrupt
// identification from 0x01 to 0x04 once input is queued. write_register returns true only when a
// data byte is transmitted.
TEST(SerialDevice, RegisterReadsAndWrites) {
  SerialDevice uart;
  std::uint8_t b[3] = {};
  auto read1 = [&](std::uint16_t port) {
    uart.read(port, std::span(b, 1));
    return b[0];
  };
  EXPECT_EQ(read1(0x3FD), 0x60);
  EXPECT_EQ(read1(0x3FA), 0x01);
  // Reading the data port with nothing queued returns 0 and does not fail.
  EXPECT_EQ(read1(0x3F8), 0x00) << "empty queue reads zero";
  EXPECT_EQ(read1(0x3FB), 0x03);
  EXPECT_EQ(read1(0x3FC), 0x03);
  EXPECT_EQ(read1(0x3FE), 0xB0);
  uart.queue_input("xyz");
  EXPECT_EQ(read1(0x3FD), 0x61);
  EXPECT_EQ(read1(0x3FA), 0x04);
  // A three-byte read at the data port pops three queued bytes in order.
  uart.read(0x3F8, std::span(b, 3));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 3), "xyz") << "multi-byte read pops several bytes";
  EXPECT_EQ(read1(0x3FD), 0x60);

  EXPECT_TRUE(uart.write_register(0x3F8, 'a')) << "DLAB clear: transmit";
  EXPECT_FALSE(uart.write_register(0x3F9, 0x05));
  EXPECT_FALSE(uart.write_register(0x3FF, 0x77));
  // Bit 7 of line control turns offsets 0 and 1 into the divisor latch, so the next two writes set
  // the latch and leave the transmit path and IER alone.
  EXPECT_FALSE(uart.write_register(0x3FB, 0x83));  // DLAB on
  EXPECT_FALSE(uart.write_register(0x3F8, 0x0C)) << "DLAB set: divisor latch";
  EXPECT_FALSE(uart.write_register(0x3F9, 0x01));
  EXPECT_EQ(read1(0x3F8), 0x0C);
  EXPECT_EQ(read1(0x3F9), 0x01);
  // Clearing bit 7 brings offset 1 back to IER, which kept the 0x05 written before the latch was
  // enabled.
  EXPECT_FALSE(uart.write_register(0x3FB, 0x03));
  EXPECT_EQ(read1(0x3F9), 0x05) << "IER";
  EXPECT_EQ(read1(0x3FF), 0x77);
  EXPECT_FALSE(uart.write_register(0x3FD, 0x00)) << "LSR writes are ignored";
  // Values in field order: IER, line control, modem control, modem status, scratch, then the two
  // divisor latch bytes.
  EXPECT_EQ(uart.registers(), (SerialDevice::Registers{0x05, 0x03, 0x03, 0xB0, 0x77, 0x0C, 0x01}));
}

// A two-byte write to the scratch port stores each byte in turn, so 'O' is kept, and none of it
// reaches the console or the parser.
TEST(SerialProtocol, RegisterWritesInsideAMultiByteWriteDoNotReachTheParser) {
  SerialDevice uart;
  std::string console;
  bool ready = false;
  FrameBuffer fb;
  const std::uint8_t scratch[] = {'P', 'O'};
  auto r = handle_serial_write(uart, console, ready, 0x3FF, scratch, fb, nullptr);
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_TRUE(console.empty());
  EXPECT_EQ(uart.registers().scr, 'O') << "each byte applied in turn to the same port";
}

// Each word is single-quoted; an embedded quote closes the quoting, is written as a double-quoted
// ', then quoting reopens. Words are joined with spaces, an empty word becomes '', and no words
// give an empty string.
TEST(FrameEncoders, BuildGuestCommandQuotesEveryWord) {
  EXPECT_EQ(build_guest_command({"echo", "it's", ""}), "'echo' 'it'\"'\"'s' ''");
  EXPECT_EQ(build_guest_command({}), "");
}

// The frame is EXEC:, the JSON byte length, :, the JSON, then a newline. env, timeout and cwd are
// left out when empty or absent, which gives the 16-byte {"cmd":"'true'"}. A zero timeout is
// refused, and an argument that is not valid UTF-8 cannot be serialized.
TEST(FrameEncoders, CommandPayloadKeysAndFraming) {
  auto f = encode_command_payload({"echo", "a\"b"}, {{"K", "v\n"}}, 5, std::string("/tmp"));
  ASSERT_TRUE(f);
  const std::string json = R"({"cmd":"'echo' 'a\"b'","env":{"K":"v\n"},"timeout":5,"cwd":"/tmp"})";
  EXPECT_EQ(*f, "EXEC:" + std::to_string(json.size()) + ":" + json + "\n");
  auto plain = encode_command_payload({"true"}, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "EXEC:16:{\"cmd\":\"'true'\"}\n");
  auto zero = encode_command_payload({"true"}, {}, 0, std::nullopt);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "invalid microVM config: timeout_secs must not be zero");
  auto bad = encode_command_payload({"\xff"}, {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("failed to serialize guest EXEC payload: ")) << bad.error().text();
}

// Payload frames carry the payload's decimal byte length before it. FS:WRITE puts the path on one
// counted line and the data on a second; the error text "HTTP body exceeds size limit" is 28
// bytes.
TEST(FrameEncoders, OtherFrames) {
  EXPECT_EQ(encode_ping(), "PING\n");
  EXPECT_EQ(encode_stream_command(0, "'ls' '-l'"), "EXECS:0:9:'ls' '-l'\n");
  EXPECT_EQ(encode_fs_read("/a"), "FS:READ:2:/a\n");
  EXPECT_EQ(encode_fs_write("/a", "x\ny"), "FS:WRITE:2:/a\n3:x\ny\n");
  EXPECT_EQ(protocol::encode_http_headers(4, "{}"), "HTTPRESP:HEADERS:4:2:{}\n");
  EXPECT_EQ(protocol::encode_http_body(4, "abc"), "HTTPRESP:BODY:4:3:abc\n");
  EXPECT_EQ(protocol::encode_http_end(4), "HTTPRESP:END:4\n");
  EXPECT_EQ(protocol::encode_http_error(9, "BODY_TOO_LARGE", "HTTP body exceeds size limit"),
            "HTTPRESP:ERROR:9:BODY_TOO_LARGE:28:HTTP body exceeds size limit\n");
}

// A guest that writes without end: the command still gets every byte, the
// console keeps only its latest output.
TEST(SerialConsole, KeepsABoundedTailWhileCommandsGetAllTheirOutput) {
  // 4000 OUTPUT lines give a wire more than three times the console limit, while the command
  // result must hold every line joined without separators.
  std::string wire;
  std::string expected;
  for (int i = 0; i < 4000; ++i) {
    wire += "OUTPUT:line " + std::to_string(i) + "\n";
    expected += "line " + std::to_string(i);
  }
  wire += "EXIT:0\n";
  ASSERT_GT(wire.size(), 3 * kConsoleOutputLimit);
  for (bool bytewise : {false, true}) {
    Feed f = feed(wire, Collect::Command, bytewise);
    ASSERT_TRUE(f.outcome.has_value()) << error_text(f);
    ASSERT_TRUE(f.outcome->has_value());
    const auto* cmd = std::get_if<frame::Command>(&**f.outcome);
    ASSERT_NE(cmd, nullptr);
    EXPECT_TRUE(cmd->result.stdout_data == expected) << cmd->result.stdout_data.size() << " bytes of output";
    // The console keeps between half and all of kConsoleOutputLimit bytes, always an exact suffix
    // of what was written.
    EXPECT_LE(f.console.size(), kConsoleOutputLimit);
    EXPECT_GE(f.console.size(), kConsoleOutputLimit / 2);
    EXPECT_EQ(f.console, wire.substr(wire.size() - f.console.size())) << "the latest bytes, in order";
    // The preview shows only the tail, so the shortened console previews the same as the full
    // wire.
    EXPECT_EQ(preview_serial_output(f.console), preview_serial_output(wire));
  }
}

// An empty input previews as "<empty>"; a newline is shown as \n and an invalid byte as U+FFFD.
// Input over 4096 bytes keeps only its last 4096 bytes, prefixed with "...", while exactly 4096
// bytes pass unchanged.
TEST(FrameEncoders, PreviewSerialOutput) {
  EXPECT_EQ(preview_serial_output(""), "<empty>");
  EXPECT_EQ(preview_serial_output("a\nb\xff"), "a\\nb\xef\xbf\xbd");
  // 904 + 4096 = 5000 bytes, so exactly the 904 leading x's are cut.
  std::string big(904, 'x');
  big += std::string(4096, 'y');
  EXPECT_EQ(preview_serial_output(big), "..." + std::string(4096, 'y'));
  EXPECT_EQ(preview_serial_output(std::string(4096, 'z')), std::string(4096, 'z'));
}

}  // namespace
}  // namespace quorrel::vm
