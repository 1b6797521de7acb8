#pragma once

#include <sys/types.h>

#include "os/child_plan.h"

namespace quorrel::os {

// Descriptors the forked child receives. The read ends and the handshake
// descriptors are -1 when absent.
struct ChildFds {
  int stdout_write = -1;
  int stderr_write = -1;
  int stdout_read = -1;
  int stderr_read = -1;
  int handshake_to_parent = -1;
  int handshake_from_parent = -1;
};

// In the forked child: new process group, fixed environment, standard
// streams, then the confinement and the exec. Never returns: it ends by
// exec or by an exit with a status of 119 to 127 after one
// "[quorrel:error] " line on standard error.
[[noreturn]] void child_main(const ChildPlan& plan, const ChildFds& fds);

// Resource limits, namespaces (with the intermediate process 1 waiter), a
// procfs of the new PID namespace on /proc, the identity drop, Landlock,
// seccomp and exec, in this order.
[[noreturn]] void apply_security_policies_and_exec(const ChildPlan& plan, const ChildFds& fds);

// The launch that shares the launcher's memory (see shared_launch.h). The
// launcher starts an intermediate process with clone(CLONE_VM | CLONE_VFORK)
// and is suspended until that process ends; the intermediate process
// creates the namespaces and starts the command the same way, as the
// launcher's own child (CLONE_PARENT) and process 1 of the new PID
// namespace, and ends once the command has executed (or failed to). Neither
// copies the launcher's page tables; both run only on their own stacks and
// write nothing of the launcher's but this record and the plan's script slot.
struct SharedLaunch {
  const ChildPlan* plan = nullptr;
  ChildFds fds;
  char* command_stack_top = nullptr;
  // The sandbox's network namespace, joined instead of creating one per
  // command; -1: the command gets a network namespace of its own.
  int network_namespace = -1;
  // Written by the intermediate process before it ends.
  pid_t command_pid = -1;  // -1: no command process was started
  // Non-zero: the namespaces could not be created on this path (the errno
  // of the refused step); the launcher then uses the forking launch.
  int unavailable_errno = 0;
};

// Entry of the intermediate process; `launch` is the SharedLaunch.
int shared_launch_intermediate(void* launch);

}  // namespace quorrel::os
