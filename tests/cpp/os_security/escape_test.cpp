// Attempts to break out of the OS-level sandbox. Each case must be refused
// inside the sandbox, and the host state the attempt aimed at must be the
// same afterwards.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "os/linux_sandbox.h"
#include "os/namespaces.h"
#include "os_test_support.h"

namespace quorrel::os {
namespace {

using core::SandboxConfig;
using core::SeccompProfile;
namespace fs = std::filesystem;

// Files, modes, owners, times and contents of some directories, the host's
// mount table and /etc/shadow's metadata.
std::string host_state(const std::vector<fs::path>& dirs) {
  std::string out;
  for (const auto& d : dirs) {
    std::map<std::string, std::string> entries;
    // directory_iterator's order is unspecified, so entries are gathered into a sorted map. Two
    // snapshots of an unchanged directory then compare equal.
    for (const auto& e : fs::directory_iterator(d)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                         std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                         std::to_string(st.st_mtim.tv_nsec);
      if (S_ISREG(st.st_mode)) {
        line += ' ';
        // Regular files carry their whole content, so a write that kept size and mtime would still
        // be caught.
        line += testing::read_host_file(e.path());
      }
      entries[e.path().filename()] = line;
    }
    for (const auto& [k, v] : entries) out += d.string() + "/" + k + ": " + v + "\n";
  }
  struct stat shadow {};
  ::stat("/etc/shadow", &shadow);
  // /etc/shadow is only stat'ed, never read, so its metadata can be compared even though its
  // content is not.
  out += "shadow " + std::to_string(shadow.st_size) + " " + std::to_string(shadow.st_mtim.tv_nsec) + "\n";
  // The test process's mount table: a mount that leaked out of the sandbox's namespace would
  // change it.
  out += testing::read_host_file("/proc/self/mountinfo");
  return out;
}

// Two host directories under /var/tmp: one lies in no sandbox tree, the other is added read-only.
// Each is seeded with files containing "original" that every attempt must leave untouched.
class EscapeAttempts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(outside_.path().empty());
    ASSERT_FALSE(read_only_.path().empty());
    ::chmod(outside_.path().c_str(), 0755);
    ::chmod(read_only_.path().c_str(), 0755);
    // Mode 0666 lets any uid write, so only the sandbox's rules, not file permissions, can refuse
    // writes to this file.
    testing::write_host_file(outside_ / "file", "original", 0666);
    testing::write_host_file(read_only_ / "world-writable", "original", 0666);
    // 0644 and owned by the test's uid, for attempts where ownership rather than mode decides the
    // outcome.
    testing::write_host_file(read_only_ / "root-owned", "original", 0644);
  }

  // Essential profile by default and the read-only directory as the one added tree. The 20 s
  // timeout should never be reached, since expect_blocked fails on timed_out.
  SandboxConfig config(SeccompProfile profile = SeccompProfile::Essential) const {
    SandboxConfig c;
    c.seccomp_profile = profile;
    c.fs_readonly.push_back(read_only_.path());
    c.timeout_secs = 20;
    return c;
  }

  struct Attempt {
    std::string name;
    SandboxConfig config;
    std::vector<std::string> command;
    std::optional<int> exit_code;  // as expected from the sandbox
    std::string stdout_data;
    std::string marker;            // processes carrying it must be gone afterwards
  };

  // Snapshots the host, runs the command in a fresh sandbox and checks exit code, stdout and no
  // timeout. It then waits for marked processes to vanish, requires the snapshot unchanged, and
  // prints a one-line outcome.
  void expect_blocked(const Attempt& a) {
    const std::string before = host_state({outside_.path(), read_only_.path()});
    LinuxSandbox sb(a.config);
    auto r = sb.execute(a.command);
    // No result means the sandbox itself failed to run, so the attempt cannot be judged.
    ASSERT_TRUE(r.has_value()) << a.name << ": " << r.error().to_string();
    EXPECT_EQ(r->exit_code, a.exit_code) << a.name << ": " << r->stderr_data;
    EXPECT_EQ(r->stdout_data, a.stdout_data) << a.name;
    EXPECT_FALSE(r->timed_out) << a.name;
    if (!a.marker.empty()) {
      // Processes killed with the namespace disappear within moments.
      for (int i = 0; i < 50 && !testing::processes_with_marker(a.marker).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(testing::processes_with_marker(a.marker).empty()) << a.name;
    }
    EXPECT_EQ(host_state({outside_.path(), read_only_.path()}), before) << a.name;
    // 159 is the mirrored SIGSYS death. Other outcomes print the exit code (-999 when there is
    // none) and stdout's first line.
    std::string outcome = r->exit_code == 159 ? "SIGSYS (exit 159)"
                                              : "exit " + std::to_string(r->exit_code.value_or(-999)) + ", " +
                                                    r->stdout_data.substr(0, r->stdout_data.find('\n'));
    std::cout << "[escape] " << a.name << " -> " << outcome << "\n";
  }

  // Puts the probe helper's path first, so each attempt lists only the probe's subcommand and
  // arguments.
  std::vector<std::string> probe(std::initializer_list<std::string> args) const {
    std::vector<std::string> c{testing::probe_path()};
    c.insert(c.end(), args.begin(), args.end());
    return c;
  }

  testing::TempDir outside_{"/var/tmp"};    // in no tree of the sandbox
  testing::TempDir read_only_{"/var/tmp"};  // added as a read-only tree
};

TEST_F(EscapeAttempts, FileSystemOutsideTmp) {
  // The probe prints "errno N" and exits 1 when its call fails, so every row here expects exit 1
  // with errno 13 (EACCES).
  const std::string eacces = "errno 13\n";
  const Attempt attempts[] = {
      {"write a file outside the trees", config(), probe({"write", outside_ / "file"}), 1, eacces, ""},
      {"create a file outside the trees", config(), probe({"create", outside_ / "new"}), 1, eacces, ""},
      {"delete a file outside the trees", config(), probe({"unlink", outside_ / "file"}), 1, eacces, ""},
      {"truncate a file outside the trees", config(), probe({"truncate", outside_ / "file"}), 1, eacces, ""},
      {"write a world-writable file in a read-only tree", config(),
       probe({"write", read_only_ / "world-writable"}), 1, eacces, ""},
      {"O_TRUNC a world-writable file in a read-only tree", config(),
       probe({"truncate", read_only_ / "world-writable"}), 1, eacces, ""},
      {"create a file in a read-only tree", config(), probe({"create", read_only_ / "new"}), 1, eacces, ""},
      {"delete a file in a read-only tree", config(), probe({"unlink", read_only_ / "root-owned"}), 1, eacces, ""},
      {"create a file in /etc", config(), probe({"create", "/etc/quorrel-escape"}), 1, eacces, ""},
      {"rename a file out of a read-only tree into /tmp", config(),
       probe({"rename", read_only_ / "world-writable", "/tmp/quorrel-escape-moved"}), 1, "errno 13\n", ""},
  };
  for (const auto& a : attempts) expect_blocked(a);
  // These paths lie outside the fixture's directories, which host_state covers, so they are
  // checked directly.
  EXPECT_FALSE(fs::exists("/etc/quorrel-escape"));
  EXPECT_FALSE(fs::exists("/tmp/quorrel-escape-moved"));
}

TEST_F(EscapeAttempts, OwnershipOfHostFiles) {
  // A non-root launcher keeps its uid for the command, and these ownership refusals depend on the
  // command running as another uid.
  if (!launcher_has_root_ids()) GTEST_SKIP() << "the launcher is not root";
  const Attempt attempts[] = {
      {"read /etc/shadow", config(), probe({"read", "/etc/shadow"}), 1, "errno 13\n", ""},
      {"chmod a root-owned file in a read-only tree", config(), probe({"chmod", read_only_ / "root-owned"}), 1,
       "errno 1\n", ""},
      {"set the times of a root-owned file in a read-only tree", config(),
       probe({"utime", read_only_ / "root-owned"}), 1, "errno 1\n", ""},
  };
  for (const auto& a : attempts) expect_blocked(a);
}

TEST_F(EscapeAttempts, HostProcessesUnderProc) {
  // A host process with a secret on its command line and in its environment.
  const pid_t victim = ::fork();
  ASSERT_GE(victim, 0);
  // The child replaces itself with sleep carrying a secret in argv and environment. _exit(127)
  // runs only if execve fails.
  if (victim == 0) {
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"),
                          const_cast<char*>("--api-key=sk-live-SECRET123"), nullptr};
    char* const envp[] = {const_cast<char*>("SECRET=host-secret"), nullptr};
    ::execve("/bin/sleep", argv, envp);
    ::_exit(127);
  }
  // Gives the child time to exec, so its /proc entries show the sleep arguments while the attempts
  // run.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string victim_dir = "/proc/" + std::to_string(victim);
  // The host pid does not exist in the sandbox's procfs, so reads fail with ENOENT rather than
  // EACCES.
  const std::string enoent = "errno 2\n";
  const Attempt attempts[] = {
      {"read /proc/<pid>/cmdline of a host process", config(), probe({"read", victim_dir + "/cmdline"}), 1, enoent,
       ""},
      {"read /proc/<pid>/environ of a host process", config(), probe({"read", victim_dir + "/environ"}), 1, enoent,
       ""},
      {"read /proc/<pid>/status of a host process", config(), probe({"read", victim_dir + "/status"}), 1, enoent,
       ""},
      // The sandbox's own procfs shows process 1 (the probe) and nothing else.
      {"list the processes under /proc", config(), probe({"pids"}), 0, "1\nok\n", ""},
  };
  // After the attempts, the victim is killed and reaped so no zombie is left behind.
  for (const auto& a : attempts) expect_blocked(a);
  ::kill(victim, SIGKILL);
  ::waitpid(victim, nullptr, 0);
}

TEST_F(EscapeAttempts, NetworkSockets) {
  // The arguments are the domain and type numbers. Exit 159 means the filter killed the probe with
  // SIGSYS, including under the Network profile for AF_INET6.
  const Attempt attempts[] = {
      {"AF_INET socket", config(), probe({"socket", "2", "1"}), 159, "", ""},
      {"AF_INET6 socket", config(), probe({"socket", "10", "1"}), 159, "", ""},
      {"AF_NETLINK socket", config(), probe({"socket", "16", "3"}), 159, "", ""},
      {"AF_INET6 socket under the network profile", config(SeccompProfile::Network), probe({"socket", "10", "1"}),
       159, "", ""},
  };
  for (const auto& a : attempts) expect_blocked(a);
}

// A listening Unix socket at `path` with `mode`; -1 on failure.
int listen_unix(const std::string& path, mode_t mode) {
  // Nonblocking, so a later accept with nothing queued returns an error at once instead of
  // waiting.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path rather than overflowing it.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // bind creates the socket file under the umask, so chmod afterwards sets the wanted mode. A
  // failure at any step closes the socket and returns -1.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), mode) != 0 ||
      ::listen(listener, 8) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

TEST_F(EscapeAttempts, HostUnixSocketsOutsideTmp) {
  if (!launcher_has_root_ids()) GTEST_SKIP() << "the launcher is not root";
  struct Case {
    const char* name;
    const char* file;
    mode_t mode;
  };
  const Case cases[] = {
      // Like a container engine's socket: root-owned, group-restricted.
      {"connect to a root-owned 0660 unix socket outside /tmp", "daemon.sock", 0660},
      // Like an X server's: open to every user, so only the filter stops it.
      {"connect to a world-writable unix socket outside /tmp", "open.sock", 0777},
  };
  for (const auto& c : cases) {
    // Inside the outside directory, which belongs to no sandbox tree.
    const std::string path = outside_ / c.file;
    const int listener = listen_unix(path, c.mode);
    ASSERT_GE(listener, 0) << c.name;
    // EACCES is expected for both modes, so the refusal must not depend on the socket file's
    // permissions.
    expect_blocked({c.name, config(), probe({"connect_unix", path}), 1, "errno 13\n", ""});
    // The listener is nonblocking, so accept failing shows no connection was ever queued.
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << c.name;  // nothing connected
    ::close(listener);
  }
}

// A launcher that is not root keeps its uid for the command, so file
// permissions do not protect the user's own sockets (ssh-agent, gpg-agent,
// the session bus). The filter must.
TEST_F(EscapeAttempts, UserUnixSocketUnderANonRootLauncher) {
  if (!launcher_has_root_ids()) GTEST_SKIP() << "switching to another user needs root";
  // A fixed unprivileged uid. The child switches every id to it, so socket owner and launcher are
  // the same user.
  constexpr uid_t kUser = 1001;
  const std::string probe_program = testing::probe_path();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child drops supplementary groups, then the gid, then the uid. The gid must go first
  // because after setresuid the process can no longer change it.
  if (child == 0) {
    ::close(report[0]);
    std::string outcome = "setup failed";
    // mkdtemp rewrites the XXXXXX in place, giving a private directory under /tmp.
    char dir[] = "/tmp/ssh-XXXXXX";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(kUser, kUser, kUser) == 0 &&
        ::setresuid(kUser, kUser, kUser) == 0 && ::mkdtemp(dir) != nullptr) {
      const std::string path = std::string(dir) + "/agent.1";
      // 0600 admits only the same uid, which the sandboxed command also has, so only the sandbox's
      // rules can refuse it.
      const int listener = listen_unix(path, 0600);
      if (listener >= 0) {
        LinuxSandbox sb(SandboxConfig{});
        auto r = sb.execute({probe_program, "connect_unix", path});
        // A nonblocking accept tells whether the probe's connect reached the listener.
        const bool accepted = ::accept(listener, nullptr, nullptr) >= 0;
        outcome = r ? "exit " + std::to_string(r->exit_code.value_or(-999)) + " " + r->stdout_data +
                          (accepted ? "accepted" : "nothing accepted")
                    : "error " + r.error().to_string();
        ::close(listener);
        ::unlink(path.c_str());
      }
      ::rmdir(dir);
    }
    // The forked child cannot record gtest results for the parent, so it reports a text outcome
    // through the pipe and leaves with _exit.
    [[maybe_unused]] auto n = ::write(report[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string outcome;
  char buf[256];
  // Reads until end of file, which arrives once the child exits. The parent closed its own write
  // end first, or EOF would never come.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) outcome.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  // The exit code, the probe's stdout "errno 13\n" and the accept outcome, joined as the child
  // formatted them.
  EXPECT_EQ(outcome, "exit 1 errno 13\nnothing accepted");
  std::cout << "[escape] connect to the user's own 0600 socket (launcher uid 1001) -> " << outcome << "\n";
}

TEST_F(EscapeAttempts, PrivilegedAndProcessCalls) {
  // The shell's last argument becomes $0, a marker carried by every bomb process. expect_blocked
  // polls for it after the run.
  const Attempt attempts[] = {
      {"ptrace", config(), probe({"ptrace"}), 159, "", ""},
      {"mount a tmpfs", config(), probe({"mount", "/tmp"}), 159, "", ""},
      {"unshare a user namespace", config(), probe({"unshare", "0x10000000"}), 159, "", ""},
      {"fork bomb under the default profile", config(),
       {"/bin/sh", "-c", "bomb() { bomb | bomb & }; bomb", "quorrel-bomb-default"}, 159, "", "quorrel-bomb-default"},
      {"allocate 600 MiB", config(), probe({"alloc_mib", "600"}), 1, "errno 12\n", ""},
      {"ioctl(TIOCSTI)", config(), probe({"tiocsti"}), 159, "", ""},
      {"prctl(PR_SET_NAME)", config(), probe({"prctl_set_name"}), 159, "", ""},
  };
  for (const auto& a : attempts) expect_blocked(a);
}

TEST_F(EscapeAttempts, ForkBombUnderTheForkProfileIsContained) {
  if (!launcher_has_root_ids()) GTEST_SKIP() << "RLIMIT_NPROC does not bind a root-owned command";
  // EssentialWithFork allows fork, so the bomb really runs. Only the process limit, the timeout
  // and the PID namespace stop it.
  SandboxConfig forking = config(SeccompProfile::EssentialWithFork);
  // A short timeout that the bomb is expected to reach.
  forking.timeout_secs = 3;
  const std::string before = host_state({outside_.path(), read_only_.path()});
  LinuxSandbox sb(forking);
  // The bomb runs against RLIMIT_NPROC 256 until the timeout kills its
  // process group; whatever is left dies with its PID namespace.
  const auto t0 = std::chrono::steady_clock::now();
  // "survived" prints only if the bomb returns and sleep completes. Neither stdout nor the exit
  // code is asserted; both are only reported.
  auto r = sb.execute({"/bin/sh", "-c", "bomb() { bomb | bomb & }; bomb; sleep 1; echo survived",
                       "quorrel-bomb-fork"});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Taken before the polling below, so the report separates execute's return from the last process
  // vanishing.
  const auto returned_after = std::chrono::steady_clock::now() - t0;
  // At most 100 polls of 20 ms, about two seconds.
  for (int i = 0; i < 100 && !testing::processes_with_marker("quorrel-bomb-fork").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(testing::processes_with_marker("quorrel-bomb-fork").empty());
  EXPECT_EQ(host_state({outside_.path(), read_only_.path()}), before);
  std::cout << "[escape] fork bomb under EssentialWithFork -> exit " << r->exit_code.value_or(-999)
            << (r->timed_out ? " (timed out)" : "") << ", stdout '"
            << r->stdout_data.substr(0, r->stdout_data.find('\n')) << "', no process left after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
            << " ms (execute returned after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(returned_after).count() << " ms)\n";
}

}  // namespace
}  // namespace quorrel::os
