/*
 * Parses the host's line-based frame grammar. read_frame builds a Parse over the transport on each
 * call; Parse reads head tokens and decimal lengths byte by byte and payloads by count. It also
 * records whether the last byte it consumed was a newline, so resync knows whether the rest of the
 * line still has to be dropped. The head token picks the frame type, and each field is then read
 * in order. A failed step becomes a MalformedFrame after resynchronising, while the end of input
 * at any point yields nullopt.
 */
#include "frame_reader.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace quorrel::agent {
namespace {

// Announced payloads up to this size are skipped by count when refused;
// beyond it the length itself is not trusted.
constexpr std::uint64_t kMaxSkippableBytes = 64ull * 1024 * 1024;

// Ok means the field was read, Eof means the input ended (the frame is abandoned without a
// report), and Bad means the bytes broke the grammar.
enum class Step { Ok, Eof, Bad };

void sleep_ms(long ms) {
  // tv_nsec must stay below one second, so ms must be under 1000; it is called here only with 1.
  timespec ts{0, ms * 1'000'000L};
  nanosleep(&ts, nullptr);
}

class Parse {
 public:
  explicit Parse(Transport& t) : t_(t) {}

  // Reads up to ':' or newline (the delimiter is consumed and reported).
  Step token(std::string& out, char& delim, std::size_t max_len) {
    out.clear();
    for (;;) {
      const auto byte = t_.read_byte();
      if (!byte) {
        return Step::Eof;
      }
      const char c = static_cast<char>(*byte);
      if (c == ':' || c == '\n') {
        delim = c;
        last_was_newline_ = c == '\n';
        return Step::Ok;
      }
      // The check comes before appending, so a token of exactly max_len characters followed by a
      // delimiter passes and one more character is Bad. Clearing the flag makes resync drop the
      // rest of the line.
      if (out.size() == max_len) {
        last_was_newline_ = false;
        return Step::Bad;
      }
      out += c;
    }
  }

  // Unsigned decimal number ended by `terminator`.
  Step number(std::uint64_t& value, char terminator) {
    value = 0;
    bool any = false;
    for (;;) {
      const auto byte = t_.read_byte();
      if (!byte) {
        return Step::Eof;
      }
      const char c = static_cast<char>(*byte);
      // This is set for every byte, so a number cut off by a newline leaves resync nothing more to
      // drop on that line.
      last_was_newline_ = c == '\n';
      if (c >= '0' && c <= '9') {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Overflow guard: value*10+digit must fit in 64 bits, so a 21-digit length is Bad rather
        // than wrapping.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          return Step::Bad;
        }
        value = value * 10 + digit;
        any = true;
        continue;
      }
      // An empty number (as in "EXEC::") is Bad, and so is any other ending character, including a
      // newline where ':' is expected.
      return any && c == terminator ? Step::Ok : Step::Bad;
    }
  }

  // `len` payload bytes followed by a newline.
  Step payload(std::string& out, std::uint64_t len) {
    // Callers have already checked len against the frame's limit, which keeps this allocation
    // bounded.
    out.resize(static_cast<std::size_t>(len));
    if (!t_.read_exact(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()))) {
      return Step::Eof;
    }
    const auto end = t_.read_byte();
    if (!end) {
      return Step::Eof;
    }
    last_was_newline_ = *end == '\n';
    return last_was_newline_ ? Step::Ok : Step::Bad;
  }

  // Skips `len` payload bytes and the newline after them.
  bool skip(std::uint64_t len) {
    // Reads go in 16 KiB steps; for example, 40000 bytes are skipped as 16384, 16384 and 7232.
    std::array<std::uint8_t, 16384> scratch{};
    while (len > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, scratch.size()));
      if (!t_.read_exact(std::span(scratch.data(), n))) {
        return false;
      }
      len -= n;
    }
    const auto end = t_.read_byte();
    // The byte after the payload is taken as the line end whatever it is, so resync won't go on to
    // eat the next line.
    last_was_newline_ = true;
    return end.has_value();
  }

  // After a broken header: drop the rest of the line, then whatever else the
  // host has queued until the line has been quiet for a moment, so that a
  // payload of unknown length is not mistaken for frames.
  void resync() {
    if (!last_was_newline_) {
      for (;;) {
        const auto byte = t_.read_byte();
        if (!byte || *byte == '\n') {
          break;
        }
      }
    }
    int quiet_ms = 0;
    // Stops after 20 consecutive 1 ms checks with no input. Each byte read resets the count, and
    // the end of input stops it at once.
    while (quiet_ms < 20) {
      if (t_.input_ready()) {
        if (!t_.read_byte()) {
          return;
        }
        quiet_ms = 0;
        continue;
      }
      sleep_ms(1);
      ++quiet_ms;
    }
  }

 private:
  Transport& t_;
  bool last_was_newline_ = false;
};

}  // namespace

std::optional<HostFrame> FrameReader::read_frame() {
  Parse p(transport_);
  std::string head;
  char delim = 0;
  std::uint64_t n = 0;

  // One helper per failure shape keeps the grammar below readable.
  auto broken = [&](MalformedKind kind, std::string detail) -> std::optional<HostFrame> {
    p.resync();
    return MalformedFrame{kind, std::move(detail)};
  };
  // A length within the sanity bound but above the frame's limit: skip the
  // payload by count.
  auto too_long = [&](MalformedKind kind, std::uint64_t len, std::size_t limit) -> std::optional<HostFrame> {
    std::string detail = "payload of " + std::to_string(len) + " bytes exceeds " + std::to_string(limit);
    // Beyond 64 MiB the length itself is not trusted, so only the rest of the line and the pending
    // input are dropped.
    if (len > kMaxSkippableBytes) {
      return broken(kind, std::move(detail));
    }
    // The input ended partway through the payload.
    if (!p.skip(len)) {
      return std::nullopt;
    }
    // An FS:WRITE has a second payload after the path; drop what follows.
    p.resync();
    return MalformedFrame{kind, std::move(detail)};
  };

  // Blank lines are skipped. A line without ':' is either the ping line or an unknown prefix; it
  // is reported without resync because its newline has already been consumed.
  for (;;) {
    switch (p.token(head, delim, protocol::kHeadTokenLimit)) {
      case Step::Eof: return std::nullopt;
      case Step::Bad: return broken(MalformedKind::UnknownPrefix, "frame head too long");
      case Step::Ok: break;
    }
    if (delim == '\n') {
      if (head.empty()) {
        continue;
      }
      if (head == protocol::kPingLine) {
        return PingFrame{};
      }
      return MalformedFrame{MalformedKind::UnknownPrefix, head};
    }
    break;
  }

// A macro lets each step return from read_frame itself: Eof gives nullopt, and Bad gives broken
// with the step's kind and detail.
#define QUORREL_STEP(expr, kind, what)                \
  switch (expr) {                                     \
    case Step::Eof: return std::nullopt;              \
    case Step::Bad: return broken(kind, what);        \
    case Step::Ok: break;                             \
  }

  // Heads are compared with their ':' as protocol/wire.h spells them; a
  // two-part head ("FS:READ:") starts with the first token and its ':'.
  const std::string lead = head + ':';
  // EXEC and ENTROPY: one counted payload, "{len}:{payload}\n".
  if (lead == protocol::kExecHead || lead == protocol::kEntropyHead) {
    // EXEC and ENTROPY share one grammar and differ only in kind, limit and frame type.
    const bool exec = lead == protocol::kExecHead;
    const auto kind = exec ? MalformedKind::Command : MalformedKind::Entropy;
    const std::size_t limit = exec ? protocol::kCommandLimit : protocol::kEntropyLimit;
    QUORREL_STEP(p.number(n, ':'), kind, "bad " + head + " length");
    if (n > limit) return too_long(kind, n, limit);
    std::string payload;
    QUORREL_STEP(p.payload(payload, n), kind, head + " payload not followed by newline");
    if (exec) return ExecFrame{std::move(payload)};
    return EntropyFrame{std::move(payload)};
  }
  if (lead == protocol::kExecStreamHead) {
    std::uint64_t id = 0;
    QUORREL_STEP(p.number(id, ':'), MalformedKind::StreamCommandId, "bad EXECS id");
    // The id is parsed as 64 bits and checked here, so "EXECS:4294967296:" is reported as out of
    // range instead of being truncated.
    if (id > std::numeric_limits<std::uint32_t>::max()) {
      return broken(MalformedKind::StreamCommandId, "EXECS id exceeds u32");
    }
    constexpr auto kind = MalformedKind::StreamCommand;
    QUORREL_STEP(p.number(n, ':'), kind, "bad EXECS length");
    if (n > protocol::kCommandLimit) return too_long(kind, n, protocol::kCommandLimit);
    ExecStreamFrame frame;
    frame.id = static_cast<std::uint32_t>(id);
    QUORREL_STEP(p.payload(frame.command, n), kind, "EXECS payload not followed by newline");
    return frame;
  }
  // Prefix test: a lead such as "FS:" is a prefix of the FS:READ head, so the second token decides
  // which operation it is.
  if (protocol::kFsReadHead.starts_with(lead)) {
    constexpr auto kind = MalformedKind::File;
    std::string op;
    QUORREL_STEP(p.token(op, delim, protocol::kHeadTokenLimit), kind, "bad FS operation");
    const std::string fs_head = lead + op + ':';
    // A newline after the operation, or any operation other than the read and write heads, is
    // broken.
    if (delim != ':' || (fs_head != protocol::kFsReadHead && fs_head != protocol::kFsWriteHead)) {
      return broken(kind, "unknown FS operation " + op);
    }
    QUORREL_STEP(p.number(n, ':'), kind, "bad FS path length");
    if (n > protocol::kPathLimit) return too_long(kind, n, protocol::kPathLimit);
    std::string path;
    QUORREL_STEP(p.payload(path, n), kind, "FS path not followed by newline");
    if (fs_head == protocol::kFsReadHead) {
      return FsReadFrame{std::move(path)};
    }
    // A write continues with a second counted payload, the file data.
    QUORREL_STEP(p.number(n, ':'), kind, "bad FS:WRITE data length");
    if (n > protocol::kFsDataLimit) return too_long(kind, n, protocol::kFsDataLimit);
    FsWriteFrame frame;
    frame.path = std::move(path);
    QUORREL_STEP(p.payload(frame.data, n), kind, "FS:WRITE data not followed by newline");
    return frame;
  }
  // The same prefix test applies to HTTPRESP; the type token then selects END, ERROR, HEADERS or
  // BODY.
  if (protocol::kHttpEndHead.starts_with(lead)) {
    constexpr auto kind = MalformedKind::HttpResponse;
    std::string op;
    QUORREL_STEP(p.token(op, delim, protocol::kHeadTokenLimit), kind, "bad HTTPRESP type");
    if (delim != ':') {
      return broken(kind, "bad HTTPRESP type " + op);
    }
    const std::string http_head = lead + op + ':';
    std::uint64_t id = 0;
    // END carries only an id, ended by the newline; the other types have ':' after the id.
    if (http_head == protocol::kHttpEndHead) {
      QUORREL_STEP(p.number(id, '\n'), kind, "bad HTTPRESP:END id");
    } else {
      QUORREL_STEP(p.number(id, ':'), kind, "bad HTTPRESP id");
    }
    if (id > std::numeric_limits<std::uint32_t>::max()) {
      return broken(kind, "HTTPRESP id exceeds u32");
    }
    const auto id32 = static_cast<std::uint32_t>(id);
    if (http_head == protocol::kHttpEndHead) {
      return HttpEndFrame{id32};
    }
    std::string code;
    // ERROR has a code token before the length, bounded by kHttpErrorCodeLimit.
    if (http_head == protocol::kHttpErrorHead) {
      QUORREL_STEP(p.token(code, delim, protocol::kHttpErrorCodeLimit), kind, "bad HTTPRESP:ERROR code");
      if (delim != ':') {
        return broken(kind, "bad HTTPRESP:ERROR code");
      }
    } else if (http_head != protocol::kHttpHeadersHead && http_head != protocol::kHttpBodyHead) {
      return broken(kind, "unknown HTTPRESP type " + op);
    }
    QUORREL_STEP(p.number(n, ':'), kind, "bad HTTPRESP length");
    if (n > protocol::kHttpReplyLimit) return too_long(kind, n, protocol::kHttpReplyLimit);
    std::string data;
    QUORREL_STEP(p.payload(data, n), kind, "HTTPRESP payload not followed by newline");
    if (http_head == protocol::kHttpHeadersHead) {
      return HttpHeadersFrame{id32, std::move(data)};
    }
    if (http_head == protocol::kHttpBodyHead) {
      return HttpBodyFrame{id32, std::move(data)};
    }
    // Only ERROR gets this far, because the other types have already returned or been rejected.
    return HttpErrorFrame{id32, std::move(code), std::move(data)};
  }
#undef QUORREL_STEP
  // A head that matches no known frame; resync drops whatever payload may follow it.
  return broken(MalformedKind::UnknownPrefix, head);
}

}  // namespace quorrel::agent
