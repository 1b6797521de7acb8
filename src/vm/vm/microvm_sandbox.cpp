/*
 * Creates a MicrovmSandbox and routes command execution through run_guarded, which lets one
 * operation run at a time by state. execute adapts execute_with_options to the core Sandbox
 * result, and destroy drops the back end.
 */
#include "vm/vm/microvm_sandbox.h"

#include "vm/golden/golden_starts.h"
#include "vm/kvm/kvm_backend.h"

namespace quorrel::vm {

MicrovmSandbox::MicrovmSandbox(core::SandboxConfig sandbox_config, MicrovmConfig microvm_config,
                               BackendHandle backend)
    : sandbox_config_(std::move(sandbox_config)),
      microvm_config_(std::move(microvm_config)),
      backend_(std::move(backend)) {}

std::expected<MicrovmSandbox, MicrovmError> MicrovmSandbox::create(core::SandboxConfig sandbox_config,
                                                                   MicrovmConfig microvm_config) {
  // Validation comes first: a failing check returns its invalid-config error before any back end
  // is started.
  if (auto r = microvm_config.validate(); !r) return std::unexpected(r.error());
  auto backend = start_backend(sandbox_config, microvm_config);
  if (!backend) return std::unexpected(backend.error());
  // The sandbox starts in Ready with the started back end wrapped in its handle.
  return MicrovmSandbox(std::move(sandbox_config), std::move(microvm_config), BackendHandle(std::move(*backend)));
}

MicrovmError MicrovmSandbox::not_ready_error(std::string_view operation) {
  const std::string name(operation);
  return MicrovmError::lifecycle(
      LifecycleError::invalid_state("Ready", "not Ready for " + name, "microVM not ready for " + name));
}

std::expected<GuestCommandResult, MicrovmError> MicrovmSandbox::execute_with_options(
    const std::vector<std::string>& command, const GuestCommandOptions& options) {
  // Checked before run_guarded, so an empty command leaves the state unchanged and never reaches
  // the guest.
  if (command.empty()) return std::unexpected(MicrovmError::invalid_config("command must not be empty"));
  return run_guarded("execute",
                     [&](KvmBackend& backend) { return backend.run_command_with_options(command, options); });
}

core::Result<core::SandboxResult> MicrovmSandbox::execute(const std::vector<std::string>& command) {
  auto r = execute_with_options(command, GuestCommandOptions{});
  // The MicrovmError kind is lost here; to_sandbox_error decides which SandboxError the caller
  // sees.
  if (!r) return std::unexpected(r.error().to_sandbox_error());
  core::SandboxResult out;
  out.stdout_data = std::move(r->stdout_data);
  out.stderr_data = std::move(r->stderr_data);
  out.exit_code = r->exit_code;
  out.timed_out = r->timed_out;
  return out;
}

void MicrovmSandbox::destroy() {
  // Releasing the back end and marking Destroyed makes run_guarded refuse every later operation
  // with the not-ready error.
  backend_.reset();
  state_ = State::Destroyed;
}

}  // namespace quorrel::vm
