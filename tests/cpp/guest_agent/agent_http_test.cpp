// Guest programs asking the host for HTTPS: `quorrel-http` and the
// `quorrel_http` Python module, through the agent's socket, with the test
// playing the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "http_bridge.h"
#include "protocol/guest_parser.h"

namespace quorrel::agent::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// One HTTP:REQUEST frame as the agent sent it: the id that every answer frame must carry, and the
// parsed request JSON.
struct HttpRequestSeen {
  std::uint32_t id = 0;
  nlohmann::json json;
};

// The test plays the host. It reads each request frame, answers with the protocol encoders, and
// finally collects the command's OUTPUT lines through finish.
class AgentHttpTest : public ::testing::Test {
 protected:
  // The agent must announce READY before any frame is sent to it.
  void SetUp() override { ASSERT_EQ(agent.read_until("READY\n"), "READY\n"); }

  // Waits for the agent's HTTP:REQUEST frame.
  HttpRequestSeen expect_request() {
    HttpRequestSeen seen;
    // If no newline follows the marker yet, read_until returns everything buffered so far. The
    // result can also begin with OUTPUT lines that the running command wrote before the frame.
    const auto head = agent.read_until("HTTP:REQUEST:", 10s);
    if (!head) {
      // Records a failure without aborting and returns an empty object, so callers can still index
      // json; read_for shows what the agent sent within 100ms.
      ADD_FAILURE() << "no HTTP:REQUEST frame; agent sent: " << agent.read_for(100ms);
      seen.json = nlohmann::json::object();
      return seen;
    }
    // The frame's JSON may hold no newline, so the line is the frame.
    const std::size_t at = head->find(protocol::kHttpRequestHead);
    // Keeping these lines lets finish parse them together with the rest of the reply; dropping
    // them would lose stdout written before the request.
    earlier_ += head->substr(0, at);  // output of the command before the frame
    const std::string frame = head->substr(at);
    const protocol::GuestItem item = protocol::scan_guest_item(frame);
    // item.frame is an optional variant, and get_if yields null for any other frame kind.
    const auto* request = item.frame ? std::get_if<protocol::HttpRequestFrame>(&*item.frame) : nullptr;
    // The text must be exactly one HTTP request frame that uses all its bytes; leftovers or
    // another frame kind mean the agent framed it wrongly.
    if (request == nullptr || item.consumed != frame.size()) {
      ADD_FAILURE() << "not one HTTP:REQUEST frame: " << frame << item.error;
      seen.json = nlohmann::json::object();
      return seen;
    }
    seen.id = request->id;
    // nlohmann::json::parse throws on malformed JSON, which gtest reports as a failure of the
    // test.
    seen.json = nlohmann::json::parse(request->json);
    return seen;
  }

  // Sends the whole response in one write, all under the request's id: the headers frame, one body
  // frame per chunk in order, then the end frame. Several chunks show that the agent joins them.
  void answer(std::uint32_t id, const std::string& headers_json, const std::vector<std::string>& chunks) {
    std::string out = protocol::encode_http_headers(id, headers_json);
    for (const auto& c : chunks) out += protocol::encode_http_body(id, c);
    out += protocol::encode_http_end(id);
    agent.send(out);
  }

  // A single error frame takes the place of the headers, body and end frames.
  void answer_error(std::uint32_t id, const std::string& code, const std::string& message) {
    agent.send(protocol::encode_http_error(id, code, message));
  }

  // Parses the output held back by expect_request together with everything up to the EXIT line;
  // exchange empties earlier_, so a later call does not repeat it.
  ExecReply finish() {
    const auto raw = agent.read_until("EXIT:", 10s);
    bool ok = false;
    ExecReply reply = parse_exec_reply(std::exchange(earlier_, {}) + raw.value_or(""), &ok);
    EXPECT_TRUE(ok) << reply.raw;
    return reply;
  }

  AgentProcess agent;
  std::string earlier_;
};

TEST_F(AgentHttpTest, CommandRequestIsRelayedAndAnswered) {
  agent.send(protocol::encode_exec(exec_json(
      "quorrel-http -i -X PUT -H 'X-Token: abc' -d 'hello' --timeout-ms 5000 --max-bytes 99 https://api.example.com/v1")));
  const HttpRequestSeen req = expect_request();
  EXPECT_EQ(req.json["method"], "PUT");
  EXPECT_EQ(req.json["url"], "https://api.example.com/v1");
  EXPECT_EQ(req.json["headers"], nlohmann::json({{"X-Token", "abc"}}));
  // aGVsbG8= is the standard base64 of the five bytes of hello.
  EXPECT_EQ(req.json["body_b64"], "aGVsbG8=");
  EXPECT_EQ(req.json["timeout_ms"], 5000);
  EXPECT_EQ(req.json["max_response_bytes"], 99);
  // body_len 11 is the two chunks joined, 6 + 5 bytes.
  answer(req.id, R"({"body_len":11,"headers":{"content-type":"text/plain"},"status":201,"truncated":false})",
         {"hello ", "world"});
  const ExecReply reply = finish();
  // With -i, the status line, each header and a blank line precede the body, which has no trailing
  // newline of its own.
  EXPECT_EQ(reply.stdout_data, "HTTP 201\ncontent-type: text/plain\n\nhello world");
  EXPECT_EQ(reply.exit, "0");
}

TEST_F(AgentHttpTest, ProxyErrorReachesTheCommand) {
  agent.send(protocol::encode_exec(exec_json("quorrel-http https://blocked.example/")));
  const HttpRequestSeen req = expect_request();
  EXPECT_EQ(req.json["method"], "GET");
  // A GET without -d carries no body field at all, rather than an empty one.
  EXPECT_FALSE(req.json.contains("body_b64"));
  answer_error(req.id, "DENIED_HOST", "domain not in whitelist: blocked.example");
  const ExecReply reply = finish();
  // The host's code and message reach stderr, prefixed with the command's name, and the command
  // exits 1.
  EXPECT_EQ(reply.stderr_data, "quorrel-http: DENIED_HOST: domain not in whitelist: blocked.example\n");
  EXPECT_EQ(reply.exit, "1");
}

TEST_F(AgentHttpTest, PythonModuleMakesRequestsAndRaisesErrors) {
  const std::string script =
      "import quorrel_http\n"
      "r = quorrel_http.post('https://api.example.com/p', body=b'\\x00\\xff', headers={'a': 'b'})\n"
      "print(r.status, r.headers['x'], r.json())\n"
      "try:\n"
      "    quorrel_http.get('https://api.example.com/slow', timeout_ms=0)\n"
      "except quorrel_http.HttpError as e:\n"
      "    print(e.code, e.message)\n";
  // The script travels in env S, keeping its quotes and backslashes off the shell line; "$S"
  // expands it as one argument to -c.
  agent.send(protocol::encode_exec(nlohmann::json{{"cmd", "/usr/bin/python3 -c \"$S\""}, {"env", {{"S", script}}}}.dump()));
  const HttpRequestSeen first = expect_request();
  EXPECT_EQ(first.json["method"], "POST");
  // AP8= is the base64 of the two bytes 0x00 0xFF, so a binary body passes unchanged.
  EXPECT_EQ(first.json["body_b64"], "AP8=");
  EXPECT_EQ(first.json["headers"], nlohmann::json({{"a", "b"}}));
  // The JSON body is split across two body frames, so r.json() can only succeed on the joined
  // body.
  answer(first.id, R"({"body_len":9,"headers":{"x":"y"},"status":200,"truncated":false})", {"{\"k\": [1", "]}"});
  const HttpRequestSeen second = expect_request();
  EXPECT_EQ(second.json["timeout_ms"], 0);
  // Each request from the same process gets its own id.
  EXPECT_NE(second.id, first.id);
  answer_error(second.id, "TIMEOUT", "HTTP request timed out");
  const ExecReply reply = finish();
  // The TIMEOUT error frame becomes an HttpError carrying its code and message; the script catches
  // it, so the process exits 0.
  EXPECT_EQ(reply.stdout_data, "200 y {'k': [1]}\nTIMEOUT HTTP request timed out\n");
  EXPECT_EQ(reply.stderr_data, "");
  EXPECT_EQ(reply.exit, "0");
}

// The agent must reject these itself. The raw client sends a file's bytes to the socket,
// half-closes so the agent sees the end, and prints whatever comes back.
TEST_F(AgentHttpTest, BadRequestsAreAnsweredByTheAgentWithoutBotheringTheHost) {
  // A raw client on the agent's socket, one request per case.
  const std::string client =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "s.connect(sys.argv[1])\n"
      "s.sendall(open(sys.argv[2],'rb').read())\n"
      "s.shutdown(socket.SHUT_WR)\n"
      "sys.stdout.write(s.makefile('rb').read().decode())\n";
  // 1398104 base64 characters decode to 1398104 / 4 * 3 = 1048578 bytes, two past 1 MiB. That
  // case's whole line is checked, where 28 is the length of the message text; the other cases are
  // checked by prefix only.
  const struct {
    const char* name;
    std::string request;
    std::string answer_prefix;
  } cases[] = {
      {"not JSON", "nope", "ERROR:INVALID_URL:"},
      {"url missing", R"({"method":"GET"})", "ERROR:INVALID_URL:"},
      {"headers null", R"({"method":"GET","url":"https://a.example","headers":null})", "ERROR:INVALID_URL:"},
      {"bad base64", R"({"method":"GET","url":"https://a.example","body_b64":"abc"})", "ERROR:INVALID_URL:"},
      {"body above 1 MiB", R"({"method":"POST","url":"https://a.example","body_b64":")" + std::string(1398104, 'A') +
                               "\"}",
       "ERROR:BODY_TOO_LARGE:28:HTTP body exceeds size limit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request_file = (agent.dir() / "request.json").string();
    // trunc rewrites the file for each case, so a shorter request never keeps bytes of an earlier
    // one.
    std::ofstream(request_file, std::ios::binary | std::ios::trunc) << c.request;
    // The shell expands QUORREL_HTTP_SOCKET from the command's environment, so the agent must
    // export its socket path to commands.
    agent.send(protocol::encode_exec(nlohmann::json{
        {"cmd", "/usr/bin/python3 -c \"$C\" \"$QUORREL_HTTP_SOCKET\" " + request_file},
        {"env", {{"C", client}}}}.dump()));
    const ExecReply reply = finish();
    EXPECT_THAT(reply.stdout_data, ::testing::StartsWith(c.answer_prefix));
    // No HTTP:REQUEST frame may appear anywhere in the output, so the host never hears of a
    // rejected request.
    EXPECT_THAT(reply.raw, ::testing::Not(HasSubstr("HTTP:REQUEST:")));
    EXPECT_EQ(reply.exit, "0");
  }
}

// check_base64 returns the decoded length, or nothing. For example, aGVsbG8= is 8 characters with
// one pad, giving 8 / 4 * 3 - 1 = 5 bytes; AA== gives 4 / 4 * 3 - 2 = 1.
TEST(CheckBase64, AcceptsOnlyCanonicalStandardBase64) {
  EXPECT_EQ(check_base64(""), 0u);
  EXPECT_EQ(check_base64("aGVsbG8="), 5u);
  EXPECT_EQ(check_base64("AP8="), 2u);
  EXPECT_EQ(check_base64("AA=="), 1u);
  EXPECT_FALSE(check_base64("abc").has_value());       // length
  EXPECT_FALSE(check_base64("AB==").has_value());      // unused bits set
  EXPECT_FALSE(check_base64("A-8=").has_value());      // URL alphabet
  EXPECT_FALSE(check_base64("A=8=").has_value());      // padding inside
}

}  // namespace
}  // namespace quorrel::agent::testing
