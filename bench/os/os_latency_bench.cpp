// Per-execution latency of LinuxSandbox::execute({"true"}) on a warm
// sandbox, against a plain posix_spawn of /bin/true and, when installed,
// bwrap doing the same work (its own /proc and /dev, every namespace
// unshared, a tmpfs /tmp), all measured in this run.
//   quorrel_os_latency_bench [runs]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "os/linux_sandbox.h"

// Passed to posix_spawn so each spawned child inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Percentiles in microseconds over the timed runs only, warm-up runs excluded.
struct Stats {
  double p50_us;
  double p90_us;
  double p99_us;
};

// Calls `once` runs + 10 times, timing each call, and exits the whole process on the first
// failure; runs must be at least 1, since the sorted samples are indexed directly.
Stats measure(int runs, const std::function<bool()>& once) {
  std::vector<double> us;
  us.reserve(runs);
  for (int i = 0; i < runs + 10; ++i) {
    const auto t0 = Clock::now();
    if (!once()) {
      std::fprintf(stderr, "run failed\n");
      std::exit(1);
    }
    const double d = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (i >= 10) us.push_back(d);  // the first ten warm up
  }
  std::sort(us.begin(), us.end());
  // Index picks on the sorted samples: with 300 runs, p50 is us[150], p90 us[270] and p99 us[297].
  return {us[us.size() / 2], us[us.size() * 9 / 10], us[us.size() * 99 / 100]};
}

// True only if the spawn succeeds, waitpid reaps that pid, and the child exited normally with
// status 0; a child killed by a signal counts as a failure.
bool spawn_and_wait(const char* path, char* const argv[]) {
  pid_t pid;
  if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  quorrel::os::LinuxSandbox sandbox(quorrel::core::SandboxConfig{});
  // The sandbox is built once before timing, so each timed call measures an execute on a warm
  // sandbox.
  const Stats q = measure(runs, [&] {
    auto r = sandbox.execute({"true"});
    return r && r->exit_code == 0;
  });
  char* true_argv[] = {const_cast<char*>("true"), nullptr};
  const Stats plain = measure(runs, [&] { return spawn_and_wait("/bin/true", true_argv); });
  std::printf("runs per case: %d\n", runs);
  const auto row = [](const char* name, const Stats& s) {
    std::printf("%-34s p50 %8.1f us  p90 %8.1f us  p99 %8.1f us", name, s.p50_us, s.p90_us, s.p99_us);
  };
  row("quorrel LinuxSandbox execute(true)", q);
  std::printf("\n");
  row("posix_spawn /bin/true", plain);
  // A ratio above 1 means the sandbox is slower: a p50 of 900 us against 300 us prints 3.00.
  std::printf("  quorrel/plain p50 %.2f p99 %.2f\n", q.p50_us / plain.p50_us, q.p99_us / plain.p99_us);
  // The bwrap row and its ratio appear only when an executable exists at this fixed path.
  if (access("/usr/bin/bwrap", X_OK) == 0) {
    // Read-only bind of the root, its own /proc and /dev, a tmpfs /tmp, every namespace unshared,
    // and bwrap dies with this process.
    const char* bwrap_args[] = {"bwrap", "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
                                "--unshare-all", "--die-with-parent", "true", nullptr};
    const Stats bw = measure(runs, [&] { return spawn_and_wait("/usr/bin/bwrap", const_cast<char* const*>(bwrap_args)); });
    row("bwrap (same work) true", bw);
    std::printf("  quorrel/bwrap p50 %.2f p99 %.2f\n", q.p50_us / bw.p50_us, q.p99_us / bw.p99_us);
  }
  return 0;
}
