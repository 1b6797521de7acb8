// The agent's frames over its stdin/stdout transport: commands, streaming,
// file transfer, and what it does with broken or unexpected input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent_process.h"

namespace quorrel::agent::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh agent that has already sent READY.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(agent.read_until("READY\n"), "READY\n"); }

  ExecReply exec(const std::string& json, std::chrono::milliseconds timeout = 10s) {
    agent.send(protocol::encode_exec(json));
    // Returns through the EXIT line only, so the reply holds this command's output alone.
    const auto raw = agent.read_until("EXIT:", timeout);
    EXPECT_TRUE(raw.has_value()) << "no EXIT line for " << json;
    bool ok = false;
    ExecReply reply = parse_exec_reply(raw.value_or(""), &ok);
    EXPECT_TRUE(ok) << "malformed reply: " << reply.raw;
    return reply;
  }

  // Buffered bytes are prepended, so stray output left by the previous step also fails the check,
  // not only a missing PONG.
  void expect_alive() { EXPECT_EQ(agent.read_for(0ms) + ping(), "PONG\n"); }
  std::string ping() {
    agent.send("PING\n");
    // A missing PONG becomes text that can never equal PONG\n, so the failure shows a readable
    // value.
    return agent.read_until("PONG\n").value_or("<no PONG>");
  }

  AgentProcess agent;
};

TEST_F(AgentTest, AnswersPingWithPong) {
  EXPECT_EQ(ping(), "PONG\n");
  EXPECT_EQ(ping(), "PONG\n");
}

struct ExecCase {
  const char* name;
  std::string json;
  std::string stdout_data;
  std::string stderr_data;
  std::string exit;
};

TEST_F(AgentTest, ExecReportsOutputAndExitCode) {
  const std::string dir = agent.dir().string();
  // kill -9 reports 128 + 9 = 137, and control and non-UTF-8 bytes come back unchanged after
  // unescaping. In quoted words, the empty '' is a real argument, so echo prints it's followed by
  // a space. Null keys act as absent.
  const ExecCase cases[] = {
      {"echo", exec_json("echo hi"), "hi\n", "", "0"},
      {"exit code", exec_json("exit 42"), "", "", "42"},
      {"stderr", exec_json("echo oops >&2; exit 1"), "", "oops\n", "1"},
      {"killed by signal", exec_json("kill -9 $$"), "", "", "137"},
      {"control bytes", exec_json("printf 'a\\tb\\\\c\\rd\\001'"), "a\tb\\c\rd\x01", "", "0"},
      {"non-UTF-8", exec_json("printf 'x\\377y\\300\\n'"), "x\xffy\xc0\n", "", "0"},
      {"UTF-8 split across writes", exec_json("printf 'h\\303'; sleep 0.2; printf '\\251!'"), "h\xc3\xa9!", "", "0"},
      {"env added", nlohmann::json{{"cmd", "echo \"$A|$B\""}, {"env", {{"A", "1 2"}, {"B", "x'y"}}}}.dump(),
       "1 2|x'y\n", "", "0"},
      {"env overrides", nlohmann::json{{"cmd", "echo $PATH"}, {"env", {{"PATH", "/nowhere"}}}}.dump(), "/nowhere\n",
       "", "0"},
      {"cwd", nlohmann::json{{"cmd", "pwd"}, {"cwd", "/tmp"}}.dump(), "/tmp\n", "", "0"},
      {"default cwd", exec_json("pwd"), dir + "\n", "", "0"},
      {"missing cwd", nlohmann::json{{"cmd", "pwd"}, {"cwd", "/no/such/dir"}}.dump(), "",
       "quorrel-agent: cannot change directory to /no/such/dir: No such file or directory\n", "1"},
      {"null keys are absent", R"({"cmd":"echo ok","env":null,"timeout":null,"cwd":null})", "ok\n", "", "0"},
      {"quoted words", exec_json("'echo' 'it'\"'\"'s' ''"), "it's \n", "", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecReply reply = exec(c.json);
    EXPECT_EQ(reply.stdout_data, c.stdout_data);
    EXPECT_EQ(reply.stderr_data, c.stderr_data);
    EXPECT_EQ(reply.exit, c.exit);
  }
}

TEST_F(AgentTest, ExecSendsValidUtf8RawAndOtherBytesAsHex) {
  const ExecReply reply = exec(exec_json("printf 'h\\303\\251 \\377'"));
  // Valid UTF-8 goes out raw, while the invalid byte 0xFF is sent as the four characters \xff.
  EXPECT_THAT(reply.raw, StartsWith("OUTPUT:1:h\xc3\xa9 \\xff\n"));
  // A character split between two writes is held back, not hex-escaped.
  const ExecReply split = exec(exec_json("printf 'h\\303'; sleep 0.2; printf '\\251!'"));
  // The first OUTPUT line stops before the lead byte 0xC3; it goes out with its continuation in
  // the next line, once the second printf arrives.
  EXPECT_EQ(split.raw, "OUTPUT:1:h\nOUTPUT:1:\xc3\xa9!\nEXIT:0\n");
}

TEST_F(AgentTest, LargeOutputArrivesComplete) {
  // Three million bytes take many pipe reads, and every one must survive escaping and parsing.
  const ExecReply reply = exec(exec_json("head -c 3000000 /dev/zero | tr '\\0' 'a'; echo"));
  EXPECT_EQ(reply.stdout_data, std::string(3000000, 'a') + "\n");
  EXPECT_EQ(reply.exit, "0");
}

TEST_F(AgentTest, TimeoutKillsTheWholeProcessGroup) {
  const std::string pidfile = (agent.dir() / "bg.pid").string();
  const auto start = std::chrono::steady_clock::now();
  // wait keeps the shell alive until sleep 60 ends. The 1-second timeout must end both:
  // EXIT:TIMEOUT is reported, and output written before the kill is kept.
  const ExecReply reply = exec(
      nlohmann::json{{"cmd", "sleep 60 & echo $! > " + pidfile + "; echo started; wait"}, {"timeout", 1}}.dump());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.exit, "TIMEOUT");
  EXPECT_EQ(reply.stdout_data, "started\n");
  // 5s against a 1s timeout leaves room for a slow machine, yet still fails if the agent waited
  // for sleep 60.
  EXPECT_LT(took, 5s);
  int background = 0;
  std::ifstream(pidfile) >> background;
  ASSERT_GT(background, 0);
  // Killed means gone or a zombie waiting for whoever adopted it.
  auto alive = [&] {
    std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
    std::string pid, comm, state;
    // /proc/<pid>/stat begins with the pid, comm and state. A missing file fails the read, and a
    // zombie shows state Z; both count as not alive.
    return static_cast<bool>(stat >> pid >> comm >> state) && state != "Z";
  };
  // Polls for up to 50 * 20ms = 1 second, since the kill may take effect late.
  for (int i = 0; i < 50 && alive(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(alive()) << "background process of the timed-out command survived";
}

TEST_F(AgentTest, CommandEndsWithTheShellEvenIfBackgroundHoldsOutput) {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep holds the output pipe open, yet the reply must come once the shell exits,
  // well before 30 seconds.
  const ExecReply reply = exec(exec_json("sleep 30 & echo done"));
  EXPECT_EQ(reply.stdout_data, "done\n");
  EXPECT_EQ(reply.exit, "0");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(AgentTest, NewFrameDuringACommandAbandonsIt) {
  agent.send(protocol::encode_exec(exec_json("echo begun; sleep 30; echo never")));
  // OUTPUT payloads are escaped, so the newline after begun arrives as the two characters \n
  // before the real end of line.
  ASSERT_TRUE(agent.read_until("OUTPUT:1:begun\\n\n").has_value());
  // The host only sends HTTP answers while a command runs; anything else
  // means it gave up on the command.
  EXPECT_EQ(ping(), "PONG\n");
  // Nothing may follow: no never and no EXIT line for the abandoned command.
  EXPECT_EQ(agent.read_for(300ms), "");
}

TEST_F(AgentTest, StreamingCommandSendsFramesAsOutputArrives) {
  agent.send(protocol::encode_stream_command(0, "echo one; sleep 0.3; echo two >&2; sleep 0.1; printf 'a\\r\\nb'; exit 3"));
  // The first chunk arrives while the command is still sleeping.
  const auto first = agent.read_until("STREAM:STDOUT:0:4:one\n", 250ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "STREAM:START:0\nSTREAM:STDOUT:0:4:one\n");
  // Each STREAM payload is counted in its frame (one\n is 4 bytes, as is a\r\nb) and followed by
  // the frame's own newline. That newline is why rest starts with a blank line; the end frame
  // carries the exit status 3.
  const auto rest = agent.read_until("STREAM:END:", 5s);
  ASSERT_TRUE(rest.has_value());
  // Payloads are raw: the carriage return is sent as it was written.
  EXPECT_EQ(*rest, "\nSTREAM:STDERR:0:4:two\n\nSTREAM:STDOUT:0:4:a\r\nb\nSTREAM:END:0:3\n");
}

TEST_F(AgentTest, StreamingCommandEchoesItsId) {
  const std::string cmd = "echo x";
  agent.send(protocol::encode_stream_command(7, cmd));
  // The id 7 appears in the start, output and end frames; x\n is a 2-byte payload.
  EXPECT_EQ(agent.read_until("STREAM:END:"), "STREAM:START:7\nSTREAM:STDOUT:7:2:x\n\nSTREAM:END:7:0\n");
}

TEST_F(AgentTest, FileWriteThenReadRoundTripsBinaryData) {
  std::string data;
  // i * 7 mod 256 cycles through all 256 byte values because 7 is odd, so newline and colon bytes
  // appear all through the data.
  for (int i = 0; i < 1 << 20; ++i) {
    data += static_cast<char>((i * 7) & 0xFF);
  }
  // A fake FSRESULT line inside the data shows that the agent takes the payload by its length, not
  // by scanning for reply text.
  data += "\nFSRESULT:0\n";
  const std::string path = (agent.dir() / "blob.bin").string();
  agent.send(protocol::encode_fs_write(path, data));
  EXPECT_EQ(agent.read_until("FSRESULT:"), "FSRESULT:0\n");
  agent.send(protocol::encode_fs_read(path));
  const std::string head = "FSRESULT:0:" + std::to_string(data.size()) + ":";
  // The read reply ends with a newline after the data, which itself contains newlines; waiting for
  // the whole expected tail avoids stopping too early.
  const auto reply = agent.read_until_suffix(head + data + "\n");
  ASSERT_TRUE(reply.has_value());
  // head + 1048588 data bytes (1048576 + 12) + 1. Because read_until_suffix returns the whole
  // buffer, equality also shows that nothing preceded the reply.
  EXPECT_EQ(reply->size(), head.size() + data.size() + 1);
}

TEST_F(AgentTest, FileWriteTakesTenMiBAndRefusesMore) {
  const std::string path = (agent.dir() / "big.bin").string();
  // 10485760 is 10 * 1024 * 1024 bytes, the largest write that is accepted.
  agent.send(protocol::encode_fs_write(path, std::string(10485760, 'z')));
  EXPECT_EQ(agent.read_until("FSRESULT:", 30s), "FSRESULT:0\n");
  EXPECT_EQ(std::filesystem::file_size(path), 10485760u);
  // One byte more: the payload is skipped and the write refused.
  agent.send(protocol::encode_fs_write(path + ".2", std::string(10485761, 'z')));
  // The oversized write is refused with status 2 and no file is created; expect_alive shows that
  // the skipped payload was not read as frames.
  EXPECT_EQ(agent.read_until("FSRESULT:", 30s), "FSRESULT:2\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  expect_alive();
}

TEST_F(AgentTest, FileOperationsReportStatusCodes) {
  const std::string dir = agent.dir().string();
  // Status 1 comes from a missing path or a path below a file, and status 2 from a directory. A
  // successful read replies with its length and the raw bytes, so an empty file gives 0: and then
  // the newline.
  const struct {
    const char* name;
    std::string frame;
    std::string reply;
  } cases[] = {
      {"read missing", protocol::encode_fs_read(dir + "/missing"), "FSRESULT:1\n"},
      {"read below a file", protocol::encode_fs_read(dir + "/bin/quorrel-http/x"), "FSRESULT:1\n"},
      {"read a directory", protocol::encode_fs_read(dir), "FSRESULT:2\n"},
      {"write into missing directory", protocol::encode_fs_write(dir + "/no/such/file", "x"), "FSRESULT:1\n"},
      {"write over a directory", protocol::encode_fs_write(dir + "/bin", "x"), "FSRESULT:2\n"},
      {"write empty file", protocol::encode_fs_write(dir + "/empty", ""), "FSRESULT:0\n"},
      {"read empty file", protocol::encode_fs_read(dir + "/empty"), "FSRESULT:0:0:\n"},
      {"write text with CR", protocol::encode_fs_write(dir + "/cr.txt", "a\rb\r"), "FSRESULT:0\n"},
      {"read text with CR", protocol::encode_fs_read(dir + "/cr.txt"), "FSRESULT:0:4:a\rb\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.send(c.frame);
    EXPECT_EQ(agent.read_until("FSRESULT:"), c.reply);
  }
}

TEST_F(AgentTest, BrokenFramesGetAnAnswerAndLeaveTheAgentInStep) {
  const struct {
    const char* name;
    std::string input;
    std::string reply;
  } cases[] = {
      {"unknown line", "HELLO\n", "OUTPUT:unsupported command prefix\nEXIT:2\n"},
      {"unknown prefix", "EXIT:0\n", "OUTPUT:unsupported command prefix\nEXIT:2\n"},
      {"head too long", std::string(100, 'A') + "\n", "OUTPUT:unsupported command prefix\nEXIT:2\n"},
      {"EXEC length not a number", "EXEC:abc\n", "OUTPUT:invalid command frame\nEXIT:2\n"},
      {"EXEC length overflows", "EXEC:999999999999999999999:x\n", "OUTPUT:invalid command frame\nEXIT:2\n"},
      {"EXEC payload not ended by newline", "EXEC:3:{}xx\n", "OUTPUT:invalid command frame\nEXIT:2\n"},
      {"EXECS id not a number", "EXECS:x:4:true\n", "OUTPUT:invalid EXECS id\nEXIT:2\n"},
      {"EXECS id above u32", "EXECS:4294967296:4:true\n", "OUTPUT:invalid EXECS id\nEXIT:2\n"},
      {"EXECS length missing", "EXECS:0:\n", "OUTPUT:invalid EXECS frame\nEXIT:2\n"},
      {"FS unknown operation", "FS:DELETE:3:abc\n", "FSRESULT:2\n"},
      {"FS path length bad", "FS:READ:-1:x\n", "FSRESULT:2\n"},
      {"FS:WRITE data length bad", "FS:WRITE:2:/x\nzz:data\n", "FSRESULT:2\n"},
      {"FS:READ path too long", protocol::encode_fs_read(std::string("/").append(5000, 'p')), "FSRESULT:2\n"},
      {"ENTROPY length bad", "ENTROPY:x\n", "ENTROPY:FAILED:bad ENTROPY length\n"},
      {"ENTROPY too long", protocol::encode_entropy(std::string(protocol::kEntropyLimit + 1, '\n')),
       "ENTROPY:FAILED:payload of 4097 bytes exceeds 4096\n"},
      {"ENTROPY empty", protocol::encode_entropy(""), "ENTROPY:FAILED:no entropy bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.send(c.input);
    // Wait for the whole answer rather than for a fixed time: the second
    // line can come late on a loaded machine.
    const auto reply = agent.read_until_suffix(c.reply, 10s);
    // On a timeout, whatever did arrive is compared instead, so the failure shows the actual
    // reply.
    EXPECT_EQ(reply ? *reply : agent.read_for(0ms), c.reply);
    // A PONG with nothing ahead of it shows that no leftover bytes of the broken frame were read
    // as a new frame.
    expect_alive();
  }
}

// The agent answers OK only when the kernel took the bytes and reseeded its
// CRNG; without CAP_SYS_ADMIN the bytes still go in (written to
// /dev/urandom) but the reseed is refused, and the answer says so.
TEST(AgentEntropy, AnswersOkOnlyWhenTheKernelRngWasReseeded) {
  using Capabilities = AgentProcess::Capabilities;
  const std::string not_reseeded =
      "ENTROPY:FAILED:RNDRESEEDCRNG: Operation not permitted (the bytes were mixed in, the CRNG keeps its key)\n";
  const struct {
    const char* name;
    Capabilities capabilities;
    std::string reply;
  } cases[] = {
      {"with the test's capabilities", Capabilities::Inherited,
       have_sys_admin() ? "ENTROPY:OK\n" : not_reseeded},
      {"without CAP_SYS_ADMIN", Capabilities::WithoutSysAdmin, not_reseeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh agent for each case, since its capabilities are fixed when it starts.
    AgentProcess agent(c.capabilities);
    ASSERT_EQ(agent.read_until("READY\n"), "READY\n");
    // Raw bytes: a newline or a colon inside is data.
    std::string bytes(protocol::kEntropyBytes, '\n');
    // Every other byte is a newline and the rest vary, so the agent must read the payload by its
    // length.
    for (std::size_t i = 0; i < bytes.size(); i += 2) bytes[i] = static_cast<char>(':' + i);
    // Two rounds show that the agent stays in step after its first answer and answers the same way
    // both times.
    for (int round = 0; round < 2; ++round) {
      agent.send(protocol::encode_entropy(bytes));
      EXPECT_EQ(agent.read_until("\n"), c.reply);
    }
    // A PONG afterwards shows that no entropy payload bytes were taken as frames.
    agent.send("PING\n");
    EXPECT_EQ(agent.read_until("PONG\n"), "PONG\n");
  }
}

TEST_F(AgentTest, BadExecJsonIsExplainedOnStderr) {
  const struct {
    const char* name;
    std::string json;
    std::string detail;
  } cases[] = {
      {"not JSON", "{cmd}", "invalid EXEC JSON: "},
      {"not an object", "[1]", "expected an object"},
      {"no cmd", R"({"env":{}})", "\"cmd\" must be a string"},
      {"env value not a string", R"({"cmd":"true","env":{"A":1}})", "env value of A must be a string"},
      {"negative timeout", R"({"cmd":"true","timeout":-1})", "\"timeout\" must be an unsigned integer"},
      {"cwd not a string", R"({"cmd":"true","cwd":5})", "\"cwd\" must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecReply reply = exec(c.json);
    // Even for bad JSON the reply ends in an EXIT line with code 2: stdout carries the fixed text
    // and stderr the reason.
    EXPECT_EQ(reply.stdout_data, "invalid command frame");
    EXPECT_THAT(reply.stderr_data, HasSubstr(c.detail));
    EXPECT_EQ(reply.exit, "2");
  }
  expect_alive();
}

}  // namespace
}  // namespace quorrel::agent::testing
