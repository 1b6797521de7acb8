/*
 * Exercises the SDK Sandbox at the Wasm, Auto and OS levels, plus a MicroVm level whose guest
 * image is missing, so no test here needs KVM. Sandboxes are built by make and get their back end
 * lazily at the first operation; take_inner and destroy remove it again. The tests pin the exact
 * SdkError of each refusal, and the order in which command parsing and back-end creation fail.
 * They also check how OS commands are split without a shell unless options add a cwd, and the
 * stream events a command yields. SdkSandboxFiles gives each file test a fresh temporary directory
 * that is removed afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/sandbox.h"
#include "stream_event_printer.h"

namespace quorrel::sdk {
namespace {

namespace fs = std::filesystem;
using E = StreamEvent;

// The timeout defaults to 30 s, and passing nullopt builds a config without one. A failed create
// is only recorded by EXPECT before the value is moved out.
Sandbox make(IsolationLevel level, std::optional<core::Duration> timeout = core::Duration::from_secs(30)) {
  auto sb = Sandbox::create(Config::builder().isolation(level).timeout(timeout).build());
  EXPECT_TRUE(sb.has_value());
  return std::move(*sb);
}

// Collects events until receive returns empty, which marks the end of the stream.
std::vector<StreamEvent> drain(StreamReceiver& rx) {
  std::vector<StreamEvent> out;
  while (auto e = rx.receive()) out.push_back(std::move(*e));
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SdkSandbox, WasmIsAcceptedThenRefusedByEveryOperation) {
  Sandbox sb = make(IsolationLevel::Wasm);
  // Wasm is accepted at creation, but no back end ever exists, so backend_kind stays empty and
  // every operation below returns backend_unavailable("wasm").
  EXPECT_EQ(sb.backend_kind(), std::nullopt);
  const SdkError wasm = SdkError::backend_unavailable("wasm");
  EXPECT_EQ(sb.execute("echo hi").error(), wasm);
  EXPECT_EQ(sb.execute_with_sdk_options("echo hi", {}).error(), wasm);
  EXPECT_EQ(sb.stream_execute("echo hi").error(), wasm);
  EXPECT_EQ(sb.wait_ready(core::Duration::from_secs(1)).error(), wasm);
  EXPECT_EQ(sb.write_file("/tmp/never-written-by-quorrel", "x").error(), wasm);
  // The file must not exist afterwards, which proves that write_file refused before touching the
  // host.
  EXPECT_FALSE(fs::exists("/tmp/never-written-by-quorrel"));
  EXPECT_EQ(sb.ensure_backend().error().to_string(), "wasm");
  EXPECT_EQ(sb.inner(), nullptr);
  // Destroying a sandbox that has no back end still succeeds.
  EXPECT_TRUE(Sandbox::destroy(std::move(sb)).has_value());
}

TEST(SdkSandbox, ParsingComesFirstWithoutOptionsAndAfterTheBackendWithThem) {
  Sandbox sb = make(IsolationLevel::Wasm);
  const SdkError quotes = SdkError::config("command parsing failed: mismatched shell-style quotes");
  // execute and stream_execute parse the command before reaching the back end, so the quote error
  // wins. With options, the back-end refusal comes first.
  EXPECT_EQ(sb.execute("echo 'x").error(), quotes);
  EXPECT_EQ(sb.stream_execute("echo 'x").error(), quotes);
  EXPECT_EQ(sb.execute_with_sdk_options("echo 'x", {}).error(), SdkError::backend_unavailable("wasm"));
}

TEST(SdkSandbox, CreateInnerRefusals) {
  Sandbox sb = make(IsolationLevel::Os);
  // Only Os yields a back end here. Auto given directly to create_inner is refused like Wasm,
  // named by its level text.
  EXPECT_EQ(sb.create_inner(IsolationLevel::Wasm).error(), SdkError::backend_unavailable("wasm"));
  EXPECT_EQ(sb.create_inner(IsolationLevel::Auto).error(), SdkError::backend_unavailable("auto"));
  EXPECT_TRUE(sb.create_inner(IsolationLevel::Os).has_value());
}

TEST(SdkSandbox, MicroVmLevelWithoutGuestImageFailsAtTheFirstOperationNotAtCreation) {
  const char* old = std::getenv("VM_ASSETS_DIR");
  const std::string saved = old ? old : "";
  ::setenv("VM_ASSETS_DIR", "/nonexistent/quorrel-assets", 1);
  auto sb = Sandbox::create(Config::builder().isolation(IsolationLevel::MicroVm).build());
  // The error check at the end shows that auto_preference(2) also ends at the microVM level: its
  // wait_ready error equals the direct MicroVm sandbox's error.
  auto by_preference = Sandbox::create(Config::builder().auto_preference(2).build());
  ASSERT_TRUE(sb.has_value());
  ASSERT_TRUE(by_preference.has_value());
  EXPECT_FALSE(sb->has_pool());
  const auto r = sb->execute("echo hi");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidConfig) << r.error().to_string();
  // The error names the missing kernel image path under the asset directory.
  EXPECT_NE(r.error().to_string().find("/nonexistent/quorrel-assets/vmlinux"), std::string::npos)
      << r.error().to_string();
  // A failed back-end creation leaves no back end behind.
  EXPECT_EQ(sb->backend_kind(), std::nullopt);
  EXPECT_EQ(by_preference->wait_ready(core::Duration::from_secs(1)).error(), r.error());
  // The old VM_ASSETS_DIR is put back, or the variable is unset when there was none before.
  if (old) ::setenv("VM_ASSETS_DIR", saved.c_str(), 1);
  else ::unsetenv("VM_ASSETS_DIR");
}

TEST(SdkSandbox, OsExecuteSplitsWithoutAShell) {
  for (IsolationLevel level : {IsolationLevel::Os, IsolationLevel::Auto}) {
    Sandbox sb = make(level);
    // Without options, the command is split shell-style but not run by a shell: quotes group "a
    // b", while $HOME and && reach echo literally. Auto resolves to the OS back end.
    auto r = sb.execute("echo hi $HOME 'a  b' && x");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->stdout_data, "hi $HOME a  b && x\n");
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_FALSE(r->timed_out);
    EXPECT_GT(r->elapsed, core::Duration{});
    EXPECT_EQ(sb.backend_kind(), IsolationLevel::Os);
    ASSERT_NE(sb.inner(), nullptr);
    EXPECT_TRUE(is_os_backend(*sb.inner()));
  }
}

TEST(SdkSandbox, OsExecuteReportsExitCodesAndBackendRefusals) {
  Sandbox sb = make(IsolationLevel::Os);
  // sh is called explicitly to get a redirect and an exit status; a non-zero exit is still a
  // successful result.
  auto failed = sb.execute("sh -c 'echo oops >&2; exit 3'");
  ASSERT_TRUE(failed.has_value()) << failed.error().to_string();
  EXPECT_EQ(failed->exit_code, 3);
  EXPECT_EQ(failed->stderr_data, "oops\n");
  // Whitespace only counts as an empty command, and it is a CommandFailed error rather than a
  // Config parse error.
  auto empty = sb.execute("   ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code(), ErrorCode::CommandFailed);
  EXPECT_EQ(empty.error().to_string(), "command must not be empty");
}

TEST(SdkSandbox, OsOptionsCwdGoesThroughTheShell) {
  Sandbox sb = make(IsolationLevel::Os);
  ExecuteOptions with_cwd;
  with_cwd.cwd = "/tmp";
  // Setting cwd makes the OS level run the command through a shell, so $HOME expands, and the
  // expected /tmp shows the shell sees HOME equal to the cwd. Without options, it stays literal.
  auto expanded = sb.execute_with_sdk_options("echo $HOME", with_cwd);
  ASSERT_TRUE(expanded.has_value()) << expanded.error().to_string();
  EXPECT_EQ(expanded->stdout_data, "/tmp\n");
  auto literal = sb.execute_with_sdk_options("echo $HOME", {});
  ASSERT_TRUE(literal.has_value()) << literal.error().to_string();
  EXPECT_EQ(literal->stdout_data, "$HOME\n");

  with_cwd.cwd = "/";
  // pwd confirms that the shell runs in the given cwd.
  auto in_root = sb.execute_with_sdk_options("pwd", with_cwd);
  ASSERT_TRUE(in_root.has_value()) << in_root.error().to_string();
  EXPECT_EQ(in_root->stdout_data, "/\n");
}

TEST(SdkSandbox, OsOptionsEnvironment) {
  Sandbox sb = make(IsolationLevel::Os);
  ExecuteOptions options;
  // Values with a space, a quote and a $ must arrive verbatim both without a shell and with one,
  // so the shell path has to quote them.
  options.env = {{"A", "1 2"}, {"B", "it's $x"}};
  auto plain = sb.execute_with_sdk_options("printenv A B", options);
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  EXPECT_EQ(plain->stdout_data, "1 2\nit's $x\n");
  options.cwd = "/tmp";
  auto shell = sb.execute_with_sdk_options("printenv A B", options);
  ASSERT_TRUE(shell.has_value()) << shell.error().to_string();
  EXPECT_EQ(shell->stdout_data, "1 2\nit's $x\n");

  options.env = {{"A=B", "1"}};
  // Names containing '=' and values containing NUL are refused as Config errors before anything
  // runs.
  EXPECT_EQ(sb.execute_with_sdk_options("true", options).error(),
            SdkError::config("invalid environment variable name: `A=B`"));
  options.env = {{"X", std::string("a\0b", 3)}};
  EXPECT_EQ(sb.execute_with_sdk_options("true", options).error(),
            SdkError::config("environment variable `X` contains NUL byte"));
}

TEST(SdkSandbox, OsHonoursThePerCommandTimeout) {
  Sandbox sb = make(IsolationLevel::Os);
  ExecuteOptions options;
  options.timeout = core::Duration::from_millis(300);
  const auto start = std::chrono::steady_clock::now();
  // A 300 ms timeout against sleep 10 must return well before ten seconds, as a successful result
  // with timed_out set.
  auto r = sb.execute_with_sdk_options("sleep 10", options);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(took, std::chrono::seconds(5));

  options.timeout = core::Duration::from_secs(20);
  auto quick = sb.execute_with_sdk_options("true", options);
  ASSERT_TRUE(quick.has_value()) << quick.error().to_string();
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->exit_code, 0);
}

TEST(SdkSandbox, OsStreamEvents) {
  Sandbox sb = make(IsolationLevel::Os);
  struct Case {
    std::string command;
    std::vector<StreamEvent> events;
  };
  // Expected order: stdout output, then stderr output, then Exit carrying the status.
  const std::vector<Case> cases = {
      {"true", {E{E::Exit{0}}}},
      {"echo hi", {E{E::Stdout{"hi\n"}}, E{E::Exit{0}}}},
      {"sh -c 'echo out; echo err >&2; exit 2'", {E{E::Stdout{"out\n"}}, E{E::Stderr{"err\n"}}, E{E::Exit{2}}}},
  };
  for (const auto& c : cases) {
    auto rx = sb.stream_execute(c.command);
    ASSERT_TRUE(rx.has_value()) << c.command << ": " << rx.error().to_string();
    EXPECT_EQ(drain(*rx), c.events) << c.command;
  }
  // An empty command fails at stream_execute itself rather than as an event in the stream.
  auto empty = sb.stream_execute("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), SdkError::coded(ErrorCode::CommandFailed, "command must not be empty"));
}

TEST(SdkSandbox, OsTimedOutStreamEndsWithTimedOutAndNoExit) {
  // The sandbox timeout is 1 s, and the command prints before sleeping 10 s, so it is killed. The
  // stream holds only TimedOut: no Stdout for "before", and no Exit.
  Sandbox sb = make(IsolationLevel::Os, core::Duration::from_secs(1));
  // The OS level discards the output of a timed-out command.
  auto rx = sb.stream_execute("sh -c 'echo before; exec sleep 10'");
  ASSERT_TRUE(rx.has_value()) << rx.error().to_string();
  EXPECT_EQ(drain(*rx), std::vector<StreamEvent>{E{E::TimedOut{}}});
}

class SdkSandboxFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place and creates the directory, so tmpl then holds the real
    // path.
    char tmpl[] = "/tmp/quorrel-sdk-write-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SdkSandboxFiles, OsWriteFileChecksThePathAndWritesTheHostFile) {
  Sandbox sb = make(IsolationLevel::Os);
  // Any ".." substring is refused, even inside a file name such as a..b.
  const auto traversal = SdkError::coded(ErrorCode::InvalidConfig, "path must not contain '..' path traversal");
  EXPECT_EQ(sb.write_file("../x", "data").error(), traversal);
  EXPECT_EQ(sb.write_file("a..b", "data").error(), traversal);
  EXPECT_EQ(sb.write_file("", "data").error(), SdkError::coded(ErrorCode::InvalidConfig, "path must not be empty"));

  const fs::path target = dir_ / "x";
  // Eight bytes, including NUL and 0xff, check a binary write. The writes that follow show the
  // file is truncated each time, down to zero bytes.
  const std::string bytes("bin\0ary\xff", 8);
  ASSERT_TRUE(sb.write_file(target.string(), bytes).has_value());
  EXPECT_EQ(read_file(target), bytes);
  ASSERT_TRUE(sb.write_file(target.string(), "short").has_value());
  EXPECT_EQ(read_file(target), "short");
  ASSERT_TRUE(sb.write_file(target.string(), "").has_value());
  EXPECT_EQ(fs::file_size(target), 0u);

  // A missing parent directory is an Io error of kind NotFound, and writing onto a directory is an
  // Io error too.
  auto missing_dir = sb.write_file((dir_ / "no" / "such").string(), "x");
  ASSERT_FALSE(missing_dir.has_value());
  ASSERT_EQ(missing_dir.error().kind(), SdkError::Kind::Io);
  EXPECT_EQ(missing_dir.error().io_error()->kind(), core::IoErrorKind::NotFound);

  auto on_dir = sb.write_file(dir_.string(), "x");
  ASSERT_FALSE(on_dir.has_value());
  EXPECT_EQ(on_dir.error().kind(), SdkError::Kind::Io);

  // A NUL inside the path is InvalidInput, and the part of the path before the NUL must not be
  // created.
  auto with_nul = sb.write_file((dir_ / "a").string() + std::string("\0b", 2), "x");
  ASSERT_FALSE(with_nul.has_value());
  EXPECT_EQ(with_nul.error().io_error()->kind(), core::IoErrorKind::InvalidInput);
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

TEST(SdkSandbox, OsWaitReadyAndDestroy) {
  Sandbox sb = make(IsolationLevel::Os);
  const auto start = std::chrono::steady_clock::now();
  // The OS back end is ready at once, so a 60 s wait returns in under a second.
  EXPECT_TRUE(sb.wait_ready(core::Duration::from_secs(60)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(sb.backend_kind(), IsolationLevel::Os);
  EXPECT_TRUE(Sandbox::destroy(std::move(sb)).has_value());
  // destroy takes the sandbox by value and leaves the moved-from one without a back end.
  EXPECT_EQ(sb.inner(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from has no back end
}

TEST(SdkSandbox, TakeInnerLeavesNoBackendAndTheNextOperationCreatesOne) {
  Sandbox sb = make(IsolationLevel::Os);
  ASSERT_TRUE(sb.ensure_backend().has_value());
  // take_inner hands the back end out and leaves none behind. Destroying it separately succeeds,
  // and the next execute creates a fresh OS back end.
  auto inner = sb.take_inner();
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(sb.backend_kind(), std::nullopt);
  EXPECT_TRUE(Sandbox::destroy_backend_inner(std::move(*inner)).has_value());
  auto r = sb.execute("true");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(sb.backend_kind(), IsolationLevel::Os);
}

}  // namespace
}  // namespace quorrel::sdk
