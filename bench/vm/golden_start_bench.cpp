// Golden starts of a 256 MiB test-guest VM on this host's KVM (host work
// only), each beside its floor measured in the same run:
//   floor  an empty VM: KVM_CREATE_VM, one 256 MiB slot over a private
//          mapping of the golden memory, one vCPU with its kvm_run area;
//          created, then torn down (timed apart)
//   clone  clone_from_golden: the floor's work plus irqchip, PIT, runtime
//          state and the host-side back end; created, then torn down,
//          and what a pool's drop of one costs its caller (the teardown
//          itself runs on the background thread)
//   restore from bytes: a full restore that copies the memory
//   cold boot: a VM booted until its agent is ready (golden starts off)
// and the process's RSS/PSS (/proc/self/smaps_rollup) for one cold-booted
// VM and for ten idle clones, each of which has run one command.
// Usage: golden_start_bench [rounds]
#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "vm/golden/golden_image.h"
#include "vm/golden/ready_boot.h"
#include "vm/kvm/state/runtime_state.h"
#include "vm/pool/background_teardown.h"
#include "vm/pool/vm_pool.h"
#include "vm/snapshot/microvm_snapshot.h"
#include "vm/snapshot/restore.h"

using namespace quorrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kGuestMb = 256;
constexpr std::size_t kBytes = std::size_t{kGuestMb} << 20;

[[noreturn]] void die(const std::string& what) { bench::die("golden_start_bench", what); }

vm::MicrovmConfig guest_config() {
  vm::MicrovmConfig c;
  c.vcpu_count = 1;
  c.memory_mb = kGuestMb;
  c.kernel_path = std::filesystem::path(QUORREL_TEST_GUEST_DIR) / "vmlinux";
  c.rootfs_path = std::filesystem::path(QUORREL_TEST_GUEST_DIR) / "rootfs.cpio.gz";
  return c;
}

using bench::median;

double time_ms(const std::function<void()>& f) {
  const auto t = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The least a VM over the golden memory needs: its descriptors, one slot
// over a private mapping and one vCPU.
struct EmptyVm {
  int kvm = -1, vm = -1, vcpu = -1;
  void* memory = MAP_FAILED;
  void* run = MAP_FAILED;
  std::size_t run_size = 0;

  explicit EmptyVm(const vm::GoldenImage& image) {
    kvm = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
    vm = ::ioctl(kvm, KVM_CREATE_VM, 0);
    memory = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_NORESERVE, image.memory_fd.get(),
                    static_cast<off_t>(image.memory_offset));
    if (kvm < 0 || vm < 0 || memory == MAP_FAILED) die("empty VM: setup failed");
    kvm_userspace_memory_region region{};
    region.memory_size = kBytes;
    region.userspace_addr = reinterpret_cast<std::uint64_t>(memory);
    if (::ioctl(vm, KVM_SET_USER_MEMORY_REGION, &region) < 0) die("empty VM: memory slot failed");
    vcpu = ::ioctl(vm, KVM_CREATE_VCPU, 0);
    run_size = static_cast<std::size_t>(::ioctl(kvm, KVM_GET_VCPU_MMAP_SIZE, 0));
    run = ::mmap(nullptr, run_size, PROT_READ | PROT_WRITE, MAP_SHARED, vcpu, 0);
    if (vcpu < 0 || run == MAP_FAILED) die("empty VM: vCPU failed");
  }
  void tear_down() {
    ::munmap(run, run_size);
    ::close(vcpu);
    ::close(vm);
    ::close(kvm);
    ::munmap(memory, kBytes);
  }
};

struct Footprint {
  double rss_mib = 0, pss_mib = 0;
};

Footprint footprint() {
  std::ifstream in("/proc/self/smaps_rollup");
  Footprint f;
  std::string name;
  double kib = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    words >> name >> kib;
    if (name == "Rss:") f.rss_mib = kib / 1024;
    if (name == "Pss:") f.pss_mib = kib / 1024;
  }
  return f;
}

void expect_answer(vm::KvmBackend& vm, const char* what) {
  auto r = vm.run_command_with_options({"true"}, {});
  if (!r || r->exit_code != 0) die(std::string(what) + ": the guest does not answer");
}

void row(const char* name, double ms, const char* floor_name, double floor_ms) {
  std::printf("| %-30s | %9.2f | %-16s | %9.2f | %6.2fx |\n", name, ms, floor_name, floor_ms, ms / floor_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const auto config = guest_config();
  const vm::KvmBuildOptions options;
  auto key = vm::golden_image_key(config, options);
  if (!key) die("no golden key for the test guest");
  auto image = vm::build_golden_image({}, config, options, *key);
  if (!image) die(image.error().to_string());
  std::string snapshot_bytes;
  {
    auto source = vm::clone_from_golden(*image, {}, config, options);
    if (!source) die(source.error().to_string());
    auto state = (*source)->snapshot_state();
    if (!state) die(state.error().to_string());
    vm::MicrovmSnapshot snapshot{{}, config, std::move(state->memory), std::move(state->state)};
    auto bytes = snapshot.encode();
    if (!bytes) die(bytes.error().to_string());
    snapshot_bytes = std::move(*bytes);
  }

  // Every round measures each item once, so that a change of machine load
  // affects both sides of a ratio alike.
  std::vector<double> floor_up, floor_down, handed_over, clone_up, clone_down, clone_first, restore_up, cold;
  for (int round = 0; round < rounds; ++round) {
    std::optional<EmptyVm> empty;
    floor_up.push_back(time_ms([&] { empty.emplace(*image); }));
    floor_down.push_back(time_ms([&] { empty->tear_down(); }));

    std::unique_ptr<vm::KvmBackend> clone;
    clone_up.push_back(time_ms([&] {
      auto c = vm::clone_from_golden(*image, {}, config, options);
      if (!c) die(c.error().to_string());
      clone = std::move(*c);
    }));
    clone_first.push_back(clone_up.back() + time_ms([&] { expect_answer(*clone, "clone"); }));
    clone_down.push_back(time_ms([&] { clone.reset(); }));
    auto dropped = vm::clone_from_golden(*image, {}, config, options);
    if (!dropped) die(dropped.error().to_string());
    handed_over.push_back(time_ms([&] { vm::destroy_backend(std::move(*dropped)); }));
    vm::wait_for_background_teardowns();

    std::optional<vm::BackendHandle> restored;
    restore_up.push_back(time_ms([&] {
      auto r = vm::restore_from_snapshot_bytes(snapshot_bytes);
      if (!r) die(r.error().to_string());
      restored = std::move(*r);
    }));
    restored.reset();

    if (round < 3) {
      cold.push_back(time_ms([&] {
        auto b = vm::boot_ready_backend({}, config, options);
        if (!b) die(b.error().to_string());
        expect_answer(**b, "cold boot");
      }));
    }
  }

  std::printf("golden starts, test guest, %u MiB, median of %d rounds (cold boot: of 3), ms\n", kGuestMb, rounds);
  std::printf("| %-30s | %9s | %-16s | %9s | %7s |\n", "operation", "ms", "floor", "ms", "ratio");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(32, '-').c_str(), std::string(11, '-').c_str(),
              std::string(18, '-').c_str(), std::string(11, '-').c_str(), std::string(9, '-').c_str());
  row("clone: create", median(clone_up), "empty VM create", median(floor_up));
  row("clone: tear down", median(clone_down), "empty VM down", median(floor_down));
  row("pool drops a clone (caller)", median(handed_over), "empty VM down", median(floor_down));
  row("clone: create + first command", median(clone_first), "empty VM create", median(floor_up));
  row("full restore (copies memory)", median(restore_up), "clone: create", median(clone_up));
  row("cold boot to first command", median(cold), "clone + command", median(clone_first));

  // Memory: one cold-booted VM against ten idle clones.
  const auto before_cold = footprint();
  auto booted = vm::boot_ready_backend({}, config, options);
  if (!booted) die(booted.error().to_string());
  expect_answer(**booted, "cold boot");
  const auto with_cold = footprint();
  booted->reset();
  const auto before_clones = footprint();
  std::vector<std::unique_ptr<vm::KvmBackend>> clones;
  for (int i = 0; i < 10; ++i) {
    auto c = vm::clone_from_golden(*image, {}, config, options);
    if (!c) die(c.error().to_string());
    expect_answer(**c, "clone");
    clones.push_back(std::move(*c));
  }
  const auto with_clones = footprint();
  std::printf("\nprocess memory, MiB     |   RSS |   PSS\n");
  std::printf("one cold-booted VM       | %5.1f | %5.1f\n", with_cold.rss_mib - before_cold.rss_mib,
              with_cold.pss_mib - before_cold.pss_mib);
  std::printf("ten idle clones          | %5.1f | %5.1f\n", with_clones.rss_mib - before_clones.rss_mib,
              with_clones.pss_mib - before_clones.pss_mib);
  return 0;
}
