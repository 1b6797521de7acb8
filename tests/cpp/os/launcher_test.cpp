#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/output_limits.h"
#include "core/unique_fd.h"
#include "os/cgroup.h"
#include "os/linux_sandbox.h"
#include "os/namespaces.h"
#include "os/shared_launch.h"
#include "os_test_support.h"

namespace quorrel::os {
namespace {

using core::SandboxConfig;
using testing::run_ok;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(Launcher, EmptyCommandFailsBeforeAnythingStarts) {
  LinuxSandbox sb(SandboxConfig{});
  auto r = sb.execute({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "command execution failed: command must not be empty");
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child was created
  EXPECT_EQ(errno, ECHILD);
}

TEST(Launcher, CollectsOutputAndExitStatus) {
  const auto r = run_ok(SandboxConfig{}, {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.stdout_data, "out\n");
  EXPECT_EQ(r.stderr_data, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.elapsed.is_zero());
}

// The launcher carries out `/usr/bin/env NAME=VALUE... program` itself; the
// same words given to the real env program (named another way, so that the
// launcher leaves it alone) are the reference for what the command sees and
// how a failure looks.
void expect_same_as_env_program(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& command : commands) {
    constexpr std::string_view kOtherName = "/usr/bin/./env";
    std::string shown;
    for (const auto& word : command) shown += " '" + word + "'";
    SCOPED_TRACE(shown);
    const auto direct = run_ok(SandboxConfig{}, command);
    auto words = command;
    words[0] = kOtherName;
    auto reference = run_ok(SandboxConfig{}, words);
    // env names itself by the name it was run under.
    for (auto at = reference.stderr_data.find(kOtherName); at != std::string::npos;
         at = reference.stderr_data.find(kOtherName)) {
      reference.stderr_data.replace(at, kOtherName.size(), "/usr/bin/env");
    }
    EXPECT_EQ(direct.exit_code, reference.exit_code);
    EXPECT_EQ(direct.stdout_data, reference.stdout_data);
    EXPECT_EQ(direct.stderr_data, reference.stderr_data);
  }
}

TEST(Launcher, EnvCommandsBehaveAsTheEnvProgram) {
  expect_same_as_env_program({
      {"/usr/bin/env", "A=1", "/usr/bin/env"},
      {"/usr/bin/env", "B=2", "A=1", "B=3", "HOME=/x", "/usr/bin/env"},  // replaced in place, later wins
      {"/usr/bin/env", "Z=a b", "sh", "-c", "echo \"$Z\" \"$HOME\""},
      {"/usr/bin/env", "PATH=/nonexistent", "env"},  // the program is searched on the new PATH
      {"/usr/bin/env", "A=1", "no-such-program-quorrel"},
      {"/usr/bin/env", "A=1", "/etc/hostname"},  // not executable
      {"/usr/bin/env", "A=1"},                   // no program: env prints the environment
      {"/usr/bin/env", "-i", "A=1", "/usr/bin/env"},
      {"/usr/bin/env", "A=1", "-i"},
      {"/usr/bin/env", "=x", "/usr/bin/env"},
  });
}

// The launcher searches PATH itself (it may not use `environ`); the real
// env program's search, which is the C library's execvp, is the reference.
TEST(Launcher, ProgramSearchFollowsExecvp) {
  TempDir dir;
  const fs::path denied = dir / "denied";
  const fs::path scripts = dir / "scripts";
  fs::create_directory(denied);
  fs::create_directory(scripts);
  testing::write_host_file(denied / "true", "", 0644);            // found first, not executable
  testing::write_host_file(denied / "only-here", "", 0644);       // nowhere executable
  testing::write_host_file(scripts / "no-shebang", "echo script \"$@\"\n", 0755);  // run through /bin/sh
  testing::write_host_file(scripts / "empty", "", 0755);
  const std::string both = denied.native() + ":/usr/bin";
  expect_same_as_env_program({
      {"/usr/bin/env", "PATH=" + both, "true"},
      {"/usr/bin/env", "PATH=" + both, "only-here"},
      {"/usr/bin/env", "PATH=/nonexistent:" + scripts.native(), "no-shebang", "a", "b"},
      {"/usr/bin/env", "PATH=" + scripts.native(), "empty"},
      {"/usr/bin/env", "A=1", (scripts / "no-shebang").native(), "x"},
      {"/usr/bin/env", "PATH=" + both, std::string(300, 'n')},  // longer than a file name may be
  });
}

TEST(Launcher, ChildFailuresAreOrdinaryResults) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    int exit_code;
    std::string stderr_data;
  };
  const Case cases[] = {
      {"missing program", {"no-such-program-quorrel"}, 125,
       "[quorrel:error] execvp failed: no-such-program-quorrel\n"},
      {"NUL in an argument", {"echo", "ok", std::string("a\0b", 3)}, 127,
       "[quorrel:error] argument contains embedded NUL: " + std::string("a\0b", 3) + "\n"},
      {"NUL in the program name", {std::string("ec\0ho", 5), "x"}, 127,
       "[quorrel:error] command contains embedded NUL: " + std::string("ec\0ho", 5) + "\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_ok(SandboxConfig{}, c.command);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r.stderr_data, c.stderr_data) << c.name;
    EXPECT_EQ(r.stdout_data, "") << c.name;
  }
}

// The launch shares the launcher's memory until the exec: the launcher's
// handlers, blocked signals and dumpable setting must come out of it as
// they went in, and the command must start with default dispositions
// (ignored signals stay ignored, except the three the launcher resets) and
// nothing blocked.
void count_signal(int) {}

TEST(Launcher, LaunchLeavesTheLauncherAsItWasAndResetsTheCommandsSignals) {
  struct sigaction caught {};
  caught.sa_handler = count_signal;
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  struct sigaction saved_usr1 {}, saved_hup {}, saved_pipe {};
  ASSERT_EQ(::sigaction(SIGUSR1, &caught, &saved_usr1), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignored, &saved_hup), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignored, &saved_pipe), 0);
  sigset_t blocked, saved_mask;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask), 0);
  const int saved_dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);

  for (const int dumpable : {1, 0}) {
    SCOPED_TRACE(dumpable);
    ASSERT_EQ(::prctl(PR_SET_DUMPABLE, dumpable, 0, 0, 0), 0);
    const auto r = run_ok(SandboxConfig{}, {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
    // What the launcher ignores (SIGHUP among it, and whatever the test
    // runner ignores), less the three reset signals.
    std::uint64_t ignored_mask = 0;
    for (int sig = 1; sig < 64; ++sig) {
      struct sigaction now {};
      if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) ignored_mask |= 1ULL << (sig - 1);
    }
    for (int sig : {SIGPIPE, SIGXFSZ, SIGCHLD}) ignored_mask &= ~(1ULL << (sig - 1));
    ASSERT_NE(ignored_mask & 1, 0u);
    char expected_ignored[17];
    std::snprintf(expected_ignored, sizeof expected_ignored, "%016llx", static_cast<unsigned long long>(ignored_mask));
    EXPECT_EQ(r.stdout_data, std::string("SigBlk:\t0000000000000000\nSigIgn:\t") + expected_ignored + "\n")
        << r.stderr_data;
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), dumpable);
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, count_signal);
    sigset_t mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_EQ(::sigismember(&mask, SIGUSR2), 1);
    EXPECT_EQ(::sigismember(&mask, SIGUSR1), 0);
  }

  ::prctl(PR_SET_DUMPABLE, saved_dumpable, 0, 0, 0);
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ::sigaction(SIGUSR1, &saved_usr1, nullptr);
  ::sigaction(SIGHUP, &saved_hup, nullptr);
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);
}

TEST(Launcher, DeathBySignalIsMirroredByTheIntermediateProcess) {
  // prctl(PR_SET_NAME) is refused with SIGSYS: 128 + 31 through process 1's parent.
  const auto r = run_ok(SandboxConfig{}, {testing::probe_path(), "prctl_set_name"});
  EXPECT_EQ(r.exit_code, 159);
}

TEST(Launcher, EnvironmentIsExactlyTheFixedSet) {
  const auto r = run_ok(SandboxConfig{}, {"env"});
  EXPECT_EQ(r.stdout_data,
            "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nHOME=/tmp\nTERM=dumb\nUSER=sandbox\nLOGNAME=sandbox\n"
            "SHELL=/bin/sh\nPWD=/tmp\nLANG=C\nTMPDIR=/tmp\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Launcher, AddressSpaceLimit) {
  SandboxConfig config;
  EXPECT_EQ(run_ok(config, {"/bin/sh", "-c", "ulimit -v"}).stdout_data, "524288\n");
  config.memory_limit_mb.reset();
  EXPECT_EQ(run_ok(config, {"/bin/sh", "-c", "ulimit -v"}).stdout_data, "unlimited\n");
  config.memory_limit_mb = 1;
  // The program itself fails (it cannot even be loaded), not the launcher.
  const auto r = run_ok(config, {"/usr/bin/python3", "-c", "print(1)"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.stdout_data, "");
}

TEST(Launcher, MissingReadOnlyTreeIsSkipped) {
  SandboxConfig config;
  config.fs_readonly.push_back("/no/such/tree");
  EXPECT_EQ(run_ok(config, {"echo", "still runs"}).stdout_data, "still runs\n");
}

TEST(Launcher, ConfiguredTimeoutEndsTheChild) {
  SandboxConfig config;
  config.timeout_secs = 1;
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = run_ok(config, {"/bin/sh", "-c", "echo early; exec sleep 5"});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -9);
  EXPECT_EQ(r.stdout_data, "");
  EXPECT_EQ(r.stderr_data, "");
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(Launcher, ZeroTimeoutEndsTheChildAtOnce) {
  SandboxConfig config;
  config.timeout_secs = 0;
  const auto r = run_ok(config, {"sleep", "5"});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -9);
}

TEST(Launcher, PerCommandTimeoutHasSubSecondPrecision) {
  LinuxSandbox sb(SandboxConfig{});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = sb.execute_with_timeout({"sleep", "5"}, core::Duration::from_millis(300));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, -9);
  EXPECT_GE(took, std::chrono::milliseconds(280));
  EXPECT_LT(took, std::chrono::milliseconds(2000));

  // A per-command limit replaces the configured one in both directions.
  SandboxConfig short_config;
  short_config.timeout_secs = 0;
  LinuxSandbox sb2(short_config);
  auto ok = sb2.execute_with_timeout({"echo", "fine"}, core::Duration::from_secs(10));
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->timed_out);
  EXPECT_EQ(ok->stdout_data, "fine\n");
}

TEST(Launcher, FloodsOnBothStreamsAreCutAtTheLimit) {
  // Both streams print past the limit; each keeps the limit and the marker,
  // and the command still runs to its end.
  constexpr std::size_t kKept = core::kMaxCommandOutputBytes + core::kOutputTruncatedMarker.size();
  SandboxConfig config;
  config.allow_fork = true;
  for (bool with_timeout : {true, false}) {
    SCOPED_TRACE(with_timeout);
    config.timeout_secs = with_timeout ? std::optional<std::uint64_t>(120) : std::nullopt;
    const auto r = run_ok(config, {"/bin/sh", "-c",
                                   "head -c 20971520 /dev/zero >&2 & head -c 104857600 /dev/zero; wait"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(r.timed_out);
    ASSERT_EQ(r.stdout_data.size(), kKept);
    ASSERT_EQ(r.stderr_data.size(), kKept);
    for (const std::string* data : {&r.stdout_data, &r.stderr_data}) {
      EXPECT_EQ(data->find_first_not_of('\0'), core::kMaxCommandOutputBytes);
      EXPECT_TRUE(data->ends_with(core::kOutputTruncatedMarker));
    }
  }
}

TEST(Launcher, OrderOfLargeOutputIsKept) {
  // seq writes distinct lines; any reordering or loss shows up here.
  const auto r = run_ok(SandboxConfig{}, {"seq", "1", "200000"});
  ASSERT_EQ(r.exit_code, 0);
  std::string expected;
  for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(r.stdout_data, expected);
}

TEST(Launcher, RootLauncherRunsTheCommandAsNobody) {
  if (!launcher_has_root_ids()) GTEST_SKIP() << "only a root launcher drops its ids";
  TempDir dir;
  SandboxConfig config;
  config.allow_fork = true;
  const auto r = run_ok(config,
                        {"/bin/sh", "-c",
                         "grep -E '^(Uid|Gid|Groups|CapEff|CapPrm):' /proc/self/status; echo x > " + (dir / "made")});
  // The kernel ends the Groups line with a blank; no group is listed.
  EXPECT_EQ(r.stdout_data,
            "Uid:\t65534\t65534\t65534\t65534\nGid:\t65534\t65534\t65534\t65534\nGroups:\t \n"
            "CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n");
  // Host view of the file the command created.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

TEST(Launcher, CommandInheritsOnlyTheStandardStreams) {
  // A descriptor the host holds without close-on-exec, like one inherited
  // from the shell that started the host program.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int file = ::open("/etc/hostname", O_RDONLY);
  ASSERT_GE(file, 0);
  const auto r = run_ok(SandboxConfig{}, {"ls", "/proc/self/fd"});
  ::close(p[0]);
  ::close(p[1]);
  ::close(file);
  // 3 is the directory ls itself reads.
  EXPECT_EQ(r.stdout_data, "0\n1\n2\n3\n") << r.stderr_data;
}

TEST(Launcher, CommandHasAProcOfItsOwn) {
  // /proc is a procfs of the command's PID namespace: its own entries work,
  // the host's processes are absent.
  SandboxConfig config;
  config.allow_fork = true;
  const auto r = run_ok(config, {"/bin/sh", "-c",
                                 "grep '^Pid:' /proc/self/status; grep -q '^processor' /proc/cpuinfo && "
                                 "echo cpuinfo; grep -o '^MemTotal:' /proc/meminfo; ls /proc/self/fd | tr '\\n' ' '; "
                                 "echo; cat /proc/1/comm; ls /proc | grep -c '^[0-9]'"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
  std::istringstream lines(r.stdout_data);
  std::string pid_line, cpuinfo, meminfo, fds, comm, count;
  std::getline(lines, pid_line);
  std::getline(lines, cpuinfo);
  std::getline(lines, meminfo);
  std::getline(lines, fds);
  std::getline(lines, comm);
  std::getline(lines, count);
  // grep is a child of the shell, which is process 1.
  EXPECT_EQ(pid_line.rfind("Pid:\t", 0), 0u) << pid_line;
  EXPECT_LT(std::stoi(pid_line.substr(5)), 10) << pid_line;
  EXPECT_EQ(cpuinfo, "cpuinfo") << r.stdout_data << r.stderr_data;
  EXPECT_EQ(meminfo, "MemTotal:");
  EXPECT_EQ(fds.rfind("0 1 2 ", 0), 0u) << fds;
  EXPECT_EQ(comm, "sh");
  // The shell, ls and grep at most; the host has many more.
  EXPECT_LE(std::stoi(count), 3) << r.stdout_data;
}

TEST(Launcher, UserNamespaceSeesTheSameIds) {
  SandboxConfig config;
  config.allow_fork = true;
  const auto r = run_ok(config, {"/bin/sh", "-c", "cat /proc/self/uid_map /proc/self/gid_map; id -u; id -g"});
  if (launcher_has_root_ids()) {
    EXPECT_EQ(r.stdout_data, "     65534      65534          1\n     65534      65534          1\n65534\n65534\n");
  } else {
    EXPECT_EQ(r.stdout_data.substr(r.stdout_data.size() - 12), "65534\n65534\n");
  }
}

// The namespaces of one running command, held open so that their identities
// (inode numbers) cannot be handed to another namespace while compared.
struct HeldNamespaces {
  std::map<std::string, core::UniqueFd> fds;
  bool empty() const { return fds.empty(); }
  // 0 when the namespace is not held.
  ino_t inode(const std::string& kind) const {
    const auto it = fds.find(kind);
    struct stat st {};
    return it != fds.end() && ::fstat(it->second.get(), &st) == 0 ? st.st_ino : 0;
  }
};
const char* const kNamespaceKinds[] = {"net", "user", "pid", "mnt", "ipc"};

HeldNamespaces hold_namespaces(const std::string& root) {
  HeldNamespaces held;
  for (const char* kind : kNamespaceKinds) {
    held.fds.emplace(kind, core::UniqueFd(::open((root + "/ns/" + kind).c_str(), O_RDONLY | O_CLOEXEC)));
  }
  return held;
}

// Runs a long command in `sb`, takes hold of its namespaces from the host
// and ends it.
HeldNamespaces namespaces_of_a_command(LinuxSandbox& sb) {
  static int serial = 0;
  const std::string marker = "quorrel-ns-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  core::Result<core::SandboxResult> ran = std::unexpected(core::SandboxError::execution_failed("not run"));
  std::thread runner([&] { ran = sb.execute({"python3", "-c", "import time; time.sleep(30)", marker}); });
  HeldNamespaces held;
  for (int i = 0; i < 3000; ++i) {
    const auto pids = testing::processes_with_marker(marker);
    // The launcher's own thread shows no marker; the command does once it
    // has executed python3.
    if (!pids.empty() && testing::read_host_file("/proc/" + std::to_string(pids[0]) + "/comm") == "python3\n") {
      held = hold_namespaces("/proc/" + std::to_string(pids[0]));
      ::kill(pids[0], SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runner.join();
  if (held.empty()) {
    ADD_FAILURE() << "the command never showed up: "
                  << (ran ? "exit " + std::to_string(ran->exit_code.value_or(-1)) + ", stderr " + ran->stderr_data
                          : ran.error().to_string());
  }
  return held;
}

// The commands of one sandbox share its network namespace (a root
// launcher) and nothing else; two sandboxes share none.
TEST(Launcher, CommandsOfOneSandboxShareOnlyTheNetworkNamespace) {
  LinuxSandbox sb(SandboxConfig{});
  LinuxSandbox other(SandboxConfig{});
  const HeldNamespaces first = namespaces_of_a_command(sb);
  const HeldNamespaces second = namespaces_of_a_command(sb);
  const HeldNamespaces elsewhere = namespaces_of_a_command(other);
  const HeldNamespaces host = hold_namespaces("/proc/self");
  for (const char* kind : kNamespaceKinds) {
    SCOPED_TRACE(kind);
    ASSERT_NE(first.inode(kind), 0u);
    ASSERT_NE(second.inode(kind), 0u);
    ASSERT_NE(elsewhere.inode(kind), 0u);
    EXPECT_NE(first.inode(kind), host.inode(kind));
    EXPECT_NE(first.inode(kind), elsewhere.inode(kind));
    EXPECT_NE(second.inode(kind), elsewhere.inode(kind));
    const bool shared = std::string_view(kind) == "net" && launcher_has_root_ids() && kSharedLaunchBuilt;
    EXPECT_EQ(first.inode(kind) == second.inode(kind), shared);
  }
}

// Moving a file between two directories needs REFER; truncating needs
// TRUNCATE. Both are granted beneath the read-write trees only.
TEST(Landlock, RenameAcrossDirectoriesUnderTmpSucceeds) {
  if (testing::landlock_abi() < 2) GTEST_SKIP() << "Landlock ABI < 2";
  TempDir dir;
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  ::chmod((dir / "a").c_str(), 0777);
  ::chmod((dir / "b").c_str(), 0777);
  testing::write_host_file(dir / "a/f", "moved", 0666);
  const auto r = run_ok(SandboxConfig{}, {"mv", dir / "a/f", dir / "b/f"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_EQ(testing::read_host_file(dir / "b/f"), "moved");
  EXPECT_FALSE(fs::exists(dir / "a/f"));
}

TEST(Landlock, TruncateOnlyBeneathReadWriteTrees) {
  if (testing::landlock_abi() < 3) GTEST_SKIP() << "Landlock ABI < 3";
  TempDir ro_dir("/var/tmp");
  TempDir rw_dir;
  // World-writable, so that only Landlock can refuse the truncation.
  testing::write_host_file(ro_dir / "keep", "intact", 0666);
  testing::write_host_file(rw_dir / "scratch", "gone", 0666);
  SandboxConfig config;
  config.fs_readonly.push_back(ro_dir.path());
  const auto ro = run_ok(config, {testing::probe_path(), "truncate", ro_dir / "keep"});
  EXPECT_EQ(ro.stdout_data, "errno 13\n");  // EACCES
  EXPECT_EQ(testing::read_host_file(ro_dir / "keep"), "intact");
  const auto rw = run_ok(config, {testing::probe_path(), "truncate", rw_dir / "scratch"});
  EXPECT_EQ(rw.stdout_data, "ok\n");
  EXPECT_EQ(testing::read_host_file(rw_dir / "scratch"), "");
}

bool cgroup_cpu_usable() {
  const auto mount = find_cgroup2_mount(testing::read_host_file("/proc/self/mountinfo"));
  if (!mount) return false;
  const std::string controllers = testing::read_host_file(*mount / "cgroup.controllers");
  return controllers.find("cpu ") != std::string::npos || controllers.find("cpu\n") != std::string::npos;
}

TEST(Cgroup, WithoutUsableCpuControllerFailsAndLeavesNoProcess) {
  if (cgroup_cpu_usable()) GTEST_SKIP() << "this host has a usable cgroup v2 cpu controller";
  TempDir dir;
  SandboxConfig config;
  config.cpu_quota_us = 50000;
  LinuxSandbox sb(config);
  auto r = sb.execute({"/bin/sh", "-c", "touch " + (dir / "ran")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::SandboxError::Kind::Io);
  EXPECT_TRUE(r.error().to_string().starts_with("I/O error: ")) << r.error().to_string();
  EXPECT_FALSE(sb.last_cgroup().has_value());
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // the child was reaped
  EXPECT_EQ(errno, ECHILD);
  ::usleep(100000);
  EXPECT_FALSE(fs::exists(dir / "ran"));  // the command never ran
}

TEST(Cgroup, QuotaIsWrittenAndTheDirectoryRemoved) {
  if (!cgroup_cpu_usable()) GTEST_SKIP() << "no usable cgroup v2 cpu controller on this host";
  const auto mount = *find_cgroup2_mount(testing::read_host_file("/proc/self/mountinfo"));
  SandboxConfig config;
  config.cpu_quota_us = 50000;
  config.fs_readonly.push_back(mount);
  LinuxSandbox sb(config);
  // The command reads its own cgroup's limit.
  auto r = sb.execute({"/bin/sh", "-c",
                       "read -r line < /proc/self/cgroup; cat \"" + mount.string() + "${line#0::}/cpu.max\"; "
                       "echo \"${line#0::}\""});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->exit_code, 0) << r->stderr_data;
  EXPECT_TRUE(r->stdout_data.starts_with("50000 100000\n")) << r->stdout_data;
  const auto nl = r->stdout_data.find('\n');
  const std::string rel = r->stdout_data.substr(nl + 1, r->stdout_data.size() - nl - 2);
  EXPECT_TRUE(rel.starts_with("/quorrel/sandbox-")) << rel;
  EXPECT_FALSE(fs::exists(mount.string() + rel));
  EXPECT_FALSE(sb.last_cgroup().has_value());
}

}  // namespace
}  // namespace quorrel::os
