// What the kernel charges for the namespaces of one command, apart from
// everything else the launcher does: p50/p90 of unshare() with growing
// flag sets in a forked child, and of a whole child life (fork, unshare,
// fork of process 1, optional procfs mount, exit, reap) against a bare
// fork and exit. Run as root, or where unprivileged user namespaces exist.
//   quorrel_os_namespace_cost_bench [runs]
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void print(const char* name, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  std::printf("%-52s p50 %8.1f us   p90 %8.1f us\n", name, us[us.size() / 2], us[us.size() * 9 / 10]);
}

// The duration of one unshare(flags) in a fresh child, sent back over a pipe.
double one_unshare(int flags) {
  int p[2];
  if (::pipe(p) != 0) std::exit(1);
  const pid_t child = ::fork();
  if (child == 0) {
    const auto t0 = Clock::now();
    const int r = ::unshare(flags);
    const double d = micros_since(t0);
    if (r != 0) ::_exit(1);
    [[maybe_unused]] auto n = ::write(p[1], &d, sizeof d);
    ::_exit(0);
  }
  double d = -1;
  [[maybe_unused]] auto n = ::read(p[0], &d, sizeof d);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(p[0]);
  ::close(p[1]);
  if (status != 0 || d < 0) {
    std::fprintf(stderr, "unshare(%#x) failed\n", flags);
    std::exit(1);
  }
  return d;
}

// A whole child life as the parent sees it. mode 0: fork and exit; 1: the
// namespaces and process 1; 2: the same, process 1 mounting a procfs.
double one_life(int mode) {
  const auto t0 = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    if (mode > 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC) != 0) ::_exit(1);
      const pid_t init = ::fork();
      if (init > 0) {
        int status = 0;
        ::waitpid(init, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
      }
      if (mode == 2) {
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(1);
        if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(1);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (status != 0) {
    std::fprintf(stderr, "child life %d failed\n", mode);
    std::exit(1);
  }
  return micros_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  struct Set {
    const char* name;
    int flags;
  };
  const Set sets[] = {
      {"unshare(user)", CLONE_NEWUSER},
      {"unshare(user, mount)", CLONE_NEWUSER | CLONE_NEWNS},
      {"unshare(user, mount, pid, ipc)", CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC},
      {"unshare(user, mount, pid, ipc, net)",
       CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWNET},
  };
  for (const Set& set : sets) {
    std::vector<double> us;
    for (int i = 0; i < runs; ++i) us.push_back(one_unshare(set.flags));
    print(set.name, us);
  }
  const char* lives[] = {"fork, exit, reap", "... with the namespaces and a process 1",
                         "... and process 1 mounting a procfs"};
  for (int mode = 0; mode < 3; ++mode) {
    std::vector<double> us;
    for (int i = 0; i < runs; ++i) us.push_back(one_life(mode));
    print(lives[mode], us);
  }
}
