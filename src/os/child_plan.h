#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sandbox.h"
#include "os/landlock_rules.h"

namespace quorrel::os {

// The host program that sets environment variables before it runs a
// command: `/usr/bin/env NAME=VALUE... program args...`.
inline constexpr std::string_view kEnvProgram = "/usr/bin/env";

// Everything the confined child needs, prepared in the parent before the
// fork: after a fork in a multi-threaded process (the Python interpreter)
// the child may only call async-signal-safe functions until it executes
// the command, so it allocates nothing and formats only into fixed buffers.
// The plan holds pointers into itself and therefore never moves.
class ChildPlan {
 public:
  // `config` is the child configuration: its seccomp_profile is already the
  // effective profile. `program` is that profile's built filter.
  ChildPlan(const std::vector<std::string>& command, const core::SandboxConfig& config,
            const std::vector<sock_filter>& program, bool drop_root_ids, bool sync_with_parent);
  ChildPlan(const ChildPlan&) = delete;
  ChildPlan& operator=(const ChildPlan&) = delete;

  // NULL-terminated argument vector and environment.
  //
  // A command that runs kEnvProgram with NAME=VALUE words and then a program
  // is carried out as env would carry it out, without env: the assignments
  // are applied to the fixed environment (one for a name already set
  // replaces it in place, later ones win, new names follow in order) and
  // the program is executed directly, searched on the resulting PATH. env
  // applies each assignment by scanning the whole environment, so a large
  // environment would cost time quadratic in its size; here it is linear.
  // Any other command gets the fixed environment unchanged.
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }
  const char* program_name() const { return argv_[0]; }
  // The command was taken over from kEnvProgram: a failed exec is reported
  // the way env reports it (see exit_like_env in child_main.cpp).
  bool runs_for_env() const { return runs_for_env_; }
  // The exit-127 message when the program name or an argument contains a
  // NUL byte.
  const std::optional<std::string>& embedded_nul_message() const { return nul_message_; }
  const std::string& exec_failed_message() const { return exec_failed_message_; }
  // The PATH value of envp() that the program is searched on.
  const char* search_path() const { return search_path_; }
  // The argument vector for running a program file the kernel cannot
  // execute (ENOEXEC) through /bin/sh, as execvp does: `/bin/sh FILE
  // argv[1]...`. Slot 1 is filled in by the child with the file it tried;
  // the plan belongs to the launch, so that write touches nothing else.
  char** script_argv() const { return script_argv_.data(); }

  const std::optional<std::uint64_t>& memory_limit_mb() const { return memory_limit_mb_; }
  bool allow_fork() const { return allow_fork_; }
  const LandlockRules& landlock() const { return landlock_; }
  const sock_fprog* seccomp_program() const { return &fprog_; }
  // Run the command as uid/gid 65534 without supplementary groups.
  bool drop_root_ids() const { return drop_root_ids_; }
  // Stop after the namespaces until the parent has finished the id mapping
  // and the cgroup placement.
  bool sync_with_parent() const { return sync_with_parent_; }

 private:
  // Applies the assignments of an env command; false leaves it to env.
  bool take_over_env_command();

  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  bool runs_for_env_ = false;
  std::optional<std::string> nul_message_;
  std::string exec_failed_message_;
  const char* search_path_ = "";
  mutable std::vector<char*> script_argv_;
  std::optional<std::uint64_t> memory_limit_mb_;
  bool allow_fork_;
  LandlockRules landlock_;
  sock_fprog fprog_;
  bool drop_root_ids_;
  bool sync_with_parent_;
};

}  // namespace quorrel::os
