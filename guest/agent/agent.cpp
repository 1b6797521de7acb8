/*
 * The guest agent's main loop reads host frames, dispatches each by its type and writes the reply
 * on the same transport. Exec and stream frames run a command through run_command, which keeps
 * reading host frames while the command runs; a frame that ends the command early is handed back
 * and handled on the next pass instead of being read again. Exited orphans are reaped before each
 * frame. The loop ends when the reader yields no frame.
 */
#include "agent.h"

#include <sys/wait.h>

#include "entropy_feed.h"
#include "fs_ops.h"
#include "protocol/encode.h"
#include "output_escape.h"

namespace quorrel::agent {
namespace {

// Collects exited processes that were not waited for (orphans adopted by
// the agent when it runs as init).
void reap_orphans() {
  // WNOHANG makes waitpid return 0 while children live but none has exited, and -1 when there are
  // none at all; the loop stops on either, so it never blocks.
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

}  // namespace

void Agent::run() {
  std::optional<HostFrame> pending;
  for (;;) {
    reap_orphans();
    // A frame handed back by a command is handled before anything new is read from the host.
    std::optional<HostFrame> frame = pending ? std::move(pending) : reader_.read_frame();
    // A moved-from optional is still engaged, so it is cleared here; otherwise the next pass would
    // handle an empty frame instead of reading.
    pending.reset();
    if (!frame) {
      return;
    }
    // Only the exec and stream branches of handle can return a frame; every other frame yields
    // nullopt.
    pending = handle(std::move(*frame));
  }
}

std::optional<HostFrame> Agent::handle(HostFrame frame) {
  if (std::holds_alternative<PingFrame>(frame)) {
    transport_.write_all(protocol::encode_pong());
  } else if (const auto* exec = std::get_if<ExecFrame>(&frame)) {
    return handle_exec(*exec);
  } else if (const auto* execs = std::get_if<ExecStreamFrame>(&frame)) {
    return handle_exec_stream(*execs);
  } else if (const auto* read = std::get_if<FsReadFrame>(&frame)) {
    // The file's bytes are sent only with Ok; every error status goes out without a payload.
    const FileReadResult result = read_whole_file(read->path);
    transport_.write_all(result.status == FsStatus::Ok ? protocol::encode_fs_result(result.status, result.data)
                                                       : protocol::encode_fs_result(result.status));
  } else if (const auto* write = std::get_if<FsWriteFrame>(&frame)) {
    transport_.write_all(protocol::encode_fs_result(write_whole_file(write->path, write->data)));
  } else if (const auto* entropy = std::get_if<EntropyFrame>(&frame)) {
    const auto fed = feed_kernel_entropy(entropy->bytes);
    transport_.write_all(fed ? protocol::encode_entropy_ok() : protocol::encode_entropy_failed(escape_output(fed.error())));
  } else if (const auto* malformed = std::get_if<MalformedFrame>(&frame)) {
    // A malformed HTTP response gets no reply at all, unlike the other malformed kinds.
    if (malformed->kind == MalformedKind::HttpResponse) {
      return std::nullopt;  // a broken answer cannot be routed to anyone
    }
    handle_malformed(*malformed);
  } else if (bridge_ != nullptr) {
    // An HTTP answer that arrives after its command ended.
    bridge_->deliver(frame);
  }
  return std::nullopt;
}

std::optional<HostFrame> Agent::handle_exec(const ExecFrame& frame) {
  const auto request = parse_exec_json(frame.json);
  if (!request) {
    // A refused command gets three frames: the refusal, the parse error as escaped stderr output,
    // then the refusal exit code.
    transport_.write_all(protocol::encode_refusal(protocol::Refusal::InvalidCommandFrame));
    transport_.write_all(protocol::encode_output(OutputStream::Stderr, escape_output(request.error())));
    transport_.write_all(protocol::encode_exit(protocol::kRefusalExitCode));
    return std::nullopt;
  }
  ExecReplySink sink(transport_);
  return run_command(*request, settings_, sink, transport_, reader_, bridge_);
}

std::optional<HostFrame> Agent::handle_exec_stream(const ExecStreamFrame& frame) {
  CommandRequest request;
  request.command = frame.command;
  // The command later reaches /bin/sh as a C string, where an embedded NUL would cut it short, so
  // it is refused here.
  if (request.command.find('\0') != std::string::npos) {
    transport_.write_all(protocol::encode_refusal(protocol::Refusal::InvalidStreamFrame));
    transport_.write_all(protocol::encode_exit(protocol::kRefusalExitCode));
    return std::nullopt;
  }
  StreamReplySink sink(transport_, frame.id);
  return run_command(request, settings_, sink, transport_, reader_, bridge_);
}

void Agent::handle_malformed(const MalformedFrame& frame) {
  // File and Entropy return early with their own failure frames; every command-like kind breaks
  // out of the switch and is closed by the refusal exit frame below.
  switch (frame.kind) {
    case MalformedKind::File:
      transport_.write_all(protocol::encode_fs_result(FsStatus::IoError));
      return;
    case MalformedKind::Entropy:
      transport_.write_all(protocol::encode_entropy_failed(escape_output(frame.detail)));
      return;
    case MalformedKind::Command:
      transport_.write_all(protocol::encode_refusal(protocol::Refusal::InvalidCommandFrame));
      break;
    case MalformedKind::StreamCommand:
      transport_.write_all(protocol::encode_refusal(protocol::Refusal::InvalidStreamFrame));
      break;
    case MalformedKind::StreamCommandId:
      transport_.write_all(protocol::encode_refusal(protocol::Refusal::InvalidStreamId));
      break;
    case MalformedKind::UnknownPrefix:
    case MalformedKind::HttpResponse:
      transport_.write_all(protocol::encode_refusal(protocol::Refusal::UnsupportedCommandPrefix));
      break;
  }
  transport_.write_all(protocol::encode_exit(protocol::kRefusalExitCode));
}

}  // namespace quorrel::agent
