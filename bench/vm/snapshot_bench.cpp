// Capture, byte conversion, restore and fork of a 256 MiB test-guest VM,
// each beside the cost of the data passes it cannot avoid, measured in the
// same run on the same 256 MiB:
//   M  memcpy into fresh memory advised for huge pages (like guest RAM)
//   Mp memcpy into memory already touched (for information)
//   H  SHA-256 (OpenSSL)
//   W  writing a new file, R  reading it back whole into fresh memory
// Floors: capture H+W (hash and write the image); to_bytes R+H; restore
// from file M+H (one copy, one hash); restore from bytes M; fork = capture
// + restore from file = H+W+M+H.
// Usage: snapshot_bench [rounds]
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "vm/kvm/host_file.h"
#include "vm/kvm/kvm_backend.h"
#include "vm/snapshot/memory_digest.h"
#include "vm/snapshot/microvm_snapshot.h"
#include "vm/snapshot/restore.h"

using namespace quorrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kGuestMb = 256;
constexpr std::size_t kBytes = std::size_t{kGuestMb} << 20;

[[noreturn]] void die(const std::string& what) { bench::die("snapshot_bench", what); }

using bench::median;

// This host returns freed memory to its own hypervisor a few seconds after
// it was freed (free page reporting); touching such memory again costs up to
// ten times more than touching memory freed just before. Every timed item
// therefore starts with 1 GiB of recently freed memory at hand, so that the
// floors and the operations all allocate in the same regime.
void refresh_free_memory() {
  constexpr std::size_t kWarm = std::size_t{1} << 30;
  void* p = ::mmap(nullptr, kWarm, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) die("mmap failed");
  ::madvise(p, kWarm, MADV_HUGEPAGE);
  std::memset(p, 0, kWarm);
  ::munmap(p, kWarm);
}

double time_ms(const std::function<void()>& f) {
  refresh_free_memory();
  const auto t = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Anonymous private memory advised for huge pages, like guest RAM.
struct FreshMemory {
  FreshMemory(const FreshMemory&) = delete;
  FreshMemory& operator=(const FreshMemory&) = delete;
  FreshMemory() {
    p = static_cast<char*>(::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (p == MAP_FAILED) die("mmap failed");
    ::madvise(p, kBytes, MADV_HUGEPAGE);
  }
  ~FreshMemory() { ::munmap(p, kBytes); }
  char* p;
};

vm::MicrovmConfig guest_config() {
  vm::MicrovmConfig c;
  c.memory_mb = kGuestMb;
  c.kernel_path = std::string(QUORREL_TEST_GUEST_DIR) + "/vmlinux";
  c.rootfs_path = std::string(QUORREL_TEST_GUEST_DIR) + "/rootfs.cpio.gz";
  return c;
}

void expect_counter(vm::KvmBackend& b, const char* what) {
  auto r = b.run_command_with_options({"counter"}, {});
  if (!r || r->stdout_data.empty()) die(std::string(what) + ": restored guest does not answer");
}

void row(const char* name, double ms, const char* floor_name, double floor_ms) {
  std::printf("| %-22s | %9.1f | %-10s | %9.1f | %5.2fx |\n", name, ms, floor_name, floor_ms, ms / floor_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char home[] = "/tmp/quorrel-snapshot-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr) die("mkdtemp failed");
  ::setenv("HOME", home, 1);

  // Guest memory content: the test guest plus a pattern, so nothing is a zero page.
  auto created = vm::KvmBackend::create_vm({}, guest_config());
  if (!created) die(created.error().to_string());
  vm::KvmBackend& source = **created;
  expect_counter(source, "source");
  {
    auto tail = source.kvm_vm().memory().slice(64ull << 20, kBytes - (64ull << 20));
    if (!tail) die(tail.error());
    for (std::size_t i = 0; i < tail->size(); i += 8) std::memcpy(tail->data() + i, &i, 8);
  }
  auto guest_image = source.memory_image();
  if (!guest_image) die(guest_image.error().to_string());
  const std::string_view image = *guest_image;  // the floors work on the same memory as the operations

  // Every round measures each floor and each operation once, so that a
  // change of machine load affects both sides of a ratio alike.
  std::vector<double> m, mp, h, w, r, capture, to_bytes, restore_file, restore_bytes, fork;
  FreshMemory touched;
  std::memset(touched.p, 1, kBytes);
  std::optional<core::SandboxSnapshot> snap;
  std::string bytes;
  // What a timed item produced is released only after its clock stopped.
  std::optional<FreshMemory> copy;
  std::optional<vm::BackendHandle> vm_out;
  auto release = [&] {
    copy.reset();
    vm_out.reset();
  };
  auto keep_vm = [&](std::expected<vm::BackendHandle, vm::MicrovmError> b) {
    if (!b) die(b.error().to_string());
    vm_out = std::move(*b);
  };
  for (int round = 0; round < rounds; ++round) {
    m.push_back(time_ms([&] {
      copy.emplace();
      std::memcpy(copy->p, image.data(), kBytes);
    }));
    release();
    mp.push_back(time_ms([&] { std::memcpy(touched.p, image.data(), kBytes); }));
    h.push_back(time_ms([&] {
      if (vm::memory_sha256_hex(image).size() != 64) die("digest failed");
    }));
    // A new file each round, like a capture.
    const auto file = std::filesystem::path(home) / ("floor-" + std::to_string(round) + ".bin");
    w.push_back(time_ms([&] {
      if (!vm::write_private_file(file, image)) die("write failed");
    }));
    r.push_back(time_ms([&] {
      copy.emplace();
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      std::size_t done = 0;
      while (done < kBytes) {
        const ssize_t n = ::read(fd, copy->p + done, kBytes - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
      if (done != kBytes) die("read failed");
    }));
    release();
    std::filesystem::remove(file);

    if (snap) std::filesystem::remove_all(snap->file()->path.parent_path());
    capture.push_back(time_ms([&] {
      auto s = source.snapshot_to_file();
      if (!s) die(s.error().to_string());
      snap = std::move(*s);
    }));
    std::string().swap(bytes);
    to_bytes.push_back(time_ms([&] {
      auto b = vm::MicrovmSnapshot::to_bytes(*snap);
      if (!b) die(b.error().to_string());
      bytes = std::move(*b);
    }));
    restore_file.push_back(time_ms([&] { keep_vm(vm::restore_from_file_snapshot(snap->file()->path)); }));
    release();
    restore_bytes.push_back(time_ms([&] { keep_vm(vm::restore_from_snapshot_bytes(bytes)); }));
    release();
    fork.push_back(time_ms([&] { keep_vm(vm::fork_backend(source, source.sandbox_config(), source.microvm_config())); }));
    release();
  }
  {
    auto check = vm::restore_from_file_snapshot(snap->file()->path);
    if (!check) die(check.error().to_string());
    expect_counter(*check->get(), "restore");
    auto child = vm::fork_backend(source, source.sandbox_config(), source.microvm_config());
    if (!child) die(child.error().to_string());
    expect_counter(*child->get(), "fork");
  }

  const double M = median(m), Mp = median(mp), H = median(h), W = median(w), R = median(r);
  std::printf("Snapshot operations on a %u MiB test-guest VM, median of %d rounds (ms)\n", kGuestMb, rounds);
  std::printf("floors: M memcpy into fresh memory %.1f | Mp memcpy into touched memory %.1f | H SHA-256 %.1f | "
              "W write new file %.1f | R read file back %.1f\n\n", M, Mp, H, W, R);
  std::printf("| %-22s | %9s | %-10s | %9s | %6s |\n", "operation", "ms", "floor", "floor ms", "ratio");
  std::printf("|------------------------|-----------|------------|-----------|--------|\n");
  row("capture (state+files)", median(capture), "H+W", H + W);
  row("to_bytes", median(to_bytes), "R+H", R + H);
  row("restore from file", median(restore_file), "M+H", M + H);
  row("restore from bytes", median(restore_bytes), "M", M);
  row("fork", median(fork), "H+W+M+H", 2 * H + W + M);
  std::filesystem::remove_all(home);
  return 0;
}
