#include "os/child_main.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/seccomp.h>

#include <cerrno>

#include "core/io_error.h"
#include "os/error_line.h"
#include "os/namespaces.h"
#include "os/pid1_waiter.h"
#include "os/program_search.h"

namespace quorrel::os {

namespace {

void close_if_open(int fd) {
  if (fd >= 0) ::close(fd);
}

// The host process may ignore or block signals (Python ignores SIGPIPE);
// the command starts with default dispositions for those and an empty
// signal mask, and the intermediate waiter must see its child's end.
void reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGXFSZ, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void fail_with_errno(int status, std::string_view text, int err) {
  ErrorLine line;
  line.append(text).append_errno(err);
  fail_child(status, line.view());
}

void set_address_space_limit(std::uint64_t mb) {
  // M MiB, saturating instead of wrapping for absurd values.
  const rlim_t bytes = mb > (RLIM_INFINITY >> 20) ? RLIM_INFINITY : static_cast<rlim_t>(mb) << 20;
  const rlimit lim{bytes, bytes};
  if (::setrlimit(RLIMIT_AS, &lim) != 0) {
    const int err = errno;
    ErrorLine line;
    line.append("memory limit setting failed: setrlimit(RLIMIT_AS, ")
        .append_decimal(mb)
        .append("MB) 失败: errno=")
        .append_decimal_signed(err);
    fail_child(124, line.view());
  }
}

// The id changes are made with the system calls themselves: the C
// library's wrappers change the ids of every thread they believe the
// process has, and a child sharing the launcher's memory would see the
// launcher's threads there.
void drop_supplementary_groups() {
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) {
    fail_with_errno(121, "dropping supplementary groups failed (fatal): ", errno);
  }
}

void become_sandbox_user() {
  if (::syscall(SYS_setresgid, kSandboxGid, kSandboxGid, kSandboxGid) != 0) {
    fail_with_errno(121, "setting gid 65534 failed (fatal): ", errno);
  }
  if (::syscall(SYS_setresuid, kSandboxUid, kSandboxUid, kSandboxUid) != 0) {
    fail_with_errno(121, "setting uid 65534 failed (fatal): ", errno);
  }
}

// Tells the parent which namespace set is in place and waits for its go.
void handshake_with_parent(const ChildFds& fds, bool full_set) {
  const char mine = full_set ? kHandshakeFullSet : kHandshakeFallbackSet;
  ssize_t n;
  do {
    n = ::write(fds.handshake_to_parent, &mine, 1);
  } while (n < 0 && errno == EINTR);
  char answer = 0;
  do {
    n = ::read(fds.handshake_from_parent, &answer, 1);
  } while (n < 0 && errno == EINTR);
  ::close(fds.handshake_to_parent);
  ::close(fds.handshake_from_parent);
  if (n != 1 || answer != kHandshakeProceed) fail_child(121, "namespace setup aborted by the launcher");
}

// Unshares the namespaces and, with the full set, forks once more so that
// the rest of the confinement and the command run as process 1 of the new
// PID namespace. Returns true in that process, false on the fallback path
// (no user namespace), where the command runs in this process.
bool enter_namespaces(const ChildPlan& plan, const ChildFds& fds) {
  // Supplementary groups can only be dropped while the process still holds
  // CAP_SETGID in the host namespace, and setgroups is denied in the new one.
  if (plan.drop_root_ids()) drop_supplementary_groups();

  bool full_set = true;
  if (::unshare(kFullNamespaceFlags) != 0) {
    full_set = false;
    ErrorLine notice;
    notice.append("[quorrel:error] unshare(full_flags) failed: ")
        .append_errno(errno)
        .append(", retrying without user ns\n");
    auto v = notice.view();
    [[maybe_unused]] auto ignored = ::write(2, v.data(), v.size());
    if (::unshare(kFallbackNamespaceFlags) != 0) {
      fail_with_errno(121, "unshare(ns_flags) also failed (fatal): ", errno);
    }
  }

  if (plan.sync_with_parent()) handshake_with_parent(fds, full_set);
  if (!full_set) return false;  // no internal fork: the command runs in this process
  const pid_t child = ::fork();
  if (child < 0) fail_with_errno(123, "internal fork failed: ", errno);
  if (child > 0) wait_and_mirror_exit(child);
  return true;  // process 1 of the new PID namespace continues
}

// The host's /proc shows every host process (command lines, environments
// of the same user, mount tables). Process 1 of the new PID namespace
// replaces it, inside its own mount namespace, by a procfs of that PID
// namespace, so the command sees only its own processes. Propagation is
// made private first so the mount cannot reach the host's mount table. A
// host that refuses the mount ends the command here rather than letting it
// run with the host's /proc.
void mount_private_proc() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fail_with_errno(121, "making mounts private failed (fatal): ", errno);
  }
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    fail_with_errno(121, "mounting /proc for the sandbox failed (fatal): ", errno);
  }
}

// Descriptors the host process holds without close-on-exec (inherited from
// its own parent, or made inheritable by the program) would reach the
// command past every other rule: a pipe or a file opened by the host is
// usable whatever Landlock says. Only the three standard streams remain.
void close_inherited_descriptors() {
  if (::close_range(3, ~0U, 0) == 0) return;
  rlimit lim{};
  rlim_t end = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < end) end = lim.rlim_cur;
  for (rlim_t fd = 3; fd < end; ++fd) ::close(static_cast<int>(fd));
}

void install_seccomp(const ChildPlan& plan) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    fail_child(126, "Seccomp error: Seccomp filter enforcement failed: PR_SET_NO_NEW_PRIVS failed");
  }
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, plan.seccomp_program(), 0, 0) != 0) {
    const int err = errno;
    ErrorLine line;
    line.append("Seccomp error: Seccomp filter enforcement failed: prctl(PR_SET_SECCOMP) 失败: errno=")
        .append_decimal_signed(err);
    fail_child(126, line.view());
  }
}

// What env does when it cannot execute the program it was given (the
// sandbox's environment sets LANG=C, so env quotes with apostrophes).
[[noreturn]] void exit_like_env(const char* program, int err) {
  constexpr int kEnvCannotInvoke = 126;
  constexpr int kEnvNotFound = 127;
  ErrorLine line;
  line.append(kEnvProgram).append(": '").append(program).append("': ").append(core::errno_description(err));
  line.append("\n");
  [[maybe_unused]] auto ignored = ::write(2, line.view().data(), line.view().size());
  ::_exit(err == ENOENT ? kEnvNotFound : kEnvCannotInvoke);
}

void apply_resource_limits(const ChildPlan& plan) {
  if (plan.memory_limit_mb()) set_address_space_limit(*plan.memory_limit_mb());
  if (plan.allow_fork()) {
    const rlimit nproc{256, 256};
    ::setrlimit(RLIMIT_NPROC, &nproc);  // a failure is ignored
  }
}

// The last steps, common to both launches: Landlock, the descriptors,
// seccomp, exec. The program is searched on the plan's PATH without
// `environ`, which a child sharing the launcher's memory must not set.
[[noreturn]] void confine_and_exec(const ChildPlan& plan) {
  plan.landlock().apply_in_child();
  close_inherited_descriptors();
  install_seccomp(plan);

  if (const auto& msg = plan.embedded_nul_message()) fail_child(127, *msg);
  const int err = exec_on_search_path(plan);
  if (plan.runs_for_env()) exit_like_env(plan.program_name(), err);
  fail_child(125, plan.exec_failed_message());
}

// The launcher keeps every pipe descriptor above 2, so none of these
// duplications overwrites another descriptor still needed.
void set_up_standard_streams(const ChildFds& fds) {
  close_if_open(fds.stdout_read);
  close_if_open(fds.stderr_read);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) fail_child(120, "failed to open /dev/null");
  ::dup2(null_fd, 0);
  ::close(null_fd);
  ::dup2(fds.stdout_write, 1);
  ::dup2(fds.stderr_write, 2);
  ::close(fds.stdout_write);
  ::close(fds.stderr_write);
}

}  // namespace

void child_main(const ChildPlan& plan, const ChildFds& fds) {
  [[maybe_unused]] int ignored = ::setpgid(0, 0);
  reset_signals();
  set_up_standard_streams(fds);
  apply_security_policies_and_exec(plan, fds);
}

void apply_security_policies_and_exec(const ChildPlan& plan, const ChildFds& fds) {
  apply_resource_limits(plan);
  // The mount needs the capabilities the process holds in its new user
  // namespace, and Landlock forbids mounting once applied: the mount comes
  // before the identity drop and before the Landlock rules open their trees
  // (so the "/proc" rule names the new procfs).
  if (enter_namespaces(plan, fds)) mount_private_proc();
  // With the full set the parent has mapped 65534 by now; on the fallback
  // path the process still holds root's capabilities and simply switches.
  if (plan.drop_root_ids()) become_sandbox_user();

  confine_and_exec(plan);
}

namespace {

// A process that starts with the launcher's signal handlers installed must
// not run them: they belong to the launcher and work on its memory. Every
// caught signal returns to its default action (exec would do the same),
// and the three that the host may ignore do too, as on the forking path.
// The launcher blocks every signal before the clone, so none arrives first.
void reset_caught_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;  // the C library's own or invalid
    const bool reset_always = sig == SIGPIPE || sig == SIGXFSZ || sig == SIGCHLD;
    if (current.sa_handler != SIG_DFL && (reset_always || current.sa_handler != SIG_IGN)) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
}

// Writes one of the calling process's own id-map files: a process that
// created its user namespace may map its own (host) uid and gid, the gid
// only once setgroups is denied.
int write_own_proc_file(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return err;
}

int write_own_id_maps() {
  static_assert(kSandboxUid == 65534 && kSandboxGid == 65534, "the map texts name 65534");
  constexpr std::string_view kMap = "65534 65534 1";
  if (int err = write_own_proc_file("/proc/self/setgroups", "deny")) return err;
  if (int err = write_own_proc_file("/proc/self/uid_map", kMap)) return err;
  return write_own_proc_file("/proc/self/gid_map", kMap);
}

int shared_launch_command(void* arg) {
  const auto& launch = *static_cast<const SharedLaunch*>(arg);
  [[maybe_unused]] int ignored = ::setpgid(0, 0);
  mount_private_proc();
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  confine_and_exec(*launch.plan);
}

}  // namespace

int shared_launch_intermediate(void* arg) {
  auto& launch = *static_cast<SharedLaunch*>(arg);
  const ChildPlan& plan = *launch.plan;
  reset_caught_signals();
  set_up_standard_streams(launch.fds);
  apply_resource_limits(plan);
  // Joining needs CAP_SYS_ADMIN where the namespace was made (the host's
  // user namespace), so it comes before the identity drop. A refusal
  // leaves the command a network namespace of its own.
  int flags = kFullNamespaceFlags;
  if (launch.network_namespace >= 0 && ::setns(launch.network_namespace, CLONE_NEWNET) == 0) flags &= ~CLONE_NEWNET;
  if (plan.drop_root_ids()) {
    // The ids are dropped before the user namespace is created, so that
    // the process may write its own map of 65534. Changing the effective
    // uid makes the (shared) memory non-dumpable, which would hide the
    // process's own map files from it; the launcher puts its own setting
    // back once this process has ended.
    drop_supplementary_groups();
    become_sandbox_user();
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  }
  if (::unshare(flags) != 0) {
    launch.unavailable_errno = errno;
    ::_exit(0);
  }
  if (plan.drop_root_ids()) {
    if (const int err = write_own_id_maps()) {
      launch.unavailable_errno = err;
      ::_exit(0);
    }
  }
  const pid_t pid = ::clone(shared_launch_command, launch.command_stack_top,
                            CLONE_VM | CLONE_VFORK | CLONE_PARENT, &launch);
  if (pid < 0) fail_with_errno(123, "internal fork failed: ", errno);
  launch.command_pid = pid;
  ::_exit(0);
}

}  // namespace quorrel::os
