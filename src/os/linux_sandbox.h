#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/sandbox.h"
#include "core/unique_fd.h"

namespace quorrel::os {

class LaunchStacks;

// The OS-level back end: each execution runs in a fresh child that confines
// itself before it executes the command (see shared_launch.h, and
// child_main.h for the forking launch that remains for CPU quotas and hosts
// where only root may create user namespaces).
class LinuxSandbox final : public core::Sandbox {
 public:
  explicit LinuxSandbox(core::SandboxConfig config);
  ~LinuxSandbox() override;

  LinuxSandbox(const LinuxSandbox&) = delete;
  LinuxSandbox& operator=(const LinuxSandbox&) = delete;
  LinuxSandbox(LinuxSandbox&&) noexcept;
  LinuxSandbox& operator=(LinuxSandbox&&) noexcept;

  // Bounded by the configured timeout_secs.
  core::Result<core::SandboxResult> execute(const std::vector<std::string>& command) override;
  // Bounded by `timeout` when given (sub-second precision), otherwise by the
  // configured timeout_secs.
  core::Result<core::SandboxResult> execute_with_timeout(const std::vector<std::string>& command,
                                                         std::optional<core::Duration> timeout);
  void destroy() override;
  // Removes the cgroup directory of the last execution, if one is recorded.
  void cleanup_last_cgroup();

  const core::SandboxConfig& config() const { return config_; }
  const std::optional<std::filesystem::path>& last_cgroup() const { return last_cgroup_; }

 private:
  core::SandboxConfig config_;
  std::optional<std::filesystem::path> last_cgroup_;
  // Cleared once the host refused the namespaces to the launch that shares
  // the launcher's memory (see shared_launch.h).
  bool shared_launch_usable_ = true;
  // The network namespace all commands of this sandbox join (root launcher,
  // shared launch), made at the first execution; absent when it could not
  // be made, and then every command gets one of its own.
  core::UniqueFd network_namespace_;
  std::unique_ptr<LaunchStacks> launch_stacks_;
  bool network_namespace_tried_ = false;
};

}  // namespace quorrel::os
