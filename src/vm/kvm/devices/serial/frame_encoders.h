#pragma once

// Host-to-guest side of the serial frame protocol: every builder returns the
// complete frame bytes (ending with a newline) ready for
// SerialDevice::queue_input or for writing to any other serial transport.
// The frames themselves are the protocol module's (protocol/encode.h); this
// layer adds the command's shell quoting and its JSON.
//
//   auto frame = quorrel::vm::encode_command_payload({"echo", "hi"}, {}, 5, std::nullopt);
//   if (frame) uart.queue_input(*frame);   // "EXEC:{len}:{json}\n"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/encode.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

inline constexpr std::size_t kSerialPreviewBytes = 4096;

// Joins the arguments as single-quoted shell words ("it's" -> 'it'"'"'s').
std::string build_guest_command(const std::vector<std::string>& argv);

// "EXEC:{json_len}:{json}\n" with the keys "cmd", "env" (when not empty),
// "timeout" (when present) and "cwd" (when present). A JSON longer than
// the agent takes is an InvalidConfig error naming the limit.
std::expected<std::string, MicrovmError> encode_command_payload(const std::vector<std::string>& argv,
                                                                const std::map<std::string, std::string>& env,
                                                                std::optional<std::uint64_t> timeout_secs,
                                                                const std::optional<std::string>& cwd);

using protocol::encode_fs_read;
using protocol::encode_fs_write;
using protocol::encode_ping;
// The command of an EXECS frame is a build_guest_command string.
using protocol::encode_stream_command;

// The tail of the guest console for error messages: "<empty>", or the last
// 4096 bytes decoded leniently with newlines written as "\n", prefixed with
// "..." when cut.
std::string preview_serial_output(std::string_view console_output);

}  // namespace quorrel::vm
