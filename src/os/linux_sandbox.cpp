#include "os/linux_sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/unique_fd.h"
#include "os/cgroup.h"
#include "os/child_main.h"
#include "os/child_plan.h"
#include "os/namespaces.h"
#include "os/output_collector.h"
#include "os/pid1_waiter.h"
#include "os/seccomp_program.h"
#include "os/shared_launch.h"

namespace quorrel::os {

namespace {

using core::Result;
using core::SandboxError;
using core::SandboxResult;
using Clock = std::chrono::steady_clock;

// A descriptor numbered 0 to 2 would be overwritten when the child sets up
// its standard streams; such a descriptor is moved above 2.
bool lift_above_stdio(core::UniqueFd& fd) {
  if (fd.get() > 2) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

// Both ends of a pipe created with O_CLOEXEC.
struct PipePair {
  core::UniqueFd read;
  core::UniqueFd write;
};

Result<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(SandboxError::pipe_error("pipe2(O_CLOEXEC) 失败: errno=" + std::to_string(errno)));
  }
  PipePair p{core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
  if (!lift_above_stdio(p.read) || !lift_above_stdio(p.write)) {
    return std::unexpected(SandboxError::pipe_error("pipe2(O_CLOEXEC) 失败: errno=" + std::to_string(errno)));
  }
  return p;
}

core::SeccompProfile effective_profile(core::SeccompProfile profile, bool allow_fork) {
  return core::seccomp_profile_for(core::seccomp_profile_allows_network(profile),
                                   allow_fork || core::seccomp_profile_allows_fork(profile));
}

// The child the launcher waits for (the command of the shared launch, the
// intermediate process of the forking one) until it has been reaped; on an
// early return it is killed with its whole process group and reaped, so no
// process is left.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() {
    if (pid_ > 0) {
      kill_group();
      reap();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void kill_group() const {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case the group was never formed
  }
  // Blocking wait; errno rendering on failure.
  Result<int> reap() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    const int err = errno;
    pid_ = -1;
    if (r < 0) return std::unexpected(SandboxError::syscall_errno(err));
    return status;
  }
 private:
  pid_t pid_;
};

std::optional<std::int32_t> exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return std::nullopt;
}

// On the forking launch with the full namespace set, the intermediate
// process reports the command's death by signal N as exit status 128 + N;
// the shared launch waits for the command itself and reports it the same
// way, except for the launcher's own kill at the deadline.
std::optional<std::int32_t> command_exit_code(int status, bool mirror_signals) {
  if (mirror_signals && WIFSIGNALED(status)) {
    if (auto code = mirrored_exit_status(status)) return *code;
  }
  return exit_code_of(status);
}

// Completes the launcher side of the handshake: the id mapping when the
// child unshared a user namespace and must not keep root's ids.
std::expected<void, core::IoError> answer_handshake(pid_t pid, int from_child, int to_child, bool drop_ids) {
  char got = 0;
  ssize_t n;
  do {
    n = ::read(from_child, &got, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return {};  // the child ended before its namespaces: nothing to do
  if (got == kHandshakeFullSet && drop_ids) {
    if (auto r = write_sandbox_id_mapping(pid); !r) return r;
  }
  const char go = kHandshakeProceed;
  do {
    n = ::write(to_child, &go, 1);
  } while (n < 0 && errno == EINTR);
  return {};
}

std::optional<Clock::time_point> deadline_after(core::Duration limit) {
  const auto now = Clock::now();
  const auto span = limit.to_chrono();
  if (span > Clock::time_point::max() - now) return std::nullopt;  // not representable: no deadline
  return now + std::chrono::duration_cast<Clock::duration>(span);
}

}  // namespace

LinuxSandbox::LinuxSandbox(core::SandboxConfig config) : config_(std::move(config)) {}

LinuxSandbox::~LinuxSandbox() { cleanup_last_cgroup(); }

LinuxSandbox::LinuxSandbox(LinuxSandbox&&) noexcept = default;
LinuxSandbox& LinuxSandbox::operator=(LinuxSandbox&&) noexcept = default;

Result<SandboxResult> LinuxSandbox::execute(const std::vector<std::string>& command) {
  return execute_with_timeout(command, std::nullopt);
}

void LinuxSandbox::destroy() {
  cleanup_last_cgroup();
  network_namespace_.reset();
  launch_stacks_.reset();
}

void LinuxSandbox::cleanup_last_cgroup() {
  if (auto dir = std::exchange(last_cgroup_, std::nullopt)) ::rmdir(dir->c_str());
}

Result<SandboxResult> LinuxSandbox::execute_with_timeout(const std::vector<std::string>& command,
                                                         std::optional<core::Duration> timeout) {
  if (command.empty()) return std::unexpected(SandboxError::execution_failed("command must not be empty"));
  cleanup_last_cgroup();
  const auto start = Clock::now();

  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  core::SandboxConfig child_config = config_;
  child_config.seccomp_profile = effective_profile(config_.seccomp_profile, config_.allow_fork);
  std::string builder_error;
  const auto* program = cached_seccomp_program(child_config.seccomp_profile, &builder_error);
  if (!program) return std::unexpected(SandboxError::seccomp_failed(builder_error));

  const bool drop_ids = launcher_has_root_ids();
  // A CPU quota needs the command placed in its cgroup before it starts,
  // which the forking launch's handshake provides.
  const bool sync = drop_ids || config_.cpu_quota_us.has_value();
  const ChildPlan plan(command, child_config, *program, drop_ids, sync);
  ChildFds fds{
      .stdout_write = out_pipe->write.get(),
      .stderr_write = err_pipe->write.get(),
      .stdout_read = out_pipe->read.get(),
      .stderr_read = err_pipe->read.get(),
  };

  std::optional<SharedLaunchOutcome> shared;
  if (kSharedLaunchBuilt && !config_.cpu_quota_us && shared_launch_usable_) {
    if (!network_namespace_tried_) {
      network_namespace_tried_ = true;
      if (drop_ids) {
        if (auto made = create_network_namespace()) network_namespace_ = std::move(*made);
      }
    }
    if (!launch_stacks_) {
      auto stacks = std::make_unique<LaunchStacks>();
      if (!stacks->valid()) return std::unexpected(SandboxError::syscall_errno(errno));
      launch_stacks_ = std::move(stacks);
    }
    auto launched = launch_sharing_memory(*launch_stacks_, plan, fds, network_namespace_.get());
    if (!launched) return std::unexpected(launched.error());
    if (launched->command || launched->intermediate_status) {
      shared = *launched;
    } else {
      shared_launch_usable_ = false;  // this host refuses it; the forking launch serves from now on
    }
  }

  pid_t pid = -1;
  PipePair to_parent, to_child;
  if (shared) {
    pid = shared->command.value_or(-1);
  } else {
    if (sync) {
      auto a = make_pipe();
      if (!a) return std::unexpected(a.error());
      auto b = make_pipe();
      if (!b) return std::unexpected(b.error());
      to_parent = std::move(*a);
      to_child = std::move(*b);
      fds.handshake_to_parent = to_parent.write.get();
      fds.handshake_from_parent = to_child.read.get();
    }
    pid = ::fork();
    if (pid < 0) return std::unexpected(SandboxError::syscall_errno(errno));
    if (pid == 0) child_main(plan, fds);
  }

  ChildProcess child(pid);
  out_pipe->write.reset();
  err_pipe->write.reset();
  to_parent.write.reset();
  to_child.read.reset();
  OutputCollector output(std::move(out_pipe->read), std::move(err_pipe->read));

  if (shared && shared->intermediate_status) {
    // The launch failed before the command existed; its error line is in
    // the pipe, and nothing else holds the pipes open.
    output.run(-1, std::nullopt);
    SandboxResult result;
    result.stdout_data = output.take_stdout();
    result.stderr_data = output.take_stderr();
    result.elapsed = core::Duration::from_chrono(Clock::now() - start);
    result.exit_code = exit_code_of(*shared->intermediate_status);
    return result;
  }

  bool created_cgroup = false;
  if (!shared) {
    // The child makes itself a group leader first thing; doing it here too
    // means a kill of the group cannot miss it in between. (The command of
    // the shared launch did so before its exec.)
    ::setpgid(pid, pid);
    if (config_.cpu_quota_us) {
      // The child waits in the handshake, before it forks the process that
      // runs the command, so the command starts inside the cgroup.
      auto dir = create_cpu_cgroup(pid, *config_.cpu_quota_us, config_.cpu_period_us);
      if (!dir) return std::unexpected(dir.error());  // `child` kills and reaps
      last_cgroup_ = std::move(*dir);
      created_cgroup = true;
    }
    if (sync) {
      if (auto r = answer_handshake(pid, to_parent.read.get(), to_child.write.get(), drop_ids); !r) {
        return std::unexpected(SandboxError::io(r.error()));
      }
      to_parent.read.reset();
      to_child.write.reset();
    }
  }

  std::optional<core::Duration> limit = timeout;
  if (!limit && config_.timeout_secs) limit = core::Duration::from_secs(*config_.timeout_secs);

  int status = 0;
  bool timed_out = false;
  if (!limit) {
    output.run(-1, std::nullopt);
    auto reaped = child.reap();
    if (!reaped) return std::unexpected(reaped.error());
    status = *reaped;
  } else {
    // The process descriptor becomes readable when the child ends, so one
    // poll watches it together with the output pipes.
    core::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!exited.valid()) return std::unexpected(SandboxError::syscall_errno(errno));  // `child` kills and reaps
    const auto deadline = deadline_after(*limit);
    const auto stop = output.run(exited.get(), deadline);
    if (stop == OutputCollector::Stop::Deadline) child.kill_group();
    auto reaped = child.reap();
    if (!reaped) return std::unexpected(reaped.error());
    status = *reaped;
    if (stop == OutputCollector::Stop::Deadline) {
      timed_out = true;
      output.close_pipes();
    } else if (output.run(-1, deadline) == OutputCollector::Stop::Deadline) {
      // Whatever is still in the pipes belongs to the result; processes of
      // the command that outlive it and keep the pipes open are ended at
      // the deadline.
      ::kill(-pid, SIGKILL);
      output.run(-1, std::nullopt);
    }
  }

  SandboxResult result;
  if (!timed_out) {
    result.stdout_data = output.take_stdout();
    result.stderr_data = output.take_stderr();
  }
  result.elapsed = core::Duration::from_chrono(Clock::now() - start);
  if (created_cgroup) cleanup_last_cgroup();
  result.exit_code = command_exit_code(status, shared.has_value() && !timed_out);
  result.timed_out = timed_out;
  return result;
}

}  // namespace quorrel::os
