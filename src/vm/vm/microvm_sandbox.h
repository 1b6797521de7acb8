#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/sandbox.h"
#include "vm/kvm/backend_handle.h"
#include "vm/kvm/guest_command.h"
#include "vm/vm/microvm_config.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// A sandbox that owns its microVM: the two configurations it was made from,
// the KVM back end, and a state that lets one operation run at a time.
// Every operation checks the state (not Ready: the not-Ready error naming
// the operation), then the back end (absent: Unsupported, and the sandbox is
// Destroyed), runs while Running, and ends Ready, or Destroyed when the back
// end has destroyed itself (a watchdog timeout).
class MicrovmSandbox final : public core::Sandbox {
 public:
  enum class State : std::uint8_t { Ready, Running, Destroyed };

  MicrovmSandbox(core::SandboxConfig sandbox_config, MicrovmConfig microvm_config, BackendHandle backend);
  MicrovmSandbox(MicrovmSandbox&&) noexcept = default;
  MicrovmSandbox& operator=(MicrovmSandbox&&) noexcept = default;
  ~MicrovmSandbox() override = default;

  // Validates the configuration and creates the VM (booted lazily by its
  // first operation).
  static std::expected<MicrovmSandbox, MicrovmError> create(core::SandboxConfig sandbox_config,
                                                            MicrovmConfig microvm_config);

  // "microVM not ready for {operation}", expected "Ready", actual
  // "not Ready for {operation}".
  static MicrovmError not_ready_error(std::string_view operation);

  // The core interface: the command with empty options; errors converted
  // to SandboxError. `elapsed` is left zero (the SDK measures it).
  core::Result<core::SandboxResult> execute(const std::vector<std::string>& command) override;
  void destroy() override;

  std::expected<GuestCommandResult, MicrovmError> execute_with_options(const std::vector<std::string>& command,
                                                                       const GuestCommandOptions& options);

  // Runs `op(KvmBackend&)` under the state rules above. `op` returns a
  // std::expected<T, MicrovmError>.
  template <class Op>
  auto run_guarded(std::string_view operation, Op&& op) -> std::invoke_result_t<Op, KvmBackend&> {
    using R = std::invoke_result_t<Op, KvmBackend&>;
    if (state_ != State::Ready) return R(std::unexpect, not_ready_error(operation));
    if (!backend_) {
      state_ = State::Destroyed;
      return R(std::unexpect, MicrovmError::unsupported());
    }
    state_ = State::Running;
    R result = std::forward<Op>(op)(*backend_.get());
    state_ = backend_->state() == BackendState::Destroyed ? State::Destroyed : State::Ready;
    return result;
  }

  State state() const { return state_; }
  // The KVM back end, or nullptr when none is held.
  KvmBackend* backend() const { return backend_.get(); }
  bool has_backend() const { return static_cast<bool>(backend_); }
  const core::SandboxConfig& sandbox_config() const { return sandbox_config_; }
  const MicrovmConfig& microvm_config() const { return microvm_config_; }

 private:
  core::SandboxConfig sandbox_config_;
  MicrovmConfig microvm_config_;
  BackendHandle backend_;
  State state_ = State::Ready;
};

}  // namespace quorrel::vm
