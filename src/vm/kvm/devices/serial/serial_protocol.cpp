/*
 * Turns bytes the guest transmits into host results. handle_serial_write passes each written byte
 * through SerialDevice::write_register, while feed_serial_bytes takes raw bytes. Both feed
 * transmit_byte, which logs the byte to console_output, buffers it in the caller's FrameBuffer and
 * scans with protocol::scan_guest_item. Complete lines go to dispatch_line and complete frames to
 * ToResult and then dispatch_frame, each judged against the pending ResponseCollector. Partial
 * input stays in the FrameBuffer between calls, and processing stops at the first byte that yields
 * a result or an error.
 */
#include "vm/kvm/devices/serial/serial_protocol.h"

#include "core/utf8.h"

namespace quorrel::vm {

namespace {

using protocol::GuestItem;

// The host's form of a frame the module parsed; an HTTP request's JSON
// must be UTF-8 before the proxy model reads it.
struct ToResult {
  using Out = std::expected<SerialProtocolResult, MicrovmError>;

  // FSRESULT frames pass through unchanged, wrapped for the host.
  Out operator()(protocol::FsResultFrame& f) const { return frame::Fs{std::move(f)}; }
  Out operator()(protocol::HttpRequestFrame& f) const {
    // Invalid UTF-8 ends with a backend error, unlike a JSON refusal, which stays inside the
    // request.
    if (auto bad = core::describe_utf8_error(f.json)) {
      return std::unexpected(MicrovmError::backend("guest HTTP:REQUEST JSON is not valid UTF-8: " + *bad));
    }
    // A request the proxy model refuses (bad JSON, too deep, a field given
    // twice) is the guest's mistake, not a broken stream: it is answered.
    return frame::HttpRequest{{f.id, http_proxy::HttpRequest::from_json(f.json)}};
  }
  // The STREAM frames and the ENTROPY reply are the host's as they are.
  template <class Stream>
  Out operator()(Stream& f) const {
    return SerialProtocolResult{std::move(f)};
  }
};

// Moves the collected output out before resetting the collector, budgets included, so the next
// command starts empty; resetting first would lose the output.
SerialProtocolResult finish_command(CommandCollector& c, std::optional<std::int32_t> code, bool timed_out) {
  GuestCommandResult r;
  r.stdout_data = std::move(c.stdout_data);
  r.stderr_data = std::move(c.stderr_data);
  c = CommandCollector{};
  r.exit_code = code;
  r.timed_out = timed_out;
  return frame::Command{std::move(r)};
}

// Meaning of a complete line; nullopt inside the outcome means "go on".
SerialWriteOutcome dispatch_line(const std::string& line, bool& guest_ready, ResponseCollector* collector) {
  // The ready and pong lines are checked before the collector, so they are recognized even when no
  // request is pending.
  if (line == protocol::kReadyLine) {
    guest_ready = true;
    return std::nullopt;
  }
  if (line == protocol::kPongLine) return SerialProtocolResult{frame::PingPong{}};
  // With nothing pending, every other line is console text and is ignored.
  if (collector == nullptr) return std::nullopt;
  if (auto* cmd = std::get_if<CommandCollector>(collector)) {
    // A timeout finishes the command with no exit code and timed_out set.
    if (line == protocol::kExitTimeoutLine) return finish_command(*cmd, std::nullopt, true);
    if (auto output = protocol::split_output_line(line)) {
      const bool to_stdout = output->stream == protocol::OutputStream::Stdout;
      std::string text;
      if (auto ok = protocol::unescape_output(output->escaped, text); !ok) {
        return std::unexpected(MicrovmError::backend(std::move(ok.error())));
      }
      std::string& target = to_stdout ? cmd->stdout_data : cmd->stderr_data;
      OutputBudget& budget = to_stdout ? cmd->stdout_budget : cmd->stderr_budget;
      // stdout and stderr each have their own OutputBudget; only what admit returns is appended.
      target.append(budget.admit(std::move(text)));
      return std::nullopt;
    }
    if (line.starts_with(protocol::kExitHead)) {
      const std::string_view rest = std::string_view(line).substr(protocol::kExitHead.size());
      auto code = protocol::parse_exit_code(rest);
      if (!code) {
        // For example, an EXIT line whose rest is "abc" yields this error quoting "abc" and the
        // parser's message.
        return std::unexpected(MicrovmError::backend("guest EXIT frame is not a valid integer: " + std::string(rest) +
                                                     ": " + code.error()));
      }
      return finish_command(*cmd, *code, false);
    }
    // Other lines during a command are console noise and are ignored.
    return std::nullopt;
  }
  // Outside a command collector, OUTPUT and EXIT lines end with an error instead of being ignored.
  if (line.starts_with(protocol::kOutputHead) || line.starts_with(protocol::kExitHead)) {
    return std::unexpected(MicrovmError::backend("unexpected serial line while waiting for FSRESULT: " + line));
  }
  return std::nullopt;
}

SerialWriteOutcome dispatch_frame(SerialProtocolResult r, ResponseCollector* collector) {
  // With no collector, a parsed frame is consumed and dropped.
  if (collector == nullptr) return std::nullopt;
  const bool awaiting_fs = std::holds_alternative<AwaitFsResult>(*collector);
  if (std::holds_alternative<frame::Fs>(r)) {
    if (awaiting_fs) return r;
    return std::unexpected(MicrovmError::backend("unexpected FSRESULT frame during command execution"));
  }
  // While an FS result is awaited, every non-FS frame is an error.
  if (awaiting_fs) {
    return std::unexpected(MicrovmError::backend("unexpected STREAM frame while waiting for FSRESULT: " + debug_string(r)));
  }
  return r;
}

// Handles one transmitted byte; nullopt means the parser wants more bytes.
std::optional<SerialWriteOutcome> transmit_byte(char b, std::string& console_output, bool& guest_ready,
                                                FrameBuffer& fb, ResponseCollector* collector) {
  // Once the log reaches kConsoleOutputLimit bytes, only the newest half is kept, so a limit of 8
  // trims 8 bytes down to 4 before appending.
  if (console_output.size() >= kConsoleOutputLimit) console_output.erase(0, console_output.size() - kConsoleOutputLimit / 2);
  console_output.push_back(b);
  // Carriage returns are line noise outside frames, but a counted payload is
  // raw data and keeps every byte.
  if (b != '\r' || fb.bytes.size() < fb.payload_end) fb.bytes.push_back(b);
  // Scanning is skipped only while an earlier Incomplete scan asked for more bytes (resume_at) and
  // the byte is not a newline; with resume_at at 0, each byte triggers a scan.
  if (b != '\n' && fb.bytes.size() < fb.resume_at && fb.bytes.size() <= kFrameBufferLimit) return std::nullopt;
  // Loops because one byte can complete several buffered items, such as a line followed by a
  // frame.
  for (;;) {
    // An oversized buffer is thrown away with its frame state and no error, and the parser starts
    // again from the next byte.
    if (fb.bytes.size() > kFrameBufferLimit) {
      fb.bytes.clear();
      fb.bytes.shrink_to_fit();
      fb.resume_at = 0;
      fb.payload_end = 0;
      return std::nullopt;
    }
    if (fb.bytes.empty()) {
      fb.resume_at = 0;
      fb.payload_end = 0;
      return std::nullopt;
    }
    GuestItem item = protocol::scan_guest_item(fb.bytes);
    switch (item.kind) {
      case GuestItem::Kind::Incomplete:
        fb.resume_at = item.resume_at;
        fb.payload_end = item.payload_end;
        return std::nullopt;
      case GuestItem::Kind::Error:
        // The bytes stay in the buffer, since nothing is erased on this path.
        return SerialWriteOutcome(std::unexpected(MicrovmError::backend(std::move(item.error))));
      case GuestItem::Kind::Line: {
        // Lines are decoded leniently before being compared with the protocol's fixed lines.
        const std::string line = core::utf8_lossy(item.line);
        fb.bytes.erase(0, item.consumed);
        fb.resume_at = 0;
        fb.payload_end = 0;
        auto out = dispatch_line(line, guest_ready, collector);
        // Returns on an error or a result; a "go on" outcome continues with the rest of the
        // buffer.
        if (!out || out->has_value()) return out;
        break;
      }
      case GuestItem::Kind::Frame: {
        // A frame that fails here stays in the buffer, like one the
        // parser refused.
        auto result = std::visit(ToResult{}, *item.frame);
        if (!result) return SerialWriteOutcome(std::unexpected(std::move(result.error())));
        fb.bytes.erase(0, item.consumed);
        fb.resume_at = 0;
        fb.payload_end = 0;
        auto out = dispatch_frame(std::move(*result), collector);
        if (!out || out->has_value()) return out;
        break;
      }
    }
  }
}

// Renders an optional exit code as Some(n) or None for debug_string.
std::string exit_code_debug(const std::optional<std::int32_t>& c) {
  return c ? "Some(" + std::to_string(*c) + ")" : "None";
}

}  // namespace

// Describes a result for messages using IDs, codes and byte counts, never the data itself.
std::string debug_string(const SerialProtocolResult& r) {
  struct Visitor {
    std::string operator()(const frame::PingPong&) const { return "PingPong"; }
    std::string operator()(const frame::Command& c) const {
      return "Command(GuestCommandResult { stdout: " + std::to_string(c.result.stdout_data.size()) +
             " bytes, stderr: " + std::to_string(c.result.stderr_data.size()) +
             " bytes, exit_code: " + exit_code_debug(c.result.exit_code) +
             ", timed_out: " + (c.result.timed_out ? "true" : "false") + " })";
    }
    std::string operator()(const frame::Fs& f) const {
      return "Fs(FsResult { status: " + std::to_string(f.result.status) + ", data: " +
             std::to_string(f.result.data.size()) + " bytes })";
    }
    std::string operator()(const frame::HttpRequest& h) const {
      const auto& r = h.frame.request;
      // A refused request shows the refusal instead of its method and URL.
      if (!r) return "HttpRequest(HttpRequestFrame { id: " + std::to_string(h.frame.id) + ", refused: " + r.error().to_string() + " })";
      return "HttpRequest(HttpRequestFrame { id: " + std::to_string(h.frame.id) + ", method: " + r->method +
             ", url: " + r->url + " })";
    }
    std::string operator()(const frame::StreamStart& s) const { return "StreamStart(" + std::to_string(s.id) + ")"; }
    std::string operator()(const frame::StreamStdout& s) const {
      return "StreamStdout(" + std::to_string(s.id) + ", " + std::to_string(s.data.size()) + " bytes)";
    }
    std::string operator()(const frame::StreamStderr& s) const {
      return "StreamStderr(" + std::to_string(s.id) + ", " + std::to_string(s.data.size()) + " bytes)";
    }
    std::string operator()(const frame::StreamEnd& s) const {
      return "StreamEnd(" + std::to_string(s.id) + ", " + std::to_string(s.exit_code) + ")";
    }
    std::string operator()(const frame::StreamTimeout& s) const {
      return "StreamTimeout(" + std::to_string(s.id) + ")";
    }
    std::string operator()(const frame::EntropyReply& e) const {
      return e.ok ? "EntropyReply(OK)" : "EntropyReply(FAILED: " + e.escaped_failure + ")";
    }
  };
  return std::visit(Visitor{}, r);
}

SerialWriteOutcome handle_serial_write(SerialDevice& serial, std::string& console_output, bool& guest_ready,
                                       std::uint16_t port, std::span<const std::uint8_t> data,
                                       FrameBuffer& frame_buffer, ResponseCollector* collector) {
  for (std::uint8_t b : data) {
    // Every byte is applied to the device, so divisor and control writes update its registers;
    // only transmitted bytes reach the parser.
    if (!serial.write_register(port, b)) continue;
    if (auto out = transmit_byte(static_cast<char>(b), console_output, guest_ready, frame_buffer, collector)) {
      // Bytes after the one that produced an outcome are not applied to the device.
      return std::move(*out);
    }
  }
  return std::nullopt;
}

// Skips the register model and parses `data` as transmitted bytes directly.
SerialWriteOutcome feed_serial_bytes(std::string& console_output, bool& guest_ready, std::string_view data,
                                     FrameBuffer& frame_buffer, ResponseCollector* collector, std::size_t* consumed) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (auto out = transmit_byte(data[i], console_output, guest_ready, frame_buffer, collector)) {
      // For an outcome at the 5th of 8 bytes, *consumed is 5, so the caller can feed the remaining
      // 3 later; a null pointer skips the report.
      if (consumed != nullptr) *consumed = i + 1;
      return std::move(*out);
    }
  }
  if (consumed != nullptr) *consumed = data.size();
  return std::nullopt;
}


}  // namespace quorrel::vm
