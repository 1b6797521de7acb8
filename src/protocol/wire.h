#pragma once

// The serial protocol between the host and the guest agent: frame heads,
// size limits and the agent's refusal replies. Host, agent and tests all
// take them from here (the freestanding C test guest from
// protocol/c/quorrel_protocol.h, checked against this file by a test).
//
// Every frame ends with one newline; numbers are unsigned decimal ASCII;
// a payload is "{len}:{bytes}" and taken by count, newlines included.
//
// Standard library only: the guest agent compiles this module on its own.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace quorrel::protocol {

// ---- Host to guest

inline constexpr std::string_view kPingLine = "PING";
inline constexpr std::string_view kExecHead = "EXEC:";                 // {len}:{json}
inline constexpr std::string_view kExecStreamHead = "EXECS:";          // {id}:{len}:{command}
inline constexpr std::string_view kFsReadHead = "FS:READ:";            // {len}:{path}
inline constexpr std::string_view kFsWriteHead = "FS:WRITE:";          // {len}:{path}\n{len}:{data}
inline constexpr std::string_view kHttpHeadersHead = "HTTPRESP:HEADERS:";  // {id}:{len}:{json}
inline constexpr std::string_view kHttpBodyHead = "HTTPRESP:BODY:";        // {id}:{len}:{bytes}
inline constexpr std::string_view kHttpEndHead = "HTTPRESP:END:";          // {id}
inline constexpr std::string_view kHttpErrorHead = "HTTPRESP:ERROR:";      // {id}:{code}:{len}:{message}
// Random bytes from the host for the guest kernel's RNG, sent before the
// first operation on a restored or forked microVM (its RNG state is that of
// the VM it was captured from). Answered by kEntropyOkLine or an
// kEntropyFailedHead line; an agent that predates the frame refuses it as
// Refusal::UnsupportedCommandPrefix.
inline constexpr std::string_view kEntropyHead = "ENTROPY:";  // {len}:{bytes}

// ---- Guest to host

inline constexpr std::string_view kReadyLine = "READY";
inline constexpr std::string_view kPongLine = "PONG";
inline constexpr std::string_view kOutputHead = "OUTPUT:";  // [1:|2:]{escaped text}
inline constexpr std::string_view kStdoutSelector = "1:";
inline constexpr std::string_view kStderrSelector = "2:";
inline constexpr std::string_view kExitHead = "EXIT:";  // {i32} or TIMEOUT
inline constexpr std::string_view kExitTimeoutLine = "EXIT:TIMEOUT";
inline constexpr std::string_view kFsResultHead = "FSRESULT:";        // {status}[:{len}:{data}]
inline constexpr std::string_view kHttpRequestHead = "HTTP:REQUEST:";  // {id}:{len}:{json}
inline constexpr std::string_view kStreamPrefix = "STREAM:";
inline constexpr std::string_view kStreamStartHead = "STREAM:START:";      // {id}
inline constexpr std::string_view kStreamStdoutHead = "STREAM:STDOUT:";    // {id}:{len}:{bytes}
inline constexpr std::string_view kStreamStderrHead = "STREAM:STDERR:";    // {id}:{len}:{bytes}
inline constexpr std::string_view kStreamEndHead = "STREAM:END:";          // {id}:{i32}
inline constexpr std::string_view kStreamTimeoutHead = "STREAM:TIMEOUT:";  // {id}
// Replies to an ENTROPY frame. OK: the bytes were mixed into the kernel's
// input pool (credited through RNDADDENTROPY, or written to /dev/urandom
// without credit) and the kernel's CRNG was reseeded from it
// (RNDRESEEDCRNG), so the guest's next random bytes differ from those of
// every other VM captured from the same state. FAILED: either step failed;
// the text (escaped as OUTPUT text) says which and why.
inline constexpr std::string_view kEntropyReplyPrefix = "ENTROPY:";
inline constexpr std::string_view kEntropyOkLine = "ENTROPY:OK";
inline constexpr std::string_view kEntropyFailedHead = "ENTROPY:FAILED:";  // {escaped text}

// ---- Limits (bytes). A reader checks an announced length against its
// limit before it allocates; the host checks what it sends against the
// agent's limits before anything is queued.

// EXEC JSON and EXECS command.
inline constexpr std::size_t kCommandLimit = 16777216;
// FS:READ and FS:WRITE path.
inline constexpr std::size_t kPathLimit = 4096;
// FS:WRITE data and FSRESULT data.
inline constexpr std::size_t kFsDataLimit = 10485760;
// HTTP:REQUEST JSON.
inline constexpr std::size_t kHttpRequestLimit = 16777216;
// Payload of an HTTPRESP:HEADERS, BODY or ERROR frame.
inline constexpr std::size_t kHttpReplyLimit = 16777216;
// The code word of an HTTPRESP:ERROR frame.
inline constexpr std::size_t kHttpErrorCodeLimit = 64;
// The host cuts a reply body into BODY frames of at most this size.
inline constexpr std::size_t kHttpBodyChunk = 16384;
// STREAM:STDOUT and STREAM:STDERR data.
inline constexpr std::size_t kStreamDataLimit = 16777216;
// ENTROPY bytes (the host sends kEntropyBytes).
inline constexpr std::size_t kEntropyLimit = 4096;
inline constexpr std::size_t kEntropyBytes = 64;
// One head token of a host frame (the text before its first ':').
inline constexpr std::size_t kHeadTokenLimit = 32;
// Guest bytes the host holds unparsed before it drops them.
inline constexpr std::size_t kFrameBufferLimit = 33554432;

// ---- Statuses and replies

// FSRESULT status codes.
enum class FsStatus : std::uint8_t { Ok = 0, NotFound = 1, IoError = 2, PermissionDenied = 3, NoSpace = 4 };

enum class OutputStream { Stdout = 1, Stderr = 2 };

// What an agent answers, as an OUTPUT line without stream selector and
// "EXIT:2", to a command frame it cannot take. The host reads the EXECS
// refusals as "this agent does not stream" and resends the command as EXEC.
enum class Refusal {
  InvalidCommandFrame,       // a broken EXEC frame
  InvalidStreamFrame,        // a broken EXECS frame (or no streaming)
  InvalidStreamId,           // an EXECS id that is not a u32
  UnsupportedCommandPrefix,  // a frame head the agent does not know
};
inline constexpr int kRefusalExitCode = 2;

constexpr std::string_view refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::InvalidCommandFrame: return "invalid command frame";
    case Refusal::InvalidStreamFrame: return "invalid EXECS frame";
    case Refusal::InvalidStreamId: return "invalid EXECS id";
    case Refusal::UnsupportedCommandPrefix: return "unsupported command prefix";
  }
  return {};
}

// The refusal whose text is exactly `text`.
constexpr std::optional<Refusal> parse_refusal(std::string_view text) {
  for (Refusal r : {Refusal::InvalidCommandFrame, Refusal::InvalidStreamFrame, Refusal::InvalidStreamId,
                    Refusal::UnsupportedCommandPrefix}) {
    if (text == refusal_text(r)) return r;
  }
  return std::nullopt;
}

}  // namespace quorrel::protocol
