/*
 * Starts processes that share the caller's memory: a short-lived one that creates the sandbox's
 * network namespace, and an intermediate one that starts the command. Both clones use CLONE_VFORK,
 * so the caller resumes only after the child has exited or executed a program. Only then does it
 * read what the child wrote into a record on the caller's stack.
 */
#include "os/shared_launch.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "core/signal_mask.h"

namespace quorrel::os {

namespace {

// Filled in by the child through the shared memory; fd -1 with err 0 are the untouched defaults.
struct NamespaceRequest {
  int fd = -1;
  int err = 0;
};

// Runs in the cloned child; its exit status carries nothing, and the caller reads only the
// request.
int make_network_namespace(void* arg) {
  auto& request = *static_cast<NamespaceRequest*>(arg);
  if (::unshare(CLONE_NEWNET) != 0) {
    request.err = errno;
  } else {
    // The descriptor table is the caller's: the descriptor stays there.
    request.fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (request.fd < 0) request.err = errno;
  }
  ::_exit(0);
}

}  // namespace

// One 256 KiB mapping whose halves each have their lowest page made inaccessible, so a stack
// growing down from kHalf or from the top faults instead of running into the other.
LaunchStacks::LaunchStacks()
    : base_(::mmap(nullptr, 2 * kHalf, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {
  if (base_ == MAP_FAILED) return;
  if (::mprotect(bytes(), kGuard, PROT_NONE) != 0 || ::mprotect(bytes() + kHalf, kGuard, PROT_NONE) != 0) {
    ::munmap(base_, 2 * kHalf);
    base_ = MAP_FAILED;
  }
}

LaunchStacks::~LaunchStacks() {
  if (base_ != MAP_FAILED) ::munmap(base_, 2 * kHalf);
}

core::Result<core::UniqueFd> create_network_namespace() {
  LaunchStacks stacks;
  if (!stacks.valid()) return std::unexpected(core::SandboxError::syscall_errno(errno));
  NamespaceRequest request;
  pid_t pid;
  int clone_errno = 0;
  {
    core::AllSignalsBlocked blocked;
    // CLONE_FILES puts the opened descriptor in the caller's table; CLONE_VFORK holds the caller
    // until the child's _exit, so the request is complete afterwards.
    pid = ::clone(make_network_namespace, stacks.intermediate_top(), CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD,
                  &request);
    clone_errno = errno;
  }
  if (pid < 0) return std::unexpected(core::SandboxError::syscall_errno(clone_errno));
  core::UniqueFd fd(request.fd);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (!fd.valid()) return std::unexpected(core::SandboxError::syscall_errno(request.err));
  // For example, a descriptor that came out as 1 is duplicated to the lowest free number from 3
  // upward.
  if (fd.get() <= 2) {
    // The children replace 0 to 2 with their standard streams first thing.
    core::UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved.valid()) return std::unexpected(core::SandboxError::syscall_errno(errno));
    fd = std::move(moved);
  }
  return fd;
}

core::Result<SharedLaunchOutcome> launch_sharing_memory(const LaunchStacks& stacks, const ChildPlan& plan,
                                                        const ChildFds& fds, int network_namespace) {
  SharedLaunch launch{
      .plan = &plan,
      .fds = fds,
      .command_stack_top = stacks.command_top(),
      .network_namespace = network_namespace,
  };

  // Read before the clone so that the value the child's identity drop may change in the shared
  // memory can be put back.
  const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  pid_t intermediate;
  int clone_errno = 0;
  {
    core::AllSignalsBlocked blocked;
    // Returns once the intermediate process has ended: by then the command
    // process has executed its program or ended too.
    intermediate = ::clone(shared_launch_intermediate, stacks.intermediate_top(), CLONE_VM | CLONE_VFORK | SIGCHLD,
                           &launch);
    clone_errno = errno;
  }
  // Only the values 0 and 1 are restored; an error (-1) or any other value leaves the setting
  // alone.
  if ((dumpable == 0 || dumpable == 1) && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != dumpable) {
    ::prctl(PR_SET_DUMPABLE, dumpable, 0, 0, 0);
  }
  if (intermediate < 0) return std::unexpected(core::SandboxError::syscall_errno(clone_errno));

  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(intermediate, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(core::SandboxError::syscall_errno(errno));

  // The intermediate wrote command_pid or unavailable_errno into launch; with neither set it
  // failed on its own, and its status is kept.
  SharedLaunchOutcome outcome;
  if (launch.command_pid > 0) {
    outcome.command = launch.command_pid;
  } else if (launch.unavailable_errno == 0) {
    outcome.intermediate_status = status;
  }
  return outcome;
}

}  // namespace quorrel::os
