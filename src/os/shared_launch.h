#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>

#include "core/sandbox.h"
#include "core/unique_fd.h"
#include "os/child_main.h"
#include "os/child_plan.h"

namespace quorrel::os {

// AddressSanitizer's runtime cannot follow a child that shares the
// launcher's memory on a stack of its own: it takes the child for the
// launching thread, checks it against that thread's stack and reports
// overflows that are none, killing the child. A sanitized build therefore
// launches every command by forking.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSharedLaunchBuilt = false;
#else
inline constexpr bool kSharedLaunchBuilt = true;
#endif

// Two stacks in one mapping, each above a guard page: the intermediate
// process's at the top, the command process's below it. They hold the
// children's fixed-size buffers (error lines, one PATH candidate) and the
// C library's system-call wrappers, a few KiB; 124 KiB each leaves room.
// One pair serves the launches of one sandbox one after the other.
class LaunchStacks {
 public:
  static constexpr std::size_t kHalf = 128 * 1024;
  static constexpr std::size_t kGuard = 4096;

  LaunchStacks();
  ~LaunchStacks();
  LaunchStacks(const LaunchStacks&) = delete;
  LaunchStacks& operator=(const LaunchStacks&) = delete;

  bool valid() const { return base_ != MAP_FAILED; }
  char* intermediate_top() const { return bytes() + 2 * kHalf; }
  char* command_top() const { return bytes() + kHalf; }

 private:
  char* bytes() const { return static_cast<char*>(base_); }
  void* base_;
};

// The outcome of a launch that shares the launcher's memory (see
// SharedLaunch in child_main.h).
struct SharedLaunchOutcome {
  // The command process, a child of the caller whose process group it
  // leads; absent when none was started.
  std::optional<pid_t> command;
  // Without a command: the wait status of the intermediate process, which
  // failed before it (its "[quorrel:error]" line is on the error pipe), or
  // nothing when the namespaces could not be created this way and the
  // forking launch has to run the command instead.
  std::optional<int> intermediate_status;
};

// Starts the plan's command without copying the caller's page tables. The
// caller's signal mask is kept and every signal blocked during the clone;
// the caller's dumpable setting, which the identity drop of a root
// launcher changes in the shared memory, is put back.
// `network_namespace` (-1: none) is joined instead of creating one.
core::Result<SharedLaunchOutcome> launch_sharing_memory(const LaunchStacks& stacks, const ChildPlan& plan,
                                                        const ChildFds& fds, int network_namespace);

// A new, empty network namespace (its loopback down, no other interface),
// held by the returned descriptor: the namespace of every command of one
// sandbox. Made by a short-lived process that shares the caller's memory
// and descriptor table, so the caller's own namespace is untouched. Needs
// CAP_SYS_ADMIN (a root launcher).
core::Result<core::UniqueFd> create_network_namespace();

}  // namespace quorrel::os
