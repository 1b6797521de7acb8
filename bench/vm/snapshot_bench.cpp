// Capture, byte conversion, restore and fork of a 256 MiB test-guest VM,
// each beside the cost of the data passes it cannot avoid, measured in the
// same run on the same 256 MiB:
//   M  memcpy into fresh memory advised for huge pages (like guest RAM)
//   Mp memcpy into memory already touched (for information)
//   H  SHA-256 (OpenSSL)
//   W  writing a new file, R  reading it back whole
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
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "snapshot_bench: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_ms(const std::function<void()>& f) {
  const auto t = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median_ms(int rounds, const std::function<void()>& f) {
  std::vector<double> v;
  for (int i = 0; i < rounds; ++i) v.push_back(time_ms(f));
  return median(v);
}

// Anonymous private memory advised for huge pages, like guest RAM.
struct FreshMemory {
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
    auto tail = source.memory().slice(64ull << 20, kBytes - (64ull << 20));
    if (!tail) die(tail.error());
    for (std::size_t i = 0; i < tail->size(); i += 8) std::memcpy(tail->data() + i, &i, 8);
  }
  const std::string image(reinterpret_cast<const char*>(source.memory().host_address()), kBytes);

  // Floors.
  const double m = median_ms(rounds, [&] {
    FreshMemory dst;
    std::memcpy(dst.p, image.data(), kBytes);
  });
  FreshMemory touched;
  std::memset(touched.p, 1, kBytes);
  const double mp = median_ms(rounds, [&] { std::memcpy(touched.p, image.data(), kBytes); });
  std::string digest;
  const double h = median_ms(rounds, [&] { digest = vm::memory_sha256_hex(image); });
  // A new file per round, the previous one removed, like successive captures.
  std::filesystem::path file;
  int file_number = 0;
  const double w = median_ms(rounds, [&] {
    if (!file.empty()) std::filesystem::remove(file);
    file = std::filesystem::path(home) / ("floor-" + std::to_string(file_number++) + ".bin");
    if (!vm::write_private_file(file, image)) die("write failed");
  });
  const double r = median_ms(rounds, [&] {
    auto back = vm::read_whole_file(file);
    if (!back || back->size() != kBytes) die("read failed");
  });
  std::filesystem::remove(file);

  // Operations.
  std::optional<core::SandboxSnapshot> last;
  const double capture = median_ms(rounds, [&] {
    if (last) std::filesystem::remove_all(last->file()->path.parent_path());
    auto s = source.snapshot_to_file();
    if (!s) die(s.error().to_string());
    last = std::move(*s);
  });
  const auto& snap = *last;
  std::string bytes;
  const double to_bytes = median_ms(rounds, [&] {
    auto b = vm::MicrovmSnapshot::to_bytes(snap);
    if (!b) die(b.error().to_string());
    bytes = std::move(*b);
  });
  const double restore_file = median_ms(rounds, [&] {
    auto b = vm::restore_from_file_snapshot(snap.file()->path);
    if (!b) die(b.error().to_string());
  });
  const double restore_bytes = median_ms(rounds, [&] {
    auto b = vm::restore_from_snapshot_bytes(bytes);
    if (!b) die(b.error().to_string());
  });
  const double fork = median_ms(rounds, [&] {
    auto b = vm::fork_backend(source, source.sandbox_config(), source.microvm_config());
    if (!b) die(b.error().to_string());
  });
  {
    auto check = vm::restore_from_file_snapshot(snap.file()->path);
    if (!check) die(check.error().to_string());
    expect_counter(*check->get(), "restore");
    auto child = vm::fork_backend(source, source.sandbox_config(), source.microvm_config());
    if (!child) die(child.error().to_string());
    expect_counter(*child->get(), "fork");
  }

  std::printf("Snapshot operations on a %u MiB test-guest VM, median of %d (ms)\n", kGuestMb, rounds);
  std::printf("floors: M memcpy into fresh memory %.1f | Mp memcpy into touched memory %.1f | H SHA-256 %.1f | "
              "W write file %.1f | R read file %.1f\n\n", m, mp, h, w, r);
  std::printf("| %-22s | %9s | %-10s | %9s | %6s |\n", "operation", "ms", "floor", "floor ms", "ratio");
  std::printf("|------------------------|-----------|------------|-----------|--------|\n");
  row("capture (state+files)", capture, "H+W", h + w);
  row("to_bytes", to_bytes, "R+H", r + h);
  row("restore from file", restore_file, "M+H", m + h);
  row("restore from bytes", restore_bytes, "M", m);
  row("fork", fork, "H+W+M+H", 2 * h + w + m);
  std::filesystem::remove_all(home);
  return 0;
}
