// The real guest image (kernel, initramfs, agent) on our VMM, side by side
// with QEMU's KVM accelerator booting the same kernel, initrd and command
// line: boot to READY, the `true` round trip, and 1 MiB through the UART in
// each direction with the VM exits it costs. Needs a /dev/kvm that runs
// ordinary kernels; run it through scripts/on-real-kvm.sh:
//
//   scripts/on-real-kvm.sh build/bench/vm/real_guest_bench [ROUNDS]
//
// Inside the nested-KVM rig every figure is an emulated one (the rig sets
// QUORREL_NESTED_KVM): good for ratios and regressions, not for absolute
// claims.
#include <fcntl.h>
#include <linux/kvm.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qemu_image_arguments.h"
#include "vm/kvm/devices/serial/frame_encoders.h"
#include "vm/kvm/guest_files.h"
#include "vm/kvm/kernel_loader.h"
#include "vm/kvm/kvm_backend.h"

using namespace quorrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMiB = 1048576;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "real_guest_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Spread {
  double median, min, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// The guest image from the default asset directory, one vCPU, 256 MiB.
vm::MicrovmConfig image_config() {
  vm::MicrovmConfig c;
  c.kernel_path = vm::default_kernel_path();
  c.rootfs_path = vm::default_rootfs_path();
  c.image_path = vm::default_image_path_for(c.rootfs_path);
  return c;
}

// A generous time limit (it is also the boot's): the emulated rig on a busy
// machine can need more than the default 30 s.
std::unique_ptr<vm::KvmBackend> boot_ours(const vm::KvmBuildOptions& options = {}) {
  core::SandboxConfig sandbox;
  sandbox.timeout_secs = 600;
  auto vm = vm::KvmBackend::create_vm_with_options(sandbox, image_config(), false, options);
  if (!vm) die("create_vm: " + vm.error().to_string());
  if (auto ok = (*vm)->ensure_guest_ready(); !ok) die("boot: " + ok.error().to_string());
  return std::move(*vm);
}

// Starts QEMU with the same kernel, initrd, command line and memory and
// returns the time until the agent's READY line on its serial port.
double boot_qemu_ms() {
  const auto config = image_config();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe2 failed");
  auto image = test::qemu_image_arguments(config.image_path.string(), config.memory_mb);
  if (!image) die(image.error());
  std::vector<std::string> args = {"qemu-system-x86_64", "-machine", "microvm,x-option-roms=off", "-accel", "kvm",
                                   "-cpu", "host", "-m", std::to_string(image->memory_mb), "-smp", "1",
                                   "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
                                   "-kernel", config.kernel_path.string(), "-initrd", config.rootfs_path.string(),
                                   "-append", std::string(vm::kKernelCommandLine) + image->command_line_suffix,
                                   "-chardev", "stdio,id=uart", "-serial", "chardev:uart"};
  args.insert(args.end(), image->arguments.begin(), image->arguments.end());
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(null_fd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  core::UniqueFd reader(out[0]);
  ::close(out[1]);
  std::string console;
  std::optional<double> ready_ms;
  const auto deadline = start + std::chrono::seconds(300);
  while (!ready_ms && Clock::now() < deadline) {
    pollfd p{reader.get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(reader.get(), buf, sizeof buf);
    if (n <= 0) break;
    console.append(buf, static_cast<std::size_t>(n));
    if (console.find("READY\r\n") != std::string::npos || console.find("READY\n") != std::string::npos) {
      ready_ms = ms_since(start);
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  if (!ready_ms) die("QEMU did not reach READY; console: " + vm::preview_serial_output(console));
  return *ready_ms;
}

// KVM's own count of VM exits of one vCPU, from its binary statistics.
// The layout is read by offset: the uapi descriptor ends in a flexible
// array, which C++ lays out differently from C.
class ExitCounter {
 public:
  explicit ExitCounter(int vcpu_fd) : fd_(::ioctl(vcpu_fd, KVM_GET_STATS_FD, 0)) {
    if (!fd_) return;
    kvm_stats_header header{};
    if (::pread(fd_.get(), &header, sizeof header, 0) != sizeof header) return;
    constexpr std::size_t kNameAt = 16;   // flags, exponent, size, offset, bucket_size
    constexpr std::size_t kOffsetAt = 8;
    const std::size_t stride = kNameAt + header.name_size;
    std::vector<char> descs(stride * header.num_desc);
    if (::pread(fd_.get(), descs.data(), descs.size(), header.desc_offset) != static_cast<ssize_t>(descs.size())) return;
    for (std::uint32_t i = 0; i < header.num_desc; ++i) {
      const char* d = descs.data() + i * stride;
      if (std::string(d + kNameAt, ::strnlen(d + kNameAt, header.name_size)) != "exits") continue;
      std::uint32_t offset = 0;
      std::memcpy(&offset, d + kOffsetAt, sizeof offset);
      offset_ = header.data_offset + offset;
    }
  }
  std::optional<std::uint64_t> read() const {
    std::uint64_t v = 0;
    if (!offset_ || ::pread(fd_.get(), &v, sizeof v, *offset_) != sizeof v) return std::nullopt;
    return v;
  }

 private:
  core::UniqueFd fd_;
  std::optional<std::uint32_t> offset_;
};

struct Transfer {
  double ms;
  std::uint64_t vmm_exits;                 // KVM_RUN returns to our VMM
  std::optional<std::uint64_t> vm_exits;   // every VM exit, as KVM counts them
  vm::FsResult result;
  std::string output;                      // a command's stdout
};

// Runs `exchange` (one operation with the guest), counting the exits on the way.
template <class Exchange>
Transfer measured(vm::KvmBackend& vm, Exchange&& exchange) {
  const ExitCounter counter(vm.kvm_vm().vcpu(0).fd());
  const auto exits_before = counter.read();
  const std::uint64_t runs_before = vm.runner().vcpu_run_count();
  const auto start = Clock::now();
  Transfer t{};
  exchange(t);
  t.ms = ms_since(start);
  t.vmm_exits = vm.runner().vcpu_run_count() - runs_before;
  const auto exits_after = counter.read();
  if (exits_before && exits_after) t.vm_exits = *exits_after - *exits_before;
  return t;
}

// One FS frame and its FSRESULT.
Transfer fs_transfer(vm::KvmBackend& vm, const std::string& frame) {
  return measured(vm, [&](Transfer& t) {
    auto result = vm::run_fs_operation_over_serial(vm.runner(), vm.channel(), vm.status(), vm.sandbox_config().timeout_secs, frame);
    if (!result) die("FS transfer: " + result.error().to_string());
    t.result = std::move(*result);
  });
}

// One command and its output.
Transfer command_output(vm::KvmBackend& vm, const std::string& script) {
  return measured(vm, [&](Transfer& t) {
    auto result = vm.run_command_with_options({"sh", "-c", script}, {});
    if (!result || result->exit_code != 0) die("command failed: " + script);
    t.output = std::move(result->stdout_data);
  });
}

void print_transfer(const char* label, const Transfer& t, std::size_t bytes) {
  char per_vm_exit[32] = "n/a";
  if (t.vm_exits && *t.vm_exits > 0) {
    std::snprintf(per_vm_exit, sizeof per_vm_exit, "%.2f", static_cast<double>(bytes) / static_cast<double>(*t.vm_exits));
  }
  std::printf("| %-42s | %10.0f ms | %12.0f B/s | %13s | %14.2f |\n", label, t.ms, bytes / (t.ms / 1000.0), per_vm_exit,
              static_cast<double>(bytes) / static_cast<double>(t.vmm_exits));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is measured, also through a pipe
  const int rounds = std::max(3, argc > 1 ? std::atoi(argv[1]) : 3);
  const bool nested = std::getenv("QUORREL_NESTED_KVM") != nullptr;
  const char* label = nested ? "emulated" : "hardware";
  std::printf("Real guest image, our VMM and QEMU -accel kvm; %s figures%s\n", label,
              nested ? " (nested KVM inside QEMU's TCG emulator: ratios and regressions only)" : "");

  std::vector<double> ours, qemu;
  for (int i = 0; i < rounds; ++i) {  // interleaved, so drifting load hits both alike
    const auto start = Clock::now();
    auto vm = boot_ours();
    ours.push_back(ms_since(start));
    vm.reset();
    qemu.push_back(boot_qemu_ms());
  }
  const Spread o = spread(ours), q = spread(qemu);
  std::printf("\n| %-42s | %10s | %21s | %4s |\n", "boot to READY", "median", "spread (min - max)", "runs");
  std::printf("|%s|%s|%s|%s|\n", std::string(44, '-').c_str(), std::string(12, '-').c_str(),
              std::string(23, '-').c_str(), std::string(6, '-').c_str());
  std::printf("| %-42s | %7.0f ms | %8.0f - %8.0f ms | %4d |\n", (std::string("our VMM (") + label + ")").c_str(),
              o.median, o.min, o.max, rounds);
  std::printf("| %-42s | %7.0f ms | %8.0f - %8.0f ms | %4d |\n",
              (std::string("QEMU microvm -accel kvm (") + label + ")").c_str(), q.median, q.min, q.max, rounds);
  std::printf("| %-42s | %10.2f | %21s | %4s |\n", "ratio our VMM / QEMU", o.median / q.median, "", "");

  auto vm = boot_ours();
  std::vector<double> trues;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    auto r = vm->run_command_with_options({"true"}, {});
    if (!r || r->exit_code != 0) die("true failed");
    trues.push_back(ms_since(start));
  }
  const Spread t = spread(trues);
  std::printf("| %-42s | %7.1f ms | %8.1f - %8.1f ms | %4d |\n",
              (std::string("`true` round trip (") + label + ")").c_str(), t.median, t.min, t.max, 20);

  std::mt19937_64 random(1);
  std::string data(kMiB, '\0');
  for (auto& b : data) b = static_cast<char>(random());
  const Transfer in = fs_transfer(*vm, vm::encode_fs_write("/tmp/bench.bin", data));
  if (in.result.status != 0) die("FS:WRITE failed");
  const Transfer out = fs_transfer(*vm, vm::encode_fs_read("/tmp/bench.bin"));
  if (out.result.status != 0 || out.result.data != data) die("FS:READ returned other bytes");

  std::printf("\n| %-42s | %13s | %16s | %13s | %14s |\n", "1 MiB through the UART", "time", "throughput",
              "B per VM exit", "B per VMM exit");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(44, '-').c_str(), std::string(15, '-').c_str(),
              std::string(18, '-').c_str(), std::string(15, '-').c_str(), std::string(16, '-').c_str());
  print_transfer((std::string("host to guest, FS:WRITE (") + label + ")").c_str(), in, kMiB);
  print_transfer((std::string("guest to host, FS:READ (") + label + ")").c_str(), out, kMiB);
  const Transfer printed = command_output(*vm, "head -c 1048576 /dev/zero | tr '\\0' a");
  if (printed.output != std::string(kMiB, 'a')) die("the command's output came back changed");
  print_transfer((std::string("guest to host, command output (") + label + ")").c_str(), printed, kMiB);

  // The same direction with one exit per transmitted byte (KVM's ring for
  // UART output turned off), on 64 KiB to keep the run short.
  constexpr std::size_t kSmall = 65536;
  const char* footnote = "\nVM exits: KVM's count for the vCPU (all kinds); VMM exits: returns of KVM_RUN to our VMM.\n";
  if (!vm->channel().output_coalesced()) {
    std::printf("%s(this KVM offers no coalesced port I/O: each transmitted byte above was an exit)\n", footnote);
    return 0;
  }
  vm.reset();
  vm::KvmBuildOptions per_byte;
  per_byte.coalesce_serial_output = false;
  const std::string small = data.substr(0, kSmall);
  Transfer without_ring{};
  {
    auto plain = boot_ours(per_byte);
    if (fs_transfer(*plain, vm::encode_fs_write("/tmp/bench.bin", small)).result.status != 0) die("FS:WRITE failed");
    without_ring = fs_transfer(*plain, vm::encode_fs_read("/tmp/bench.bin"));
  }
  vm = boot_ours();
  if (fs_transfer(*vm, vm::encode_fs_write("/tmp/bench.bin", small)).result.status != 0) die("FS:WRITE failed");
  const Transfer with_ring = fs_transfer(*vm, vm::encode_fs_read("/tmp/bench.bin"));
  if (without_ring.result.data != small || with_ring.result.data != small) die("FS:READ returned other bytes");
  print_transfer((std::string("guest to host 64 KiB, ring (") + label + ")").c_str(), with_ring, kSmall);
  print_transfer((std::string("guest to host 64 KiB, no ring (") + label + ")").c_str(), without_ring, kSmall);
  std::printf("| %-42s | %12.1fx | %16s | %13s | %14s |\n", "ring speed-up (time)", without_ring.ms / with_ring.ms, "",
              "", "");
  std::printf("%s", footnote);
  return 0;
}
