// Persisting and loading a 256 MiB golden image, for memory that is mostly
// holes and for memory that is fully random, beside the SHA-256 floor of
// 256 MiB (the loader hashes every byte a reader sees, holes included).
// "load (evicted)" first drops the image's pages from the page cache with
// posix_fadvise(DONTNEED), so the file is read from the disk.
// Usage: golden_image_bench [rounds] [dir]   (dir defaults to a new one under /tmp)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "vm/golden/golden_file.h"
#include "vm/snapshot/memory_digest.h"

using namespace quorrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBytes = std::size_t{256} << 20;
constexpr std::size_t kPage = 4096;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "golden_image_bench: %s\n", what.c_str());
  std::exit(1);
}

// Wall-clock and process CPU time of one run, in milliseconds. The CPU time
// shows the work itself on a machine shared with other jobs; the wall time
// adds waiting for the disk (fsync, reads of an evicted file).
struct Timing {
  double wall = 0;
  double cpu = 0;
};

double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

Timing time_once(const std::function<void()>& run) {
  const auto start = Clock::now();
  const double cpu_start = cpu_ms();
  run();
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), cpu_ms() - cpu_start};
}

// The medians of wall and CPU time (each taken separately) over the rounds;
// `before` runs untimed ahead of each round.
Timing median(
    int rounds, const std::function<void()>& run, const std::function<void()>& before = [] {}) {
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int i = 0; i < rounds; ++i) {
    before();
    const Timing t = time_once(run);
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

// A sealed memfd of kBytes; `fill` writes its contents through a mapping.
core::UniqueFd memory(const std::function<void(char*)>& fill) {
  core::UniqueFd fd(::memfd_create("golden-bench", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd || ::ftruncate(fd.get(), kBytes) != 0) die("memfd");
  void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) die("mmap");
  fill(static_cast<char*>(p));
  ::munmap(p, kBytes);
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) die("seal");
  return fd;
}

void fill_random(char* p) {
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (std::size_t i = 0; i < kBytes; i += 8) {
    x += 0x9E3779B97F4A7C15u;  // splitmix64
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    std::memcpy(p + i, &z, 8);
  }
}

// One written page per MiB: 256 pages, 1 MiB of data.
void fill_sparse(char* p) {
  for (std::size_t off = 0; off < kBytes; off += std::size_t{1} << 20) std::memset(p + off, 0x5A, kPage);
}

void evict(const std::filesystem::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) die("open for eviction");
  ::fdatasync(fd.get());
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::filesystem::path dir;
  if (argc > 2) {
    dir = argv[2];
  } else {
    char tmpl[] = "/tmp/golden-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
    dir = tmpl;
  }
  const std::string state(64 * 1024, 's');

  {
    std::string zeros(kBytes, '\0');
    const Timing t = median(rounds, [&] { (void)vm::memory_sha256_hex(zeros); });
    std::printf("floor: SHA-256 of 256 MiB in memory: %.1f ms wall, %.1f ms CPU (%.2f GB/s)\n", t.wall, t.cpu,
                kBytes / t.wall / 1e6);
  }
  const std::vector<std::pair<const char*, void (*)(char*)>> kinds = {{"mostly holes", fill_sparse},
                                                                      {"random", fill_random}};
  std::printf("%-13s %-22s %-22s %-22s %s\n", "memory", "persist wall/CPU ms", "load cached wall/CPU",
              "load evicted wall/CPU", "file");
  for (const auto& [name, fill] : kinds) {
    const core::UniqueFd mem = memory(fill);
    const std::string key = std::string("bench ") + name;
    std::filesystem::path path;
    const Timing persist = median(rounds, [&] {
      auto p = vm::persist_golden_image(dir, key, state, mem.get(), kBytes);
      if (!p) die("persist: " + p.error().to_string());
      path = *p;
    });
    struct stat st {};
    ::stat(path.c_str(), &st);
    const auto load_once = [&] {
      auto image = vm::load_golden_image(dir, key, kBytes);
      if (!image) die("load: " + image.error().text);
    };
    const Timing cached = median(rounds, load_once);
    const Timing evicted = median(rounds, load_once, [&] { evict(path); });
    std::printf("%-13s %8.1f / %-11.1f %8.1f / %-11.1f %8.1f / %-11.1f %lld MiB apparent, %lld KiB allocated\n", name,
                persist.wall, persist.cpu, cached.wall, cached.cpu, evicted.wall, evicted.cpu,
                static_cast<long long>(st.st_size >> 20), static_cast<long long>(st.st_blocks) / 2);
  }
  if (argc <= 2) std::filesystem::remove_all(dir);
  return 0;
}
