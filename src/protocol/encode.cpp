/*
 * Builds each frame of the serial protocol as one string from a head and three helpers.
 * with_payload appends a decimal byte length, a colon, the payload and a newline. id_head appends
 * a decimal id and a colon, and line appends optional text and a newline. Length-prefixed payloads
 * may hold any bytes, newlines included, because the reader counts bytes; unprefixed text ends at
 * its newline.
 */
#include "protocol/encode.h"

namespace quorrel::protocol {

namespace {

// head + "{len}:{payload}\n".
std::string with_payload(std::string head, std::string_view payload) {
  // 24 covers the longest decimal size_t length (20 digits) plus the colon and the newline.
  head.reserve(head.size() + payload.size() + 24);
  // The count is of bytes, not characters: "/sandbox/a" gives "10:".
  head.append(std::to_string(payload.size()));
  head.push_back(':');
  head.append(payload);
  head.push_back('\n');
  return head;
}

// head + "{id}:".
std::string id_head(std::string_view head, std::uint32_t id) {
  std::string out(head);
  out.append(std::to_string(id));
  out.push_back(':');
  return out;
}

std::string line(std::string_view head, std::string_view rest = {}) {
  std::string out(head);
  out.append(rest);
  out.push_back('\n');
  return out;
}

// A size equal to the limit passes; with limit 4096, a size of 4097 gives "path too long: 4097
// bytes (the limit is 4096 bytes)".
std::optional<std::string> check_size(std::string_view what, std::size_t bytes, std::size_t limit) {
  if (bytes <= limit) return std::nullopt;
  return std::string(what) + " too long: " + std::to_string(bytes) + " bytes (the limit is " + std::to_string(limit) +
         " bytes)";
}

}  // namespace

std::string encode_ping() { return line(kPingLine); }

std::string encode_exec(std::string_view json) { return with_payload(std::string(kExecHead), json); }

std::string encode_stream_command(std::uint32_t stream_id, std::string_view command) {
  return with_payload(id_head(kExecStreamHead, stream_id), command);
}

std::string encode_fs_read(std::string_view path) { return with_payload(std::string(kFsReadHead), path); }

std::string encode_fs_write(std::string_view path, std::string_view data) {
  // The inner frame, newline included, becomes the head of the outer one, so each length counts
  // only its own part.
  return with_payload(with_payload(std::string(kFsWriteHead), path), data);
}

std::string encode_http_headers(std::uint32_t id, std::string_view json) {
  return with_payload(id_head(kHttpHeadersHead, id), json);
}

std::string encode_http_body(std::uint32_t id, std::string_view chunk) {
  return with_payload(id_head(kHttpBodyHead, id), chunk);
}

std::string encode_http_end(std::uint32_t id) { return line(kHttpEndHead, std::to_string(id)); }

// The code is written unframed between colons; only the message is length-prefixed.
std::string encode_http_error(std::uint32_t id, std::string_view code, std::string_view message) {
  std::string head = id_head(kHttpErrorHead, id);
  head.append(code);
  head.push_back(':');
  return with_payload(std::move(head), message);
}

std::string encode_entropy(std::string_view bytes) { return with_payload(std::string(kEntropyHead), bytes); }

std::optional<std::string> check_command_size(std::size_t bytes) { return check_size("command", bytes, kCommandLimit); }

std::optional<std::string> check_path_size(std::size_t bytes) { return check_size("path", bytes, kPathLimit); }

std::string encode_ready() { return line(kReadyLine); }

std::string encode_pong() { return line(kPongLine); }

// There is no length field and the text ends at the first newline, so the caller's escaping must
// leave no raw newline in it.
std::string encode_output(OutputStream stream, std::string_view escaped) {
  std::string out(kOutputHead);
  out.append(stream == OutputStream::Stdout ? kStdoutSelector : kStderrSelector);
  out.append(escaped);
  out.push_back('\n');
  return out;
}

// Sent without a selector; split_output_line reads such a line as stdout.
std::string encode_refusal(Refusal refusal) {
  return line(kOutputHead, refusal_text(refusal));
}

std::string encode_exit(int code) { return line(kExitHead, std::to_string(code)); }

std::string encode_exit_timeout() { return line(kExitTimeoutLine); }

std::string encode_stream_start(std::uint32_t id) { return line(kStreamStartHead, std::to_string(id)); }

std::string encode_stream_data(OutputStream stream, std::uint32_t id, std::string_view data) {
  return with_payload(id_head(stream == OutputStream::Stdout ? kStreamStdoutHead : kStreamStderrHead, id), data);
}

// Negative codes are written with '-', which parse_stream_end accepts.
std::string encode_stream_end(std::uint32_t id, int code) {
  return line(id_head(kStreamEndHead, id), std::to_string(code));
}

std::string encode_stream_timeout(std::uint32_t id) { return line(kStreamTimeoutHead, std::to_string(id)); }

std::string encode_fs_result(FsStatus status) {
  return line(kFsResultHead, std::to_string(static_cast<unsigned>(status)));
}

// The byte after the status, ':' here or the newline in the form without data, tells
// parse_fs_result which form it is reading.
std::string encode_fs_result(FsStatus status, std::string_view data) {
  std::string head(kFsResultHead);
  head.append(std::to_string(static_cast<unsigned>(status)));
  head.push_back(':');
  return with_payload(std::move(head), data);
}

std::string encode_http_request(std::uint32_t id, std::string_view json) {
  return with_payload(id_head(kHttpRequestHead, id), json);
}

std::string encode_entropy_ok() { return line(kEntropyOkLine); }

std::string encode_entropy_failed(std::string_view escaped) { return line(kEntropyFailedHead, escaped); }

}  // namespace quorrel::protocol
