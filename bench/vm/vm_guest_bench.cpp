// Boot, PING, one-shot command and UART throughput of the KVM backend,
// measured on the freestanding test guest. On hosts where guest ring-0 code
// is emulated these are emulated-CPU figures, not hardware-virtualisation ones.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vm/kvm/kvm_backend.h"

using namespace quorrel;
using Clock = std::chrono::steady_clock;

namespace {

// Every VM in this benchmark boots a 64 MiB guest from the test-guest kernel and rootfs.
vm::MicrovmConfig guest_config() {
  vm::MicrovmConfig c;
  c.memory_mb = 64;
  c.kernel_path = std::string(QUORREL_TEST_GUEST_DIR) + "/vmlinux";
  c.rootfs_path = std::string(QUORREL_TEST_GUEST_DIR) + "/rootfs.cpio.gz";
  return c;
}

// Takes the samples by value so sorting leaves the caller's vector alone; an even count gives the
// upper middle value, so [4, 1, 3, 2] sorts to [1, 2, 3, 4] and returns 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vm_guest_bench: %s\n", what.c_str());
  std::exit(1);
}

// Any failure to create the VM or reach readiness ends the process, so a returned VM has answered
// as ready.
std::unique_ptr<vm::KvmBackend> booted_vm(const vm::KvmBuildOptions& options = {}) {
  auto vm = vm::KvmBackend::create_vm_with_options({}, guest_config(), false, options);
  if (!vm) die(vm.error().to_string());
  if (auto ok = (*vm)->ensure_guest_ready(); !ok) die(ok.error().to_string());
  return std::move(*vm);
}

// Only the command itself is timed; the checks run after the clock is read. The output must be
// exactly expect_bytes long.
double command_ms(vm::KvmBackend& vm, const std::vector<std::string>& argv, std::size_t expect_bytes) {
  const auto t = Clock::now();
  auto r = vm.run_command_with_options(argv, {});
  const double ms = ms_since(t);
  if (!r) die(r.error().to_string());
  if (r->stdout_data.size() != expect_bytes) die("unexpected output size for " + argv[0]);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::printf("KVM backend on the test guest (emulated-CPU figures: guest ring-0 code is emulated on this host)\n");

  std::vector<double> boots;
  // The sample is taken before the VM leaves scope, so its teardown is not counted.
  for (int i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    auto vm = booted_vm();
    boots.push_back(ms_since(t));
  }
  std::printf("create + boot to READY:      median %8.2f ms over %d\n", median(boots), rounds);

  auto vm = booted_vm();
  std::vector<double> pings;
  for (int i = 0; i < rounds * 10; ++i) {
    auto d = vm->ping_with_timeout(core::Duration::from_secs(10));
    if (!d) die(d.error().to_string());
    pings.push_back(d->as_secs_f64() * 1000);
  }
  std::printf("PING round trip:             median %8.3f ms over %d\n", median(pings), rounds * 10);

  std::vector<double> cmds;
  for (int i = 0; i < rounds * 4; ++i) cmds.push_back(command_ms(*vm, {"true"}, 0));
  std::printf("one-shot command (true):     median %8.3f ms over %d\n", median(cmds), rounds * 4);

  // 65536 bytes is 64 KiB, which is why the rates below divide 64 by the seconds: 500 ms gives 64
  // / 0.5 = 128 KiB/s.
  const std::size_t bytes = 65536;
  std::vector<double> rep, wide, bytewise;
  // Within each round the three output methods run one after another.
  for (int i = 0; i < rounds; ++i) {
    rep.push_back(command_ms(*vm, {"large", std::to_string(bytes)}, bytes));
    wide.push_back(command_ms(*vm, {"large", std::to_string(bytes), "wide"}, bytes));
    bytewise.push_back(command_ms(*vm, {"large", std::to_string(bytes), "bytewise"}, bytes));
  }
  const double rep_ms = median(rep), wide_ms = median(wide), byte_ms = median(bytewise);
  std::printf("UART 64 KiB, rep outsb:      median %8.2f ms  (%7.1f KiB/s)\n", rep_ms, 64 / (rep_ms / 1000));
  std::printf("UART 64 KiB, rep outsl:      median %8.2f ms  (%7.1f KiB/s)\n", wide_ms, 64 / (wide_ms / 1000));
  std::printf("UART 64 KiB, out per byte:   median %8.2f ms  (%7.1f KiB/s)\n", byte_ms, 64 / (byte_ms / 1000));
  std::printf("ratio per-byte / rep outsb:  %.2fx\n", byte_ms / rep_ms);
  std::printf("ratio rep outsb / rep outsl: %.2fx\n", rep_ms / wide_ms);

  // Without KVM's ring every byte written is an exit to the VMM: the cost of
  // one exit, the host's share of it included.
  vm::KvmBuildOptions per_byte;
  per_byte.coalesce_serial_output = false;
  // Assigning the new VM destroys the previous one.
  vm = booted_vm(per_byte);
  std::vector<double> exits;
  for (int i = 0; i < rounds; ++i) exits.push_back(command_ms(*vm, {"large", std::to_string(bytes), "bytewise"}, bytes));
  const double exit_ms = median(exits);
  // Each byte is one exit, so ms × 1000 / bytes gives microseconds per exit: 131.072 ms over 65536
  // bytes is 2 us.
  std::printf("UART 64 KiB, out per byte, no ring: median %8.2f ms  (%.2f us per exit)\n", exit_ms,
              exit_ms * 1000 / static_cast<double>(bytes));
  return 0;
}
