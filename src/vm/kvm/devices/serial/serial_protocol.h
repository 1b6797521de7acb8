#pragma once

// Guest-to-host side of the serial frame protocol.
//
// The parser is independent of KVM: feed it whatever bytes the guest
// transmitted (from a KVM port exit, a QEMU serial socket, a test), in chunks
// of any size, and look at what comes back.
//
//   quorrel::vm::SerialDevice uart;           // only its registers matter here
//   std::string console;                      // every transmitted byte
//   bool ready = false;                       // set by the "READY" line
//   quorrel::vm::FrameBuffer frames;          // one per operation
//   quorrel::vm::ResponseCollector collector = quorrel::vm::CommandCollector{};
//   auto r = quorrel::vm::handle_serial_write(uart, console, ready, 0x3F8,
//                                             bytes, frames, &collector);
//   // r: error | nullopt (keep feeding) | a SerialProtocolResult
//
// `feed_serial_bytes` is the same call without the UART register model, for
// transports that deliver the transmitted bytes directly.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/output_limits.h"
#include "protocol/guest_parser.h"
#include "protocol/wire.h"

#include "vm/kvm/devices/serial/serial_device.h"
#include "vm/http_proxy/http_request.h"
#include "vm/kvm/guest_command.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// The grammar, its limits and the frame recognizer are the protocol
// module's; this layer adds the UART, the console and what a frame means
// to the running operation.
using protocol::kFrameBufferLimit;
using protocol::kFsDataLimit;

// The console keeps the guest's latest output for diagnostics, not all of
// it: a guest that writes without end must not grow the host process. Past
// this size the oldest bytes go, down to half of it.
inline constexpr std::size_t kConsoleOutputLimit = 8192;

// An FSRESULT frame: status and data.
using FsResult = protocol::FsResultFrame;

// A guest HTTP request frame: the guest's id and its parsed request, or
// why its JSON was refused (answered to the guest as an error reply under
// that id; the frame itself was well formed, so the guest carries on).
struct HttpRequestFrame {
  std::uint32_t id = 0;
  http_proxy::ProxyResult<http_proxy::HttpRequest> request;
  friend bool operator==(const HttpRequestFrame&, const HttpRequestFrame&) = default;
};

namespace frame {
struct PingPong {
  friend bool operator==(const PingPong&, const PingPong&) = default;
};
struct Command {
  GuestCommandResult result;
  friend bool operator==(const Command&, const Command&) = default;
};
struct Fs {
  FsResult result;
  friend bool operator==(const Fs&, const Fs&) = default;
};
struct HttpRequest {
  HttpRequestFrame frame;
  friend bool operator==(const HttpRequest&, const HttpRequest&) = default;
};
// The STREAM frames are the protocol module's as parsed.
using StreamStart = protocol::StreamStartFrame;
using StreamStdout = protocol::StreamStdoutFrame;
using StreamStderr = protocol::StreamStderrFrame;
using StreamEnd = protocol::StreamEndFrame;
using StreamTimeout = protocol::StreamTimeoutFrame;
// The agent's answer to an ENTROPY frame, as parsed.
using EntropyReply = protocol::EntropyReplyFrame;
}  // namespace frame

// One parsed guest frame (or the completion of a command).
using SerialProtocolResult = std::variant<frame::PingPong, frame::Command, frame::Fs, frame::HttpRequest,
                                          frame::StreamStart, frame::StreamStdout, frame::StreamStderr,
                                          frame::StreamEnd, frame::StreamTimeout, frame::EntropyReply>;

// Variant name and fields, e.g. "StreamStart(0)".
std::string debug_string(const SerialProtocolResult& r);

using core::OutputBudget;

// Output of the running command, collected from OUTPUT lines, each stream
// held to its budget.
struct CommandCollector {
  std::string stdout_data;
  std::string stderr_data;
  OutputBudget stdout_budget;
  OutputBudget stderr_budget;
};
// A file operation waits for its FSRESULT frame.
struct AwaitFsResult {};
using ResponseCollector = std::variant<CommandCollector, AwaitFsResult>;

// Guest bytes not yet consumed as a frame or a line; one per operation.
struct FrameBuffer {
  std::string bytes;
  // Size the buffer must reach (or a newline must arrive) before parsing
  // again can give anything but "incomplete"; keeps long lines linear.
  std::size_t resume_at = 0;
  // While the buffer is shorter than this, it is inside a frame's counted
  // payload and every byte is kept, carriage returns included; elsewhere
  // carriage returns are dropped.
  std::size_t payload_end = 0;
};

using SerialWriteOutcome = std::expected<std::optional<SerialProtocolResult>, MicrovmError>;

// Handles a guest write of `data` to a UART port. Bytes transmitted through
// the data register go to console_output (its latest kConsoleOutputLimit
// bytes at most) and the parser; the first result or error ends the call
// (the rest of the write is dropped).
SerialWriteOutcome handle_serial_write(SerialDevice& serial, std::string& console_output, bool& guest_ready,
                                       std::uint16_t port, std::span<const std::uint8_t> data,
                                       FrameBuffer& frame_buffer, ResponseCollector* collector);

// The parser alone: every byte of `data` counts as transmitted. With
// `consumed`, it tells how many bytes it took: all of them, or those up to
// and including the one that completed a result or failed.
SerialWriteOutcome feed_serial_bytes(std::string& console_output, bool& guest_ready, std::string_view data,
                                     FrameBuffer& frame_buffer, ResponseCollector* collector,
                                     std::size_t* consumed = nullptr);

}  // namespace quorrel::vm
