/*
 * Prepares in the parent the pointer arrays the confined child execs with: argv_ and envp_ point
 * into the copied args_ strings and the fixed kEnvironment table. For an env command,
 * take_over_env_command first merges the assignments into that environment. fprog_ points at the
 * caller's filter vector, which must therefore outlive the plan.
 */
#include "os/child_plan.h"

#include <iterator>
#include <string_view>
#include <unordered_map>

namespace quorrel::os {

namespace {

// The sandboxed process's whole environment, in the order it is set.
char* const kEnvironment[] = {
    const_cast<char*>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"),
    const_cast<char*>("HOME=/tmp"),
    const_cast<char*>("TERM=dumb"),
    const_cast<char*>("USER=sandbox"),
    const_cast<char*>("LOGNAME=sandbox"),
    const_cast<char*>("SHELL=/bin/sh"),
    const_cast<char*>("PWD=/tmp"),
    const_cast<char*>("LANG=C"),
    const_cast<char*>("TMPDIR=/tmp"),
    nullptr,
};

}  // namespace

ChildPlan::ChildPlan(const std::vector<std::string>& command, const core::SandboxConfig& config,
                     const std::vector<sock_filter>& program, bool drop_root_ids, bool sync_with_parent)
    : args_(command),
      memory_limit_mb_(config.memory_limit_mb),
      allow_fork_(config.allow_fork),
      landlock_(config.fs_readonly, config.fs_readwrite),
      fprog_{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())},
      drop_root_ids_(drop_root_ids),
      sync_with_parent_(sync_with_parent) {
  bool has_nul = false;
  for (const auto& a : args_) has_nul = has_nul || a.find('\0') != std::string::npos;
  // take_over_env_command returns false before touching argv_ or envp_, so this fallback starts
  // from empty vectors; a command with a NUL anywhere is never taken over.
  if (has_nul || !take_over_env_command()) {
    argv_.reserve(args_.size() + 1);
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    envp_.assign(std::begin(kEnvironment), std::end(kEnvironment));
  }
  if (!args_.empty()) {
    // A NUL in the program name takes precedence over one in a later argument; either one later
    // ends the child with status 127 before exec.
    if (args_[0].find('\0') != std::string::npos) {
      nul_message_ = "command contains embedded NUL: " + args_[0];
    } else {
      for (const auto& a : args_) {
        if (a.find('\0') != std::string::npos) {
          nul_message_ = "argument contains embedded NUL: " + a;
          break;
        }
      }
    }
    exec_failed_message_ = "execvp failed: " + args_[0];
  }
  constexpr std::string_view kPathEntry = "PATH=";
  // search_path_ points into the chosen entry, so an env assignment such as PATH=/opt/bin also
  // changes where the program is searched.
  for (char* entry : envp_) {
    if (entry != nullptr && std::string_view(entry).starts_with(kPathEntry)) {
      search_path_ = entry + kPathEntry.size();
      break;
    }
  }
  // The layout is "/bin/sh", an empty slot 1, then argv_[1] onward including argv_'s terminating
  // null: {"ls","-l",null} gives {"/bin/sh",null,"-l",null}. An argv_ holding only its null
  // contributes nothing, so one null is added.
  script_argv_.reserve(argv_.size() + 2);
  script_argv_.push_back(const_cast<char*>("/bin/sh"));
  script_argv_.push_back(nullptr);
  for (std::size_t i = 1; i < argv_.size(); ++i) script_argv_.push_back(argv_[i]);
  if (argv_.size() <= 1) script_argv_.push_back(nullptr);
}

bool ChildPlan::take_over_env_command() {
  if (args_.empty() || args_[0] != kEnvProgram) return false;
  // env's own options come before the first assignment; a word without "="
  // (or one that starts with it) ends the assignments.
  std::size_t first_word = 1;
  // For "/usr/bin/env A=1 B=2 ls -l" the loop stops at "ls" with first_word 3.
  while (first_word < args_.size()) {
    const std::size_t eq = args_[first_word].find('=');
    if (eq == std::string::npos || eq == 0) break;
    ++first_word;
  }
  if (first_word == 1 || first_word == args_.size()) return false;  // no assignment, or env prints the environment
  if (args_[first_word].starts_with('-')) return false;  // env would not take it as the program

  // Maps each name to its slot in envp_. The keys view the static table and args_, which stay in
  // place.
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(std::size(kEnvironment) + first_word);
  const auto name_of = [](const char* entry) {
    const std::string_view text(entry);
    return text.substr(0, text.find('='));
  };
  for (char* entry : kEnvironment) {
    if (entry == nullptr) break;
    position.emplace(name_of(entry), envp_.size());
    envp_.push_back(entry);
  }
  for (std::size_t i = 1; i < first_word; ++i) {
    char* entry = args_[i].data();
    // emplace keeps an existing key, so a repeated name overwrites its slot. With HOME=/x A=1 A=2,
    // HOME replaces slot 1, A=1 is appended at slot 9 and A=2 overwrites it.
    const auto [it, added] = position.emplace(name_of(entry), envp_.size());
    if (added) {
      envp_.push_back(entry);
    } else {
      envp_[it->second] = entry;
    }
  }
  envp_.push_back(nullptr);
  argv_.reserve(args_.size() - first_word + 1);
  for (std::size_t i = first_word; i < args_.size(); ++i) argv_.push_back(args_[i].data());
  argv_.push_back(nullptr);
  runs_for_env_ = true;
  return true;
}

}  // namespace quorrel::os
