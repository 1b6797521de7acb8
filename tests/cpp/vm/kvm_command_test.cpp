/*
 * Runs commands in the KVM test guest and checks what comes back: stdout, stderr, exit codes,
 * timeouts, exact error texts and backend state. Tests that use the KvmCommands fixture share its
 * guest through vm_. Tests that change build options, or that expect the backend to end up
 * Destroyed, build their own with make_backend so the shared guest stays usable. The serial-ring
 * tests compare vCPU run counts with and without coalesced port output. The run-loop tests read
 * the runner's bounded I/O history. The HTTP tests answer guest requests through a stubbed
 * resolver, so no connection is made.
 */
#include <gtest/gtest.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>

#include <iostream>

#include "core/output_limits.h"
#include "test_guest_fixture.h"
#include "vm/kvm/devices/serial/frame_encoders.h"
#include "vm/kvm/guest_commands.h"
#include "vm/kvm/kernel_loader.h"

namespace quorrel::vm {
namespace {

using testing_support::make_backend;
using testing_support::test_guest_config;

// On error it records a test failure but still returns an empty result, so the caller's later
// checks run and fail instead of dereferencing an error.
GuestCommandResult run_ok(KvmBackend& vm, std::vector<std::string> argv, GuestCommandOptions o = {}) {
  auto r = vm.run_command_with_options(argv, o);
  EXPECT_TRUE(r) << argv[0] << ": " << (r ? "" : r.error().to_string());
  return r ? *r : GuestCommandResult{};
}

// Returns the literal "<no error>" on success, so an unexpected success shows up as a string
// mismatch.
std::string run_error(KvmBackend& vm, std::vector<std::string> argv, GuestCommandOptions o = {}) {
  auto r = vm.run_command_with_options(argv, o);
  return r ? "<no error>" : r.error().to_string();
}

class KvmCommands : public testing_support::SharedTestGuest<KvmCommands> {
};

TEST_F(KvmCommands, OutputAndExitCodes) {
  std::string all_bytes;
  // Every byte value 0..255 in order, to show stdout survives framing and escaping unchanged.
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  struct Case {
    std::vector<std::string> argv;
    std::string out, err;
    int code;
  };
  const Case cases[] = {
      {{"echo", "hi", "there"}, "hi there\n", "", 0},
      {{"true"}, "", "", 0},
      {{"false"}, "", "", 1},
      {{"exit", "7"}, "", "", 7},
      {{"exit", "-3"}, "", "", -3},
      {{"stderr", "oops"}, "", "oops", 0},
      {{"binary"}, all_bytes, "\xff\xfe", 0},
      {{"argv", "it's", "", "a b", "\"q\""}, "it's\n\na b\n\"q\"\n", "", 0},
      {{"nosuch"}, "", "unknown command: nosuch", 127},
  };
  for (const auto& c : cases) {
    auto r = run_ok(*vm_, c.argv);
    EXPECT_EQ(r.stdout_data, c.out) << c.argv[0];
    EXPECT_EQ(r.stderr_data, c.err) << c.argv[0];
    EXPECT_EQ(r.exit_code, c.code) << c.argv[0];
    EXPECT_FALSE(r.timed_out);
  }
  // Commands reach the guest as frames beginning with "EXEC:".
  EXPECT_EQ(vm_->channel().last_command().substr(0, 5), "EXEC:");
}

TEST_F(KvmCommands, ExecFrameCarriesEnvCwdAndTimeout) {
  GuestCommandOptions o;
  o.env = {{"GREETING", "hello \"world\"\n"}};
  o.cwd = "/sandbox/work";
  o.timeout = core::Duration{1, 500'000'000};
  EXPECT_EQ(run_ok(*vm_, {"env", "GREETING"}, o).stdout_data, "hello \"world\"\n");
  // 1 s + 500,000,000 ns is sent as whole seconds rounded up: 2.
  EXPECT_EQ(run_ok(*vm_, {"request"}, o).stdout_data, "cwd=/sandbox/work timeout=2") << "1.5 s rounds up to 2";
  // With no options the guest sees "-" for cwd and the sandbox's 30 s default.
  EXPECT_EQ(run_ok(*vm_, {"request"}).stdout_data, "cwd=- timeout=30") << "the sandbox default timeout";
  EXPECT_EQ(run_ok(*vm_, {"env", "MISSING"}).exit_code, 1);
}

TEST_F(KvmCommands, LargeOutputAndGuestMemoryState) {
  auto r = run_ok(*vm_, {"large", "50000"});
  ASSERT_EQ(r.stdout_data.size(), 50000u);
  // The guest's pattern is 'a' + (i mod 4096) mod 26. A stride of 4099 samples positions on both
  // sides of the 4096-byte period boundaries.
  for (std::size_t i = 0; i < r.stdout_data.size(); i += 4099) ASSERT_EQ(r.stdout_data[i], 'a' + (i % 4096) % 26);
  const auto first = std::stoi(run_ok(*vm_, {"counter"}).stdout_data);
  // The counter persists in guest memory between commands, so consecutive commands run in the same
  // guest state.
  EXPECT_EQ(std::stoi(run_ok(*vm_, {"counter"}).stdout_data), first + 1);
}

// Guest writes to the UART data register wait in KVM's ring: a buffer sent
// with rep outsb costs one exit per ring's worth of bytes instead of one per
// byte, and arrives whole and in order (4 KiB per OUTPUT frame here, so one
// exit often carries the end of one frame and the start of the next).
TEST(KvmSerialRing, TransmittedBytesShareExits) {
  REQUIRE_KVM();
  auto ring = make_backend();
  ASSERT_TRUE(ring);
  // Coalesced port I/O is an optional KVM capability; without it there is no ring to measure.
  if (::ioctl(ring->kvm_vm().kvm_fd(), KVM_CHECK_EXTENSION, KVM_CAP_COALESCED_PIO) <= 0) {
    GTEST_SKIP() << "this KVM offers no coalesced port I/O";
  }
  ASSERT_TRUE(ring->channel().output_coalesced());
  KvmBuildOptions per_byte;
  per_byte.coalesce_serial_output = false;
  auto plain = make_backend({}, test_guest_config(), per_byte);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->channel().output_coalesced());
  std::string expected;
  for (std::size_t i = 0; i < 65536; ++i) expected += static_cast<char>('a' + (i % 4096) % 26);
  // runs[0] counts the ring backend and runs[1] the per-byte backend, matching the loop order
  // below.
  std::uint64_t runs[2] = {};
  int k = 0;
  for (KvmBackend* vm : {ring.get(), plain.get()}) {
    ASSERT_TRUE(vm->ensure_guest_ready());
    const std::uint64_t before = vm->runner().vcpu_run_count();
    const auto r = run_ok(*vm, {"large", "65536"});
    runs[k++] = vm->runner().vcpu_run_count() - before;
    EXPECT_TRUE(r.stdout_data == expected) << r.stdout_data.size() << " bytes";
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(run_ok(*vm, {"echo", "after"}).stdout_data, "after\n") << "nothing of the stream is left over";
  }
  // Without the ring each of the 65536 bytes costs at least one exit. With it the limit is 65536 /
  // 32 = 2048 exits.
  EXPECT_GE(runs[1], 65536u) << "one exit per byte without the ring";
  EXPECT_LE(runs[0] * 32, 65536u) << runs[0] << " exits for 65536 bytes with the ring";
  std::cout << "[ metric ] exits for 65536 bytes: " << runs[0] << " with the ring, " << runs[1] << " without" << std::endl;
}

// A 4-byte write to the data register is four data bytes, queued in the
// ring like byte writes where KVM has it; UART register writes, queued too,
// reach the device in the guest's order (the divisor latch written behind
// DLAB reads back).
TEST(KvmSerialRing, WideWritesAndRegisterOrder) {
  REQUIRE_KVM();
  KvmBuildOptions per_byte;
  per_byte.coalesce_serial_output = false;
  struct Case {
    const char* name;
    KvmBuildOptions options;
  } cases[] = {{"default", {}}, {"without the ring", per_byte}};
  constexpr std::size_t kBytes = 65539;  // not a multiple of four: a byte-wise tail
  std::string expected;
  for (std::size_t i = 0; i < kBytes; ++i) expected += static_cast<char>('a' + (i % 4096) % 26);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = make_backend({}, test_guest_config(), c.options);
    ASSERT_TRUE(vm);
    ASSERT_TRUE(vm->ensure_guest_ready());
    const std::uint64_t before = vm->runner().vcpu_run_count();
    const auto r = run_ok(*vm, {"large", std::to_string(kBytes), "wide"});
    const std::uint64_t runs = vm->runner().vcpu_run_count() - before;
    EXPECT_TRUE(r.stdout_data == expected) << r.stdout_data.size() << " bytes";
    // 65539 / 4 + 64 = 16448 exits at most: one per 4-byte write plus slack for the tail and the
    // frames.
    EXPECT_LE(runs, kBytes / 4 + 64) << "one exit per 4-byte write at most";
    if (vm->channel().output_coalesced()) {
      // With the ring the bound tightens to 65539 / 128, about 512 exits.
      EXPECT_LE(runs * 128, kBytes) << runs << " exits with the ring";
    }
    std::cout << "[ metric ] exits for " << kBytes << " bytes sent with rep outsl, " << c.name << ": " << runs << std::endl;
    // Each divisor is written behind DLAB and must read back. The check still holds when the
    // register writes are queued in the ring.
    for (const char* divisor : {"90", "255", "0"}) {
      EXPECT_EQ(run_ok(*vm, {"divisor", divisor}).stdout_data, divisor);
    }
    EXPECT_EQ(run_ok(*vm, {"echo", "after"}).stdout_data, "after\n");
  }
}

// Past the cap the guest's output is read and dropped; what is kept ends
// with the marker, once.
TEST_F(KvmCommands, OutputPastTheCapIsDroppedAndMarked) {
  const std::size_t cap = core::kMaxCommandOutputBytes;
  // Asks for the cap plus three 4 KiB frames and 5 bytes, so the excess spans several OUTPUT
  // frames that must all be read and dropped.
  auto r = run_ok(*vm_, {"large", std::to_string(cap + 3 * 4096 + 5), "wide"});
  ASSERT_EQ(r.stdout_data.size(), cap + core::kOutputTruncatedMarker.size());
  EXPECT_TRUE(r.stdout_data.ends_with(core::kOutputTruncatedMarker));
  // The last two kept bytes follow the guest pattern at positions cap-2 and cap-1, which proves
  // the cut falls exactly at cap bytes.
  EXPECT_EQ(r.stdout_data.substr(cap - 2, 2), std::string({static_cast<char>('a' + (cap - 2) % 4096 % 26),
                                                            static_cast<char>('a' + (cap - 1) % 4096 % 26)}));
  EXPECT_EQ(r.exit_code, 0);
  auto exact = run_ok(*vm_, {"large", std::to_string(cap), "wide"});
  EXPECT_EQ(exact.stdout_data.size(), cap) << "output of exactly the cap is whole, unmarked";
  EXPECT_EQ(run_ok(*vm_, {"echo", "fresh"}).stdout_data, "fresh\n") << "the budget is per command";
}

TEST_F(KvmCommands, GuestSeesTheInitrdWhereTheLoaderPutItAndTheCommandLine) {
  auto r = run_ok(*vm_, {"initrd"});
  char expected[128];
  // The expected text is built from the backend's recorded initrd address and byte count, followed
  // by the kernel command line constant.
  std::snprintf(expected, sizeof expected, "addr=%#llx size=%zu cmdline=", static_cast<unsigned long long>(vm_->kvm_vm().layout().initrd_addr),
                vm_->kvm_vm().initrd_bytes()->size());
  EXPECT_EQ(r.stdout_data, std::string(expected) + std::string(kKernelCommandLine));
}

TEST(KvmRunLoop, PortAndMmioEmulationWithIoHistory) {
  REQUIRE_KVM();
  // Without the in-kernel PIT, port 0x61 reaches user space too; without
  // the output ring every transmitted byte is an exit of its own.
  KvmBuildOptions no_irqchip;
  no_irqchip.in_kernel_irqchip = false;
  no_irqchip.coalesce_serial_output = false;
  auto vm = make_backend({}, test_guest_config(), no_irqchip);
  ASSERT_TRUE(vm);
  auto r = run_ok(*vm, {"ports"});
  EXPECT_EQ(r.stdout_data, "p61=0x20 p64=0x0 pcfc=0xffffffff p70=0x0 mmio=0x0 ");
  // The history holds 16 lines at most; the pio case below shows older lines being dropped.
  EXPECT_EQ(vm->runner().io_history().size(), 16u);
  EXPECT_EQ(vm->runner().io_history().back(), "serial out port=0x3f8 size=1") << "the newline ending the EXIT line";
  ASSERT_TRUE(vm->runner().last_io());
  EXPECT_EQ(*vm->runner().last_io(), vm->runner().io_history().back());

  // "ports halt" repeats the accesses and then halts. Without the in-kernel irqchip the HLT exit
  // ends the command with this error.
  EXPECT_EQ(run_error(*vm, {"ports", "halt"}), "KVM backend error: guest exited unexpectedly before returning EXIT frame: Hlt");
  const std::vector<std::string> h(vm->runner().io_history().begin(), vm->runner().io_history().end());
  const std::vector<std::string> port_lines = {"pio in port=0x61 size=1", "pio in port=0x64 size=1",
                                               "pio in port=0xcfc size=4", "pio in port=0x70 size=1",
                                               "mmio write addr=0x3ff00000 size=8", "mmio read addr=0x3ff00000 size=8"};
  ASSERT_GE(h.size(), 6u);
  // The six accesses are the last six history lines here, because the halt leaves no trailing
  // serial lines behind them.
  EXPECT_EQ(std::vector<std::string>(h.end() - 6, h.end()), port_lines) << "the six accesses, last and in order";
  EXPECT_EQ(vm->runner().last_exit(), KvmExitReason::Hlt);

  vm = make_backend({}, test_guest_config(), no_irqchip);
  ASSERT_TRUE(vm);
  run_ok(*vm, {"pio", "20"});
  const std::vector<std::string> after(vm->runner().io_history().begin(), vm->runner().io_history().end());
  EXPECT_EQ(after.size(), 16u) << "the oldest lines are dropped";
  // "EXIT:0\n" takes 7 serial exits (one per byte here), so 9 of the 20 port writes remain.
  EXPECT_EQ(std::count(after.begin(), after.end(), "pio out port=0x80 size=1"), 9);
  EXPECT_EQ(vm->runner().last_exit(), KvmExitReason::Io);

  // Clears the history, console output, last command, last I/O and last exit, without touching the
  // guest.
  vm->clear_pool_artifacts();
  EXPECT_TRUE(vm->runner().io_history().empty());
  EXPECT_TRUE(vm->channel().console_output().empty());
  EXPECT_TRUE(vm->channel().last_command().empty());
  EXPECT_FALSE(vm->runner().last_io());
  EXPECT_FALSE(vm->runner().last_exit());
  EXPECT_TRUE(vm->guest_ready()) << "clearing artifacts leaves the guest ready";
  EXPECT_EQ(run_ok(*vm, {"true"}).exit_code, 0);
}

TEST_F(KvmCommands, MalformedAndUnexpectedGuestFrames) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"raw", "FSRESULT:0\n"}, "KVM backend error: unexpected FSRESULT frame during command execution"},
      {{"raw", "STREAM:START:0\n"}, "KVM backend error: STREAM frame received before streaming command execution path is enabled"},
      {{"raw", "PONG\n"}, "KVM backend error: unexpected PONG frame during command execution"},
      {{"raw", "EXIT:abc\n"}, "KVM backend error: guest EXIT frame is not a valid integer: abc: invalid digit found in string"},
      {{"raw", "OUTPUT:\\q\n"}, "KVM backend error: guest OUTPUT 帧包含未知转义: \\q"},
      {{"raw", "STREAM:BOGUS\n"}, "KVM backend error: unknown guest STREAM frame type"},
  };
  for (const auto& [argv, message] : cases) {
    // A fresh backend for each case, since every one of these failures leaves its backend
    // Destroyed.
    auto vm = make_backend();
    ASSERT_TRUE(vm);
    EXPECT_EQ(run_error(*vm, argv), message);
    EXPECT_EQ(vm->state(), BackendState::Destroyed) << "the guest's answer may still be on its way";
  }
  // EXIT:TIMEOUT after partial output is a normal result: timed_out is set, there is no exit code,
  // the output is kept, and the shared guest stays usable.
  auto t = run_ok(*vm_, {"raw", "OUTPUT:partial\nEXIT:TIMEOUT\n"});
  EXPECT_TRUE(t.timed_out);
  EXPECT_EQ(t.stdout_data, "partial");
  EXPECT_FALSE(t.exit_code);
  EXPECT_EQ(run_ok(*vm_, {"echo", "still", "alive"}).stdout_data, "still alive\n");
}

TEST_F(KvmCommands, PingAndItsFailures) {
  auto rtt = vm_->ping_with_timeout(core::Duration::from_secs(5));
  ASSERT_TRUE(rtt) << rtt.error().to_string();
  EXPECT_GT(*rtt, core::Duration{});
  // A zero timeout is rejected as invalid config before any probe is sent.
  EXPECT_EQ(vm_->ping_with_timeout(core::Duration{}).error().to_string(), "invalid microVM config: ping timeout must not be zero");
  EXPECT_TRUE(vm_->ping_with_timeout(core::Duration::from_secs(5)));
  // A probe answered wrongly fails and retires its VM.
  const std::pair<std::string, std::string> cases[] = {
      {"OUTPUT:old agent\nEXIT:0\n",
       "KVM backend error: guest does not support PING readiness probe: exit_code=Some(0), stdout=old agent"},
      {"STREAM:START:0\n", "KVM backend error: unexpected protocol frame during readiness probe"},
  };
  for (const auto& [reply, message] : cases) {
    auto vm = make_backend();
    ASSERT_TRUE(vm);
    // Primes the guest with the reply it gives to the next probe, taken from the case table.
    run_ok(*vm, {"pingreply", reply});
    auto probe = vm->ping_with_timeout(core::Duration::from_secs(5));
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().to_string(), message);
    EXPECT_EQ(vm->state(), BackendState::Destroyed);
  }
}

TEST_F(KvmCommands, ArgumentChecks) {
  EXPECT_EQ(run_error(*vm_, {}), "invalid microVM config: command must not be empty");
  GuestCommandOptions zero;
  zero.timeout = core::Duration{};
  EXPECT_EQ(run_error(*vm_, {"true"}, zero), "invalid microVM config: per-command timeout must not be zero");
}

TEST(KvmCommandTimeouts, EffectiveTimeoutRounding) {
  // Each tuple is (default seconds, per-command duration, expected seconds). A remainder of 1 ms
  // or more rounds up (2 s + 1 ms gives 3). A sub-millisecond remainder on whole seconds is
  // dropped (1 s + 0.5 ms gives 1). A nonzero duration under a second gives 1. No default and no
  // override gives none.
  const std::tuple<std::optional<std::uint64_t>, std::optional<core::Duration>, std::optional<std::uint64_t>> cases[] = {
      {30, std::nullopt, 30},
      {std::nullopt, std::nullopt, std::nullopt},
      {30, core::Duration::from_millis(250), 1},
      {30, core::Duration{2, 1'000'000}, 3},
      {30, core::Duration{1, 500'000}, 1},
      {30, core::Duration{1, 500'000'000}, 2},
      {30, core::Duration{0, 100'000}, 1},
      {30, core::Duration{~std::uint64_t{0}, 0}, ~std::uint64_t{0}},
  };
  for (const auto& [def, per, expected] : cases) {
    auto r = effective_command_timeout_secs(def, per);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, expected);
  }
  // u64-max seconds plus 1 ms would need one second more than u64 can hold.
  auto over = effective_command_timeout_secs(30, core::Duration{~std::uint64_t{0}, 1'000'000});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "per-command timeout exceeds u64 range");
}

KvmBuildOptions no_grace() {
  KvmBuildOptions o;
  // Zero grace makes the watchdog fire at the command timeout itself, keeping these tests short.
  o.watchdog_grace = core::Duration{};
  return o;
}

TEST(KvmCommandEnds, WatchdogTimeoutDestroysTheBackend) {
  REQUIRE_KVM();
  auto vm = make_backend({}, test_guest_config(), no_grace());
  ASSERT_TRUE(vm);
  GuestCommandOptions o;
  o.timeout = core::Duration::from_millis(300);
  auto r = vm->run_command_with_options({"hang"}, o);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->exit_code);
  // A command the watchdog had to end retires its backend; later commands and pings fail with
  // lifecycle errors.
  EXPECT_EQ(vm->state(), BackendState::Destroyed);
  EXPECT_FALSE(vm->guest_ready());
  EXPECT_EQ(run_error(*vm, {"true"}), "microVM lifecycle error: KVM backend is not in Ready state");
  EXPECT_EQ(vm->ping_with_timeout(core::Duration::from_secs(1)).error().to_string(),
            "microVM lifecycle error: KVM backend destroyed, cannot reuse guest state");
}

TEST(KvmCommandEnds, HaltInsideKvmIsEndedByTheWatchdog) {
  REQUIRE_KVM();
  auto vm = make_backend({}, test_guest_config(), no_grace());
  ASSERT_TRUE(vm);
  GuestCommandOptions o;
  o.timeout = core::Duration::from_millis(200);
  auto r = vm->run_command_with_options({"halt"}, o);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->timed_out) << "with the in-kernel irqchip KVM_RUN blocks on HLT";
}

TEST(KvmCommandEnds, GuestExitsReportedByName) {
  REQUIRE_KVM();
  KvmBuildOptions no_irqchip;
  no_irqchip.in_kernel_irqchip = false;
  // Without the in-kernel irqchip, reset and halt each end KVM_RUN with a named exit, Shutdown or
  // Hlt, reported before any EXIT frame.
  const std::pair<std::string, std::string> cases[] = {
      {"reset", "KVM backend error: guest exited unexpectedly before returning EXIT frame: Shutdown"},
      {"halt", "KVM backend error: guest exited unexpectedly before returning EXIT frame: Hlt"},
  };
  for (const auto& [cmd, message] : cases) {
    auto vm = make_backend({}, test_guest_config(), no_irqchip);
    ASSERT_TRUE(vm);
    EXPECT_EQ(run_error(*vm, {cmd}), message);
    EXPECT_EQ(vm->state(), BackendState::Destroyed);
  }
}

}  // namespace
}  // namespace quorrel::vm

namespace quorrel::vm {
namespace {

using testing_support::make_backend;

// Guest HTTP requests answered through the proxy's policy; nothing leaves
// the machine: admission refuses these before any connection.
TEST(KvmGuestHttp, RequestsAreAnsweredWithReplyFrames) {
  REQUIRE_KVM();
  core::SandboxConfig sc;
  sc.allowed_http_domains = {"example.com"};
  auto vm = make_backend(sc);
  ASSERT_TRUE(vm);
  // The stub resolver fails every lookup, so an allowed host fails at DNS and no connection is
  // ever attempted.
  vm->set_http_exchange_for_testing(
      [](const std::string&, std::uint16_t) -> std::expected<std::vector<http_proxy::IpAddress>, std::string> {
        return std::unexpected(std::string("no such host"));
      },
      {});
  // The scheme is refused for example.com even though the host is allowed. Only the last, allowed
  // HTTPS URL gets as far as the resolver.
  const std::pair<std::string, std::string> cases[] = {
      {"https://127.0.0.1/", "ERROR DENIED_HOST domain not in whitelist: 127.0.0.1\n"},
      {"http://example.com/", "ERROR INVALID_URL invalid URL: only HTTPS is allowed, got http\n"},
      {"https://other.org/", "ERROR DENIED_HOST domain not in whitelist: other.org\n"},
      {"https://example.com/x", "ERROR CONNECT_FAIL HTTP connection failed: DNS resolution failed: no such host\n"},
  };
  for (const auto& [url, reply] : cases) {
    auto r = vm->run_command_with_options({"http", url}, {});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->stdout_data, reply) << url;
    EXPECT_EQ(r->exit_code, 0);
  }
  // The same request in streaming mode: data events carry the reply text, and the last event is
  // exit(0).
  auto rx = vm->run_command_streaming_with_options({"http", "https://127.0.0.1/"}, {});
  ASSERT_TRUE(rx) << rx.error().to_string();
  std::vector<GuestStreamEvent> events;
  while (auto e = rx->receive()) events.push_back(*e);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), GuestStreamEvent::exit(0));
  std::string out;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) out += events[i].data;
  EXPECT_EQ(out, "ERROR DENIED_HOST domain not in whitelist: 127.0.0.1\n") << "served inside the streaming loop too";

}

// A request whose JSON nests deeper than the reader allows is answered with
// the reader's error under the request's id; the command, the guest and the
// VM carry on.
TEST(KvmGuestHttp, DeeplyNestedRequestJsonIsRefusedAndTheVmAnswersOn) {
  REQUIRE_KVM();
  auto vm = make_backend();
  ASSERT_TRUE(vm);
  // The request object is level 1 and its "x" value starts at column 6, so
  // the bracket of level 65 is at column 69.
  const std::string too_deep =
      "ERROR INVALID_URL invalid URL: invalid HTTP request JSON: nesting deeper than 64 levels at line 1, column 69\n";
  const std::string denied = "ERROR DENIED_HOST domain not in whitelist: 127.0.0.1\n";
  struct Case {
    std::size_t depth;
    std::string reply;  // as the guest reports it
  };
  const Case cases[] = {
      {10, denied}, {63, denied}, {64, too_deep}, {1000, too_deep}, {100000, too_deep}, {1000000, too_deep},
  };
  GuestCommandOptions generous;
  // A long timeout, since the largest payload is a million levels deep.
  generous.timeout = core::Duration::from_secs(120);
  for (const auto& c : cases) {
    auto r = vm->run_command_with_options({"httpdeep", std::to_string(c.depth), "reply"}, generous);
    EXPECT_EQ(r ? r->stdout_data : r.error().to_string(), c.reply) << c.depth;
    EXPECT_EQ(vm->state(), BackendState::Ready) << c.depth;
    auto next = vm->run_command_with_options({"echo", "still", "here"}, generous);
    ASSERT_TRUE(next) << c.depth << ": " << next.error().to_string();
    EXPECT_EQ(next->stdout_data, "still here\n") << c.depth;
  }
}

TEST(KvmGuestHttp, HostRequestsNeedReady) {
  REQUIRE_KVM();
  auto vm = make_backend();
  ASSERT_TRUE(vm);
  auto req = http_proxy::HttpRequest::create("GET", "https://example.com/", {}, std::nullopt);
  ASSERT_TRUE(req);
  auto denied = vm->http_request(*req);
  ASSERT_FALSE(denied);
  // A default sandbox config allows no HTTP domains, so host-initiated requests are refused by
  // policy.
  EXPECT_EQ(denied.error().to_string(), "domain not in whitelist: example.com") << "an empty whitelist refuses every host";
  EXPECT_EQ(denied.error().to_sandbox_error().text(), "domain not in whitelist: example.com");
  vm->destroy();
  // After destroy the lifecycle check wins over the policy check: the error is about state, not
  // the whitelist.
  EXPECT_EQ(vm->http_request(*req).error().to_string(), "microVM lifecycle error: KVM backend is not in Ready state");
}

}  // namespace
}  // namespace quorrel::vm
