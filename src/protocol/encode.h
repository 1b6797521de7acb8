#pragma once

// Encoders of every frame of the serial protocol (protocol/wire.h). Each
// returns the complete frame, ending with its newline, and writes whatever
// it is given: the limits are checked by the sender (see
// check_command_size and check_path_size) so that tests can also build
// frames an agent must refuse.
//
//   std::string frame = quorrel::protocol::encode_fs_read("/sandbox/a");
//   // "FS:READ:10:/sandbox/a\n"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire.h"

namespace quorrel::protocol {

// ---- Host to guest

std::string encode_ping();
// "EXEC:{len}:{json}\n".
std::string encode_exec(std::string_view json);
// "EXECS:{id}:{len}:{command}\n".
std::string encode_stream_command(std::uint32_t stream_id, std::string_view command);
std::string encode_fs_read(std::string_view path);
// "FS:WRITE:{len}:{path}\n{len}:{data}\n".
std::string encode_fs_write(std::string_view path, std::string_view data);
std::string encode_http_headers(std::uint32_t id, std::string_view json);
std::string encode_http_body(std::uint32_t id, std::string_view chunk);
std::string encode_http_end(std::uint32_t id);
std::string encode_http_error(std::uint32_t id, std::string_view code, std::string_view message);
// "ENTROPY:{len}:{bytes}\n".
std::string encode_entropy(std::string_view bytes);

// The sender's side of the agent's limits: the text of the refusal, or
// nullopt when the size is within the limit.
std::optional<std::string> check_command_size(std::size_t bytes);  // EXEC JSON, EXECS command
std::optional<std::string> check_path_size(std::size_t bytes);     // FS:READ, FS:WRITE path

// ---- Guest to host

std::string encode_ready();
std::string encode_pong();
// "OUTPUT:{1|2}:" + already escaped text + newline.
std::string encode_output(OutputStream stream, std::string_view escaped);
// "OUTPUT:{text}\n" without stream selector: the first line of the reply
// to a frame the agent refuses (the last is encode_exit(kRefusalExitCode)).
std::string encode_refusal(Refusal refusal);
std::string encode_exit(int code);
std::string encode_exit_timeout();
std::string encode_stream_start(std::uint32_t id);
std::string encode_stream_data(OutputStream stream, std::uint32_t id, std::string_view data);
std::string encode_stream_end(std::uint32_t id, int code);
std::string encode_stream_timeout(std::uint32_t id);
// "FSRESULT:{status}\n" (no data) and "FSRESULT:{status}:{len}:{data}\n".
std::string encode_fs_result(FsStatus status);
std::string encode_fs_result(FsStatus status, std::string_view data);
std::string encode_http_request(std::uint32_t id, std::string_view json);
std::string encode_entropy_ok();
// "ENTROPY:FAILED:" + already escaped text + newline.
std::string encode_entropy_failed(std::string_view escaped);

}  // namespace quorrel::protocol
