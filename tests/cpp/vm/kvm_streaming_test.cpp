/*
 * Tests how the KVM backend turns a guest command into a stream of stdout, stderr, exit and
 * timeout events. Most run against a shared test guest whose commands emit chosen frames. Each
 * case drains the returned GuestEventStream and compares the whole event list. Other cases cover
 * protocol errors, which retire the VM; the fallback to a plain EXEC; the output cap and host
 * memory bound; the watchdog timeout; and how a finished GuestCommandResult is replayed as events.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "core/output_limits.h"
#include "test_guest_fixture.h"

namespace quorrel::vm {
namespace {

using testing_support::make_backend;
using Ev = GuestStreamEvent;

// Collects events until receive() returns empty, which ends the loop once the stream has finished.
std::vector<GuestStreamEvent> drain(GuestEventStream rx) {
  std::vector<GuestStreamEvent> out;
  while (auto e = rx.receive()) out.push_back(std::move(*e));
  return out;
}

class KvmStreaming : public testing_support::SharedTestGuest<KvmStreaming> {
 protected:
  // Returns an empty list when the stream could not be started, so the comparison shows the
  // mismatch and the EXPECT shows the error.
  std::vector<GuestStreamEvent> stream(std::vector<std::string> argv) {
    auto rx = vm_->run_command_streaming_with_options(argv, {});
    EXPECT_TRUE(rx) << (rx ? "" : rx.error().to_string());
    return rx ? drain(std::move(*rx)) : std::vector<GuestStreamEvent>{};
  }
};

TEST_F(KvmStreaming, EventsInGuestOrder) {
  EXPECT_EQ(stream({"echo", "hi"}), (std::vector<Ev>{Ev::out("hi\n"), Ev::exit(0)}));
  EXPECT_EQ(stream({"stderr", "warn"}), (std::vector<Ev>{Ev::err("warn"), Ev::exit(0)}));
  EXPECT_EQ(stream({"exit", "-9"}), (std::vector<Ev>{Ev::exit(-9)}));
  // The streamed form is sent as EXECS with id 0. The 11 is the length of "'exit' '-9'".
  EXPECT_EQ(vm_->channel().last_command(), "EXECS:0:11:'exit' '-9'\n");
  std::string all_bytes(256, '\0');
  for (int i = 0; i < 256; ++i) all_bytes[i] = static_cast<char>(i);
  EXPECT_EQ(stream({"binary"}), (std::vector<Ev>{Ev::out(all_bytes), Ev::err("\xff\xfe"), Ev::exit(0)}))
      << "stream payloads arrive byte for byte, carriage return included";
  auto big = stream({"large", "10000"});
  // 10000 bytes arrive as 4096 + 4096 + 1808 in three stdout frames, followed by the exit event.
  // That makes the third event 10000 - 8192 bytes.
  ASSERT_EQ(big.size(), 4u) << "4 KiB per STREAM:STDOUT frame, then the end";
  EXPECT_EQ(big[2].data.size(), 10000u - 8192u);
  EXPECT_EQ(stream({"raw", "STREAM:START:0\nSTREAM:START:0\nSTREAM:STDERR:0:2:ab\nSTREAM:TIMEOUT:0\n"}),
            (std::vector<Ev>{Ev::err("ab"), Ev::timed_out()}))
      << "a repeated START is accepted";
  // Plain OUTPUT and EXIT frames from the guest are also turned into stream events.
  EXPECT_EQ(stream({"raw", "OUTPUT:done\nEXIT:4\n"}), (std::vector<Ev>{Ev::out("done"), Ev::exit(4)}));
}

// Each error ends the stream and retires its VM (the guest's answer may
// still be on its way), so every case has a VM of its own.
TEST(KvmStreamingErrors, IdAndOrderErrors) {
  REQUIRE_KVM();
  const std::pair<std::string, std::string> cases[] = {
      {"STREAM:STDOUT:0:1:x\n", "missing STREAM:START before STREAM:STDOUT"},
      {"STREAM:STDERR:0:1:x\n", "missing STREAM:START before STREAM:STDERR"},
      {"STREAM:END:0:0\n", "missing STREAM:START before STREAM:END"},
      {"STREAM:TIMEOUT:0\n", "missing STREAM:START before STREAM:TIMEOUT"},
      {"STREAM:START:1\n", "unexpected STREAM:START id, expected 0, got 1"},
      {"STREAM:START:0\nSTREAM:STDOUT:3:1:x\n", "unexpected STREAM:STDOUT id, expected 0, got 3"},
      {"STREAM:START:0\nSTREAM:STDERR:4:1:x\n", "unexpected STREAM:STDERR id, expected 0, got 4"},
      {"STREAM:START:0\nSTREAM:END:2:0\n", "unexpected STREAM:END id, expected 0, got 2"},
      {"STREAM:START:0\nSTREAM:TIMEOUT:5\n", "unexpected STREAM:TIMEOUT id, expected 0, got 5"},
      {"PONG\n", "unexpected PONG frame during streaming execution"},
      // The parser refuses FSRESULT under a command collector before the loop sees it.
      {"FSRESULT:0\n", "unexpected FSRESULT frame during command execution"},
  };
  auto stream_error = [](KvmBackend& vm, std::vector<std::string> argv) {
    auto rx = vm.run_command_streaming_with_options(argv, {});
    return rx ? "<no error>" : rx.error().to_string();
  };
  // Each malformed sequence gets a fresh VM, because the error leaves its VM Destroyed.
  for (const auto& [frames, message] : cases) {
    auto vm = make_backend();
    ASSERT_TRUE(vm);
    EXPECT_EQ(stream_error(*vm, {"raw", frames}), "KVM backend error: " + message);
    EXPECT_EQ(vm->state(), BackendState::Destroyed);
  }
  auto vm = make_backend();
  ASSERT_TRUE(vm);
  // An empty argv is refused before anything is sent, so the VM stays Ready.
  EXPECT_EQ(stream_error(*vm, {}), "invalid microVM config: command must not be empty");
  EXPECT_EQ(vm->state(), BackendState::Ready) << "refused before the guest is asked anything";
}

TEST_F(KvmStreaming, FallsBackToExecForAnAgentWithoutStreaming) {
  // "nostream 1" makes the guest answer without streaming. It is switched back at the end so later
  // tests on the shared guest see streaming again.
  ASSERT_TRUE(vm_->run_command_with_options({"nostream", "1"}, {}));
  GuestCommandOptions o;
  o.env = {{"K", "v"}};
  auto rx = vm_->run_command_streaming_with_options({"env", "K"}, o);
  ASSERT_TRUE(rx) << rx.error().to_string();
  EXPECT_EQ(drain(std::move(*rx)), (std::vector<Ev>{Ev::out("v"), Ev::exit(0)}));
  // The fallback sends a plain EXEC frame, and the guest has consumed all of its input.
  EXPECT_TRUE(vm_->channel().last_command().starts_with("EXEC:")) << vm_->channel().last_command();
  EXPECT_TRUE(vm_->channel().serial().input().empty());
  ASSERT_TRUE(vm_->run_command_with_options({"nostream", "0"}, {}));
}

// Resident memory of this process: now, and its peak since the last reset.
std::size_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Returns the number after the field name, which /proc reports in kB, or 0 if the field is
    // missing.
    if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
  }
  return 0;
}
// Writing "5" to clear_refs resets the process's peak resident size (VmHWM) to its current value.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// AddressSanitizer keeps freed blocks in quarantine instead of reusing them,
// so there the resident peak grows with every chunk that passed through,
// live or not, and says nothing about what the host holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentPeakFollowsLiveMemory = false;
#else
constexpr bool kResidentPeakFollowsLiveMemory = true;
#endif

// A guest that prints without end: each stream reaches the consumer up to
// the cap and the marker, and the host holds no more than that while the
// consumer has not read anything yet.
TEST_F(KvmStreaming, OutputPastTheCapIsDroppedAndTheHostStaysBounded) {
  const std::size_t cap = core::kMaxCommandOutputBytes;
  // The flood is one and a half times the cap, so half a cap's worth must be dropped.
  const std::size_t flood = cap + cap / 2;
  const std::size_t before_kib = status_kib("VmRSS:");
  reset_peak_rss();
  GuestCommandOptions slow_guest;  // output is slow where KVM is emulated
  slow_guest.timeout = core::Duration::from_secs(600);
  auto rx = vm_->run_command_streaming_with_options({"large", std::to_string(flood)}, slow_guest);
  ASSERT_TRUE(rx) << rx.error().to_string();
  // The peak is read as soon as the stream is returned, before anything is drained. This measures
  // what the host buffers while nobody reads.
  const std::size_t peak_kib = status_kib("VmHWM:");
  std::cout << "[ metric ] streaming " << flood << " bytes unread: resident peak grew by " << peak_kib - before_kib
            << " KiB" << std::endl;
  auto events = drain(std::move(*rx));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), Ev::exit(0));
  std::string out;
  for (const auto& e : events) {
    if (e.kind == Ev::Kind::Stdout) out += e.data;
  }
  EXPECT_EQ(out.size(), cap + core::kOutputTruncatedMarker.size());
  EXPECT_TRUE(out.ends_with(core::kOutputTruncatedMarker));
  // The truncation marker appears exactly once, starting at byte cap.
  EXPECT_EQ(out.find(core::kOutputTruncatedMarker), cap) << "the marker once, right after the cap";
  if (kResidentPeakFollowsLiveMemory) {
    // Growth must stay under 1.25 times the cap. Holding the whole 1.5x flood would break this
    // bound.
    EXPECT_LT((peak_kib - before_kib) * 1024, cap + cap / 4)
        << "the whole flood was never held (peak " << peak_kib << " KiB, before " << before_kib << " KiB)";
  }
}

TEST(KvmStreamingTimeout, WatchdogSendsTimedOutAndDestroys) {
  REQUIRE_KVM();
  KvmBuildOptions no_grace;
  // A zero grace period means the VM is destroyed as soon as the timeout fires.
  no_grace.watchdog_grace = core::Duration{};
  auto vm = make_backend({}, testing_support::test_guest_config(), no_grace);
  ASSERT_TRUE(vm);
  GuestCommandOptions o;
  o.timeout = core::Duration::from_millis(100);  // rounds up to 1 s
  auto rx = vm->run_command_streaming_with_options({"hang"}, o);
  ASSERT_TRUE(rx) << rx.error().to_string();
  EXPECT_EQ(drain(std::move(*rx)), (std::vector<Ev>{Ev::timed_out()}));
  EXPECT_EQ(vm->state(), BackendState::Destroyed);
  // A destroyed backend refuses further commands.
  EXPECT_EQ(vm->run_command_streaming_with_options({"true"}, {}).error().to_string(),
            "microVM lifecycle error: KVM backend is not in Ready state");
}

TEST(EmitCommandResult, EventsForEachShape) {
  // Fields are stdout, stderr, exit code and timed-out. Empty streams produce no event, and a
  // result with neither an exit code nor a timeout produces nothing at all.
  const std::pair<GuestCommandResult, std::vector<Ev>> cases[] = {
      {{"o", "e", 3, false}, {Ev::out("o"), Ev::err("e"), Ev::exit(3)}},
      {{"", "", 0, false}, {Ev::exit(0)}},
      {{"p", "", std::nullopt, true}, {Ev::out("p"), Ev::timed_out()}},
      {{"", "", std::nullopt, false}, {}},
  };
  for (const auto& [result, events] : cases) {
    auto [tx, rx] = core::make_unbounded_channel<GuestStreamEvent>();
    emit_command_result_as_stream(tx, result);
    // Closing the sender lets drain finish, and the stream is wrapped with an empty thread.
    tx.close();
    EXPECT_EQ(drain(GuestEventStream(std::move(rx), std::thread())), events);
  }
}

}  // namespace
}  // namespace quorrel::vm
