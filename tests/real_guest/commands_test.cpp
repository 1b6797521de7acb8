// Commands on the real guest through our VMM: readiness, exit codes and
// output of the shells and interpreters in the image, options, large and
// binary output, and the order of streamed output.
#include <gmock/gmock.h>

#include "guest_command_case.h"
#include "real_guest.h"

namespace quorrel::real_guest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 1024 × 1024, the exact size expected on each stream.
constexpr std::size_t kMiB = 1048576;

TEST(RealGuestCommands, BootsToReadyAndAnswersPing) {
  auto* vm = shared_guest();
  ASSERT_NE(vm, nullptr);
  EXPECT_TRUE(vm->booted());
  EXPECT_TRUE(vm->guest_ready());
  // A round trip on the already booted shared guest must take measurable time and leave the
  // backend Ready.
  auto rtt = vm->ping_with_timeout(core::Duration::from_secs(30));
  ASSERT_TRUE(rtt.has_value()) << rtt.error().to_string();
  EXPECT_GT(rtt->as_secs_f64(), 0.0);
  EXPECT_EQ(vm->state(), vm::BackendState::Ready);
}

TEST(RealGuestCommands, ReportOutputAndExitCodes) {
  auto* vm = shared_guest();
  ASSERT_NE(vm, nullptr);
  // Fields are name, argv, env, cwd, expected stdout, expected stderr and exit code. A SIGKILL
  // death is reported as 128 + 9 = 137. EMPTY checks that an empty variable is still passed. The
  // cwd case reads ostype by a relative path, so it only passes if the directory was applied.
  const test::GuestCommandCase cases[] = {
      {"echo", {"echo", "hi"}, {}, {}, "hi\n", "", 0},
      {"exit 1", {"sh", "-c", "exit 1"}, {}, {}, "", "", 1},
      {"exit 42", {"sh", "-c", "echo before; exit 42"}, {}, {}, "before\n", "", 42},
      {"killed by SIGKILL", {"sh", "-c", "kill -KILL $$"}, {}, {}, "", "", 128 + 9},
      {"stderr", {"sh", "-c", "echo out; echo 'err line' >&2"}, {}, {}, "out\n", "err line\n", 0},
      {"env", {"sh", "-c", "printf '%s|%s' \"$GREETING\" \"$EMPTY\""}, {{"GREETING", "hello world"}, {"EMPTY", ""}},
       {}, "hello world|", "", 0},
      {"cwd", {"sh", "-c", "pwd; cat ostype"}, {}, "/proc/sys/kernel", "/proc/sys/kernel\nLinux\n", "", 0},
      {"bash", {"bash", "-c", "declare -A m=([k]=v); a=(x y z); echo ${m[k]} ${#a[@]}"}, {}, {}, "v 3\n", "", 0},
      {"sh", {"sh", "-c", "i=0; while [ $i -lt 3 ]; do i=$((i+1)); printf $i; done"}, {}, {}, "123", "", 0},
      {"python3", {"python3", "-c", "import sys, hashlib; print(hashlib.sha256(b'abc').hexdigest()[:12]); sys.exit(3)"},
       {}, {}, "ba7816bf8f01\n", "", 3},
      {"node", {"node", "-e", "process.stderr.write([1, 2, 3].map(x => x * x).join(',')); process.exitCode = 5"},
       {}, {}, "", "1,4,9", 5},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags any failure with the case name, and each case's duration is printed as a
    // metric.
    SCOPED_TRACE(c.name);
    vm::GuestCommandOptions options;
    options.env = c.env;
    options.cwd = c.cwd;
    const auto start = Clock::now();
    const auto r = run(*vm, c.argv, options);
    print_metric(c.name, Clock::now() - start);
    EXPECT_EQ(r.stdout_data, c.stdout_data);
    EXPECT_EQ(r.stderr_data, c.stderr_data);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(RealGuestCommands, CarryEveryByteValue) {
  auto* vm = shared_guest();
  ASSERT_NE(vm, nullptr);
  std::string all;
  // The 256 byte values 0 through 255 in order, matching Python's bytes(range(256)).
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // CR LF and a lone CR at the end on both streams as well.
  const auto r = run(*vm, {"python3", "-c",
                           "import sys\n"
                           "b = bytes(range(256)) * 2 + b'\\r\\n\\r'\n"
                           "sys.stdout.buffer.write(b)\n"
                           "sys.stderr.buffer.write(b[::-1])\n"});
  const std::string expected = all + all + "\r\n\r";
  EXPECT_EQ(r.stdout_data, expected);
  // stderr carries the same bytes reversed, so both streams are checked for every value, including
  // the CR LF pairs and the lone CR, with no translation.
  EXPECT_EQ(r.stderr_data, std::string(expected.rbegin(), expected.rend()));
  EXPECT_EQ(r.exit_code, 0);
}

// 1 MiB on each stream, compared by digest with the file the guest sent.
TEST(RealGuestCommands, CarryAMebibyteOnEachStream) {
  auto* vm = shared_guest();
  ASSERT_NE(vm, nullptr);
  // Printable data, so the wire carries about as many bytes as the file.
  const auto made = sh(*vm, "head -c 786432 /dev/urandom | base64 -w 99 | head -c 1048576 > /tmp/mib && "
                            "sha256sum < /tmp/mib && wc -c < /tmp/mib");
  ASSERT_EQ(made.exit_code, 0) << made.stderr_data;
  // sha256sum on stdin prints the 64 hex digits followed by "  -", and wc then prints the size;
  // the prefix is taken as the digest only after this shape is checked.
  ASSERT_THAT(made.stdout_data, ::testing::EndsWith(" -\n1048576\n"));
  const std::string guest_digest = made.stdout_data.substr(0, 64);

  const auto start = Clock::now();
  vm::GuestCommandOptions options;
  // Raised well above the default, because this is the longest-running command in the file.
  options.timeout = core::Duration::from_secs(1800);
  const auto r = run(*vm, {"sh", "-c", "cat /tmp/mib; cat /tmp/mib >&2"}, options);
  print_metric("1 MiB on stdout and 1 MiB on stderr", Clock::now() - start);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_data.size(), kMiB);
  EXPECT_EQ(r.stderr_data.size(), kMiB);
  EXPECT_EQ(sha256_hex(r.stdout_data), guest_digest);
  EXPECT_EQ(sha256_hex(r.stderr_data), guest_digest);
  // Cleanup only; its result is not checked.
  sh(*vm, "rm -f /tmp/mib");
}

// Turns each event into a short string so that a whole stream can be compared with ElementsAre;
// "?" covers a kind value outside the four cases.
std::string describe(const vm::GuestStreamEvent& e) {
  switch (e.kind) {
    case vm::GuestStreamEvent::Kind::Stdout: return "out:" + e.data;
    case vm::GuestStreamEvent::Kind::Stderr: return "err:" + e.data;
    case vm::GuestStreamEvent::Kind::Exit: return "exit:" + std::to_string(e.exit_code);
    case vm::GuestStreamEvent::Kind::TimedOut: return "timed out";
  }
  return "?";
}

TEST(RealGuestCommands, StreamInterleavedOutputInOrder) {
  auto* vm = shared_guest();
  ASSERT_NE(vm, nullptr);
  // The 0.2 s sleeps put each line in its own event, so the expected order interleaves stdout and
  // stderr exactly and ends with exit:7.
  auto rx = vm->run_command_streaming_with_options(
      {"sh", "-c", "for i in 1 2 3; do echo out$i; sleep 0.2; echo err$i >&2; sleep 0.2; done; exit 7"}, {});
  ASSERT_TRUE(rx.has_value()) << rx.error().to_string();
  std::vector<std::string> seen;
  while (auto e = rx->receive()) seen.push_back(describe(*e));
  EXPECT_THAT(seen, ::testing::ElementsAre("out:out1\n", "err:err1\n", "out:out2\n", "err:err2\n", "out:out3\n",
                                           "err:err3\n", "exit:7"));
  EXPECT_EQ(vm->state(), vm::BackendState::Ready);
}

}  // namespace
}  // namespace quorrel::real_guest
