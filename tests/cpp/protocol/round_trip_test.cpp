// Every frame kind between the host's codec and the agent's, both ways, at
// each size limit minus one, at the limit and plus one. A frame that fits is
// read back to the bytes that were sent; one that does not is refused by
// the host before sending (where the host checks that size) and by the
// reader, and a refused host frame leaves the agent's reader in step.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <ostream>

#include "frame_reader.h"
#include "output_escape.h"
#include "protocol/encode.h"
#include "vm/kvm/devices/serial/frame_encoders.h"
#include "vm/kvm/devices/serial/serial_protocol.h"

namespace quorrel::protocol {
namespace {

// Host bytes as the agent reads them: a burst arrives at once, the next one
// only after the line has gone quiet (the agent drops what is pending after
// a frame it refuses, so the next frame must come later, as on the UART).
class BurstTransport final : public agent::Transport {
 public:
  // Bursts are moved into a deque so finished ones can be popped from the front.
  explicit BurstTransport(std::vector<std::string> bursts) : bursts_(bursts.begin(), bursts.end()) {}

  // Ready only while bytes remain in the current burst. At a burst's end it reports quiet even if
  // later bursts wait, which is the gap the reader sees between frames.
  bool input_ready() override { return !bursts_.empty() && at_ < bursts_.front().size(); }
  std::optional<std::uint8_t> read_byte() override {
    // Skips exhausted bursts, empty ones included, and resets the offset before reading from the
    // next.
    while (!bursts_.empty() && at_ >= bursts_.front().size()) {
      bursts_.pop_front();
      at_ = 0;
    }
    // nullopt once every burst is used up, standing for a line with no more input.
    if (bursts_.empty()) return std::nullopt;
    return static_cast<std::uint8_t>(bursts_.front()[at_++]);
  }
  // Returns false as soon as input runs out, leaving dst partly filled.
  bool read_exact(std::span<std::uint8_t> dst) override {
    for (auto& b : dst) {
      const auto v = read_byte();
      if (!v) return false;
      b = *v;
    }
    return true;
  }
  // Agent replies are not examined in this direction.
  void write_all(std::string_view) override {}
  // -1: there is no descriptor to poll.
  int input_fd() const override { return -1; }

 private:
  std::deque<std::string> bursts_;
  std::size_t at_ = 0;
};

// A host frame as the agent read it, written again with the host's encoders.
std::string reencode(const agent::HostFrame& frame) {
  // One overload per HostFrame alternative, so std::visit does not compile if a frame kind lacks
  // one.
  struct Visitor {
    std::string operator()(const agent::PingFrame&) const { return encode_ping(); }
    std::string operator()(const agent::ExecFrame& f) const { return encode_exec(f.json); }
    std::string operator()(const agent::ExecStreamFrame& f) const { return encode_stream_command(f.id, f.command); }
    std::string operator()(const agent::FsReadFrame& f) const { return encode_fs_read(f.path); }
    std::string operator()(const agent::FsWriteFrame& f) const { return encode_fs_write(f.path, f.data); }
    std::string operator()(const agent::HttpHeadersFrame& f) const { return encode_http_headers(f.id, f.json); }
    std::string operator()(const agent::HttpBodyFrame& f) const { return encode_http_body(f.id, f.data); }
    std::string operator()(const agent::HttpEndFrame& f) const { return encode_http_end(f.id); }
    std::string operator()(const agent::HttpErrorFrame& f) const { return encode_http_error(f.id, f.code, f.message); }
    std::string operator()(const agent::EntropyFrame& f) const { return encode_entropy(f.bytes); }
    // A refused frame is rendered as readable text with its kind and detail for failure messages.
    std::string operator()(const agent::MalformedFrame& f) const {
      return "<refused as kind " + std::to_string(static_cast<int>(f.kind)) + ": " + f.detail + ">";
    }
  };
  return std::visit(Visitor{}, frame);
}

// A guest frame as the host parsed it, written again with the agent's
// encoders (HTTP requests by id and URL: the host keeps the parsed request).
std::string reencode(const vm::SerialProtocolResult& result) {
  struct Visitor {
    std::string operator()(const vm::frame::PingPong&) const { return encode_pong(); }
    std::string operator()(const vm::frame::Command& c) const {
      // The host stores output unescaped, so it is escaped again before encoding. Stderr is always
      // written, which is why the ExitTimeout row expects an empty stderr frame.
      const auto& r = c.result;
      std::string out = encode_output(OutputStream::Stdout, agent::escape_output(r.stdout_data)) +
                        encode_output(OutputStream::Stderr, agent::escape_output(r.stderr_data));
      if (r.timed_out) return out + encode_exit_timeout();
      // A missing exit code becomes text, so the comparison fails visibly.
      return r.exit_code ? out + encode_exit(*r.exit_code) : out + "<no exit code>";
    }
    std::string operator()(const vm::frame::Fs& f) const {
      return encode_fs_result(static_cast<FsStatus>(f.result.status), f.result.data);
    }
    std::string operator()(const vm::frame::HttpRequest& h) const {
      const auto& r = h.frame.request;
      // A request the host failed to parse still yields a frame, rendered here with its error
      // text.
      return "HTTP request " + std::to_string(h.frame.id) + " " + (r ? r->url : "refused: " + r.error().to_string());
    }
    std::string operator()(const vm::frame::StreamStart& s) const { return encode_stream_start(s.id); }
    std::string operator()(const vm::frame::StreamStdout& s) const {
      return encode_stream_data(OutputStream::Stdout, s.id, s.data);
    }
    std::string operator()(const vm::frame::StreamStderr& s) const {
      return encode_stream_data(OutputStream::Stderr, s.id, s.data);
    }
    std::string operator()(const vm::frame::StreamEnd& s) const { return encode_stream_end(s.id, s.exit_code); }
    std::string operator()(const vm::frame::StreamTimeout& s) const { return encode_stream_timeout(s.id); }
    std::string operator()(const vm::frame::EntropyReply& e) const {
      return e.ok ? encode_entropy_ok() : encode_entropy_failed(e.escaped_failure);
    }
  };
  return std::visit(Visitor{}, result);
}

// Where a row's size lies against its frame's limit.
enum class Bound { Below = -1, At = 0, Above = 1 };

// Suffixes for row names. The trailing return covers enum values outside the three cases.
const char* bound_name(Bound b) {
  switch (b) {
    case Bound::Below: return "LimitMinus1";
    case Bound::At: return "AtLimit";
    case Bound::Above: return "LimitPlus1";
  }
  return "";
}

// One test case: a frame kind and where its size lies. A kind without a
// limited part has one row.
template <class Kind>
struct Row {
  const Kind* kind;
  Bound bound;

  // Below, At and Above are -1, 0 and +1, so a limit of 100 gives rows of 99, 100 and 101 bytes.
  std::size_t size() const { return kind->limit + static_cast<std::ptrdiff_t>(bound); }
  // Kinds without a limit get no suffix, so a Ping row is named just Ping.
  std::string name() const { return kind->name + (kind->limit ? bound_name(bound) : ""); }
  // Lets gtest print a row by name in failure output instead of as raw bytes.
  friend void PrintTo(const Row& row, std::ostream* os) { *os << row.name(); }
};

template <class Kind>
std::vector<Row<Kind>> rows_of(const std::vector<Kind>& kinds) {
  // Rows keep pointers into `kinds`, which must outlive them. The kind tables here are
  // function-local statics, which live to program end.
  std::vector<Row<Kind>> rows;
  for (const auto& kind : kinds) {
    // A kind with limit 0 has no sized part and gets a single At row of size 0.
    if (kind.limit == 0) {
      rows.push_back({&kind, Bound::At});
      continue;
    }
    for (Bound b : {Bound::Below, Bound::At, Bound::Above}) rows.push_back({&kind, b});
  }
  return rows;
}

template <class Kind>
std::string row_name(const ::testing::TestParamInfo<Row<Kind>>& info) {
  return info.param.name();
}

// ---- Host to agent

struct HostFrameKind {
  std::string name;
  std::size_t limit = 0;  // of the sized part; 0: the frame has no limited part
  // The frame with its limited part `size` bytes long, as the host encodes it.
  std::function<std::string(std::size_t size)> encode;
  // The host's refusal of that size before sending, where it checks one.
  std::function<std::optional<std::string>(std::size_t size)> host_refusal;
  // The MalformedKind the agent's reader must report for an over-limit frame. It is unused for
  // unlimited kinds.
  agent::MalformedKind refused_as = agent::MalformedKind::UnknownPrefix;
};

// The EXEC JSON the host builds for {"echo", N bytes}: 19 bytes of frame.
std::vector<std::string> echo_argv_for_json(std::size_t json_size) { return {"echo", std::string(json_size - 19, 'a')}; }

// Builds the host's EXEC payload for the same JSON size, and an error means the host would refuse
// it. On success the frame must be the head, the decimal length, one separator, the JSON and one
// final byte; for 100 bytes of JSON that is the head plus 3 + 1 + 100 + 1.
std::optional<std::string> exec_refusal(std::size_t json_size) {
  auto frame = vm::encode_command_payload(echo_argv_for_json(json_size), {}, std::nullopt, std::nullopt);
  if (!frame) return frame.error().to_string();
  EXPECT_EQ(frame->size(), kExecHead.size() + std::to_string(json_size).size() + 1 + json_size + 1);
  return std::nullopt;
}

const std::vector<HostFrameKind>& host_frame_kinds() {
  using agent::MalformedKind;
  // The Exec JSON's fixed part {"cmd":"'echo' '…'"} is 19 bytes, so n - 19 'a's make it exactly n.
  // Likewise "/sandbox/" is 9 bytes in the path rows.
  static const std::vector<HostFrameKind> kinds = {
      {"Ping", 0, [](std::size_t) { return encode_ping(); }, nullptr, {}},
      {"Exec", kCommandLimit,
       [](std::size_t n) { return encode_exec(R"({"cmd":"'echo' ')" + std::string(n - 19, 'a') + R"('"})"); },
       exec_refusal, MalformedKind::Command},
      {"ExecStream", kCommandLimit, [](std::size_t n) { return encode_stream_command(0, std::string(n, 'c')); },
       check_command_size, MalformedKind::StreamCommand},
      {"FsReadPath", kPathLimit, [](std::size_t n) { return encode_fs_read("/sandbox/" + std::string(n - 9, 'p')); },
       check_path_size, MalformedKind::File},
      {"FsWritePath", kPathLimit,
       [](std::size_t n) { return encode_fs_write("/sandbox/" + std::string(n - 9, 'p'), "data\n"); }, check_path_size,
       MalformedKind::File},
      {"FsWriteData", kFsDataLimit, [](std::size_t n) { return encode_fs_write("/sandbox/f", std::string(n, '\n')); },
       nullptr, MalformedKind::File},
      {"HttpHeaders", kHttpReplyLimit, [](std::size_t n) { return encode_http_headers(3, std::string(n, ' ')); },
       nullptr, MalformedKind::HttpResponse},
      {"HttpBody", kHttpReplyLimit, [](std::size_t n) { return encode_http_body(4294967295u, std::string(n, 'b')); },
       nullptr, MalformedKind::HttpResponse},
      {"HttpEnd", 0, [](std::size_t) { return encode_http_end(5); }, nullptr, {}},
      {"HttpErrorMessage", kHttpReplyLimit,
       [](std::size_t n) { return encode_http_error(6, "DENIED_HOST", std::string(n, 'm')); }, nullptr,
       MalformedKind::HttpResponse},
      // Raw bytes: newlines and colons inside are data.
      {"Entropy", kEntropyLimit,
       [](std::size_t n) {
         // Every third byte cycles through the byte values among newlines, so the reader must go
         // by the length and not stop at a newline or colon.
         std::string bytes(n, '\n');
         for (std::size_t i = 0; i < n; i += 3) bytes[i] = static_cast<char>(i % 256);
         return encode_entropy(bytes);
       },
       nullptr, MalformedKind::Entropy},
      {"HttpErrorCode", kHttpErrorCodeLimit,
       [](std::size_t n) { return encode_http_error(7, std::string(n, 'C'), "no"); }, nullptr,
       MalformedKind::HttpResponse},
  };
  return kinds;
}

using HostRow = Row<HostFrameKind>;

class HostToAgent : public ::testing::TestWithParam<HostRow> {};

TEST_P(HostToAgent, AgentReadsWhatTheHostSendsAndRefusesWhatTheHostWouldNot) {
  const HostRow& row = GetParam();
  const std::size_t size = row.size();
  // Only the Above row must be refused; Below and At must pass through unchanged.
  const bool fits = row.bound != Bound::Above;
  // Kinds whose host encoder checks no size have a null host_refusal and go straight to the
  // reader.
  if (row.kind->host_refusal) {
    const auto refusal = row.kind->host_refusal(size);
    if (fits) {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      ASSERT_TRUE(refusal.has_value());
      // The refusal must name both sizes, e.g. " too long: 101 bytes (the limit is 100 bytes)".
      EXPECT_NE(refusal->find(" too long: " + std::to_string(size) + " bytes (the limit is " +
                              std::to_string(row.kind->limit) + " bytes)"),
                std::string::npos)
          << *refusal;
    }
  }

  const std::string sent = row.kind->encode(size);
  // A Ping follows in its own burst. Reading it next shows the reader back in step after dropping
  // the rest of a refused frame.
  BurstTransport transport({sent, encode_ping()});
  agent::FrameReader reader(transport);
  const auto read = reader.read_frame();
  ASSERT_TRUE(read.has_value());
  if (fits) {
    // Re-encoding what was read must give the exact sent bytes, so a field read short or long
    // fails here.
    EXPECT_TRUE(reencode(*read) == sent) << "read back as " << reencode(*read).substr(0, 200);
  } else {
    // get_if returns null when the frame was accepted instead of refused.
    const auto* refused = std::get_if<agent::MalformedFrame>(&*read);
    ASSERT_NE(refused, nullptr) << "read as " << reencode(*read).substr(0, 200);
    EXPECT_EQ(refused->kind, row.kind->refused_as);
  }
  const auto next = reader.read_frame();
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(std::holds_alternative<agent::PingFrame>(*next)) << "reader out of step: " << reencode(*next);
}

INSTANTIATE_TEST_SUITE_P(EveryFrame, HostToAgent, ::testing::ValuesIn(rows_of(host_frame_kinds())),
                         row_name<HostFrameKind>);

// ---- Agent to host

struct GuestFrameKind {
  std::string name;
  std::size_t limit = 0;
  // The agent's bytes with the limited part `size` bytes long.
  std::function<std::string(std::size_t size)> encode;
  // The host's form of them when they fit, written again (reencode).
  std::function<std::string(std::size_t size)> expected;
  // The host's error for a length above the limit: this text, then the
  // length, ", max=" and the limit.
  std::string over_limit;
  // Set for FSRESULT rows, which the test feeds to an AwaitFsResult collector instead of a
  // CommandCollector.
  bool awaits_fs_result = false;
};

// Pads a fixed GET request with trailing spaces to exactly `size` bytes. `size` must be at least
// the JSON's own length.
std::string http_json(std::size_t size) {
  std::string json = R"({"method":"GET","url":"https://example.com/"})";
  return json + std::string(size - json.size(), ' ');
}

const std::vector<GuestFrameKind>& guest_frame_kinds() {
  static const std::vector<GuestFrameKind> kinds = {
      {"Pong", 0, [](std::size_t) { return encode_pong(); }, [](std::size_t) { return encode_pong(); }, "", false},
      {"OutputAndExit", 0,
       [](std::size_t) {
         // Multibyte, control and invalid UTF-8 bytes and a trailing backslash check that the
         // host's unescaping and the agent's escaping round-trip.
         return encode_output(OutputStream::Stdout, agent::escape_output("h\xc3\xa9llo\n\x01\xff")) +
                encode_output(OutputStream::Stderr, agent::escape_output("oops\\")) + encode_exit(-3);
       },
       [](std::size_t) {
         return encode_output(OutputStream::Stdout, agent::escape_output("h\xc3\xa9llo\n\x01\xff")) +
                encode_output(OutputStream::Stderr, agent::escape_output("oops\\")) + encode_exit(-3);
       },
       "", false},
      {"ExitTimeout", 0, [](std::size_t) { return encode_output(OutputStream::Stdout, "x") + encode_exit_timeout(); },
       [](std::size_t) {
         // The agent sent no stderr frame, but re-encoding always writes one, so the expectation
         // includes an empty one.
         return encode_output(OutputStream::Stdout, "x") + encode_output(OutputStream::Stderr, "") +
                encode_exit_timeout();
       },
       "", false},
      {"FsResultStatusOnly", 0, [](std::size_t) { return encode_fs_result(FsStatus::NoSpace); },
       [](std::size_t) { return encode_fs_result(FsStatus::NoSpace, ""); }, "", true},
      {"FsResultData", kFsDataLimit, [](std::size_t n) { return encode_fs_result(FsStatus::Ok, std::string(n, '\n')); },
       [](std::size_t n) { return encode_fs_result(FsStatus::Ok, std::string(n, '\n')); },
       "guest FSRESULT data_len exceeds limit: data_len=", true},
      {"HttpRequest", kHttpRequestLimit, [](std::size_t n) { return encode_http_request(9, http_json(n)); },
       [](std::size_t) { return std::string("HTTP request 9 https://example.com/"); },
       "guest HTTP:REQUEST json_len exceeds limit: json_len=", false},
      {"StreamStart", 0, [](std::size_t) { return encode_stream_start(0); },
       [](std::size_t) { return encode_stream_start(0); }, "", false},
      {"StreamStdout", kStreamDataLimit,
       [](std::size_t n) { return encode_stream_data(OutputStream::Stdout, 1, std::string(n, '\r')); },
       [](std::size_t n) { return encode_stream_data(OutputStream::Stdout, 1, std::string(n, '\r')); },
       "guest STREAM data_len exceeds limit: data_len=", false},
      {"StreamStderr", kStreamDataLimit,
       [](std::size_t n) { return encode_stream_data(OutputStream::Stderr, 2, std::string(n, 'e')); },
       [](std::size_t n) { return encode_stream_data(OutputStream::Stderr, 2, std::string(n, 'e')); },
       "guest STREAM data_len exceeds limit: data_len=", false},
      {"StreamEnd", 0, [](std::size_t) { return encode_stream_end(4294967295u, -2147483647); },
       [](std::size_t) { return encode_stream_end(4294967295u, -2147483647); }, "", false},
      {"StreamTimeout", 0, [](std::size_t) { return encode_stream_timeout(3); },
       [](std::size_t) { return encode_stream_timeout(3); }, "", false},
      {"EntropyOk", 0, [](std::size_t) { return encode_entropy_ok(); },
       [](std::size_t) { return encode_entropy_ok(); }, "", false},
      {"EntropyFailed", 0,
       [](std::size_t) { return encode_entropy_failed(agent::escape_output("RNDRESEEDCRNG:\tno\n\xff")); },
       [](std::size_t) { return encode_entropy_failed(agent::escape_output("RNDRESEEDCRNG:\tno\n\xff")); }, "",
       false},
  };
  return kinds;
}

using GuestRow = Row<GuestFrameKind>;

class AgentToHost : public ::testing::TestWithParam<GuestRow> {};

TEST_P(AgentToHost, HostParsesWhatTheAgentSendsUpToTheLimit) {
  const GuestRow& row = GetParam();
  const std::size_t size = row.size();
  std::string console;
  bool ready = false;
  vm::FrameBuffer buffer;
  vm::ResponseCollector collector = vm::CommandCollector{};
  // The host accepts an FSRESULT only while awaiting one, so those rows start with that collector.
  if (row.kind->awaits_fs_result) collector = vm::AwaitFsResult{};
  const std::string sent = row.kind->encode(size);
  std::size_t consumed = 0;
  // console and ready are serial state that feed_serial_bytes updates. consumed reports how many
  // input bytes went into the frame.
  auto outcome = vm::feed_serial_bytes(console, ready, sent, buffer, &collector, &consumed);
  // Over the limit the host returns an error, not a result. Its text is the kind's prefix, the
  // size, ", max=" and the limit, e.g. data_len=101, max=100.
  if (row.bound == Bound::Above) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), row.kind->over_limit + std::to_string(size) + ", max=" +
                                          std::to_string(row.kind->limit));
    return;
  }
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  // The outer value holds success and the inner optional a finished frame. An empty inner means
  // the bytes did not complete one.
  ASSERT_TRUE(outcome->has_value()) << "no result from " << sent.size() << " bytes";
  // Every sent byte must be consumed, so no part of the frame is left in the buffer.
  EXPECT_EQ(consumed, sent.size());
  EXPECT_TRUE(reencode(**outcome) == row.kind->expected(size)) << "parsed as " << reencode(**outcome).substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(EveryFrame, AgentToHost, ::testing::ValuesIn(rows_of(guest_frame_kinds())),
                         row_name<GuestFrameKind>);

// The agent's refusals reach the host as their type, whatever their text.
TEST(Refusals, EveryRefusalIsReadBackAsItsType) {
  // Each refusal is sent as the agent does: its text as output, then the refusal exit code. It
  // must come back as a Command result.
  for (Refusal r : {Refusal::InvalidCommandFrame, Refusal::InvalidStreamFrame, Refusal::InvalidStreamId,
                    Refusal::UnsupportedCommandPrefix}) {
    std::string console;
    bool ready = false;
    vm::FrameBuffer buffer;
    vm::ResponseCollector collector = vm::CommandCollector{};
    auto outcome = vm::feed_serial_bytes(console, ready, encode_refusal(r) + encode_exit(kRefusalExitCode), buffer,
                                         &collector);
    ASSERT_TRUE(outcome.has_value() && outcome->has_value());
    const auto& result = std::get<vm::frame::Command>(**outcome).result;
    // parse_refusal maps the command's stdout back to the enum, whatever wording the refusal text
    // has.
    EXPECT_EQ(parse_refusal(result.stdout_data), r) << result.stdout_data;
    EXPECT_EQ(result.exit_code, kRefusalExitCode);
  }
  // Plain text resembling a refusal's wording, and empty output, both give nullopt.
  EXPECT_EQ(parse_refusal("invalid command frame\n"), std::nullopt);
  EXPECT_EQ(parse_refusal(""), std::nullopt);
}

}  // namespace
}  // namespace quorrel::protocol
