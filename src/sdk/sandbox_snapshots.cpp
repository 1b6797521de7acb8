// Capture, fork and restore of microVM sandboxes.
#include "sdk/microvm_error_mapping.h"
#include "sdk/sandbox.h"
#include "vm/snapshot/microvm_snapshot.h"
#include "vm/snapshot/restore.h"

namespace quorrel::sdk {

namespace {

// An own microVM may be captured or forked only while Ready and holding its
// KVM back end.
std::expected<vm::KvmBackend*, vm::MicrovmError> capturable(vm::MicrovmSandbox& own, vm::LifecycleError not_ready) {
  // The state is checked before the back end; the lifecycle error comes from the caller (snapshot
  // or fork not ready).
  if (own.state() != vm::MicrovmSandbox::State::Ready) return std::unexpected(vm::MicrovmError::lifecycle(not_ready));
  if (own.backend() == nullptr) return std::unexpected(vm::MicrovmError::unsupported());
  return own.backend();
}

// Both configurations are read from the handle before it is moved into the MicrovmSandbox, which
// takes ownership of it.
SdkResult<vm::MicrovmSandbox> restored(std::expected<vm::BackendHandle, vm::MicrovmError> backend) {
  if (!backend) return std::unexpected(map_microvm_error(std::move(backend.error())));
  // The restored VM runs under the snapshot's own configurations.
  core::SandboxConfig sandbox_config = (*backend)->sandbox_config();
  vm::MicrovmConfig microvm_config = (*backend)->microvm_config();
  return vm::MicrovmSandbox(std::move(sandbox_config), std::move(microvm_config), std::move(*backend));
}

}  // namespace

// Errors from either path are gathered as MicrovmError and mapped once. An own microVM must pass
// capturable; a lease goes through its leased back end with no state check here.
SdkResult<core::SandboxSnapshot> Sandbox::capture_snapshot() {
  if (auto r = ensure_backend_for_snapshot(); !r) return std::unexpected(r.error());
  if (!inner_ || is_os_backend(*inner_)) return std::unexpected(backend_missing_error());
  auto snapshot = [&]() -> std::expected<core::SandboxSnapshot, vm::MicrovmError> {
    if (auto* own = std::get_if<vm::MicrovmSandbox>(&*inner_)) {
      auto backend = capturable(*own, vm::LifecycleError::snapshot_not_ready());
      if (!backend) return std::unexpected(std::move(backend.error()));
      return vm::capture_to_files(**backend, own->sandbox_config(), own->microvm_config());
    }
    auto backend = std::get<vm::PooledVm>(*inner_).leased();
    if (!backend) return std::unexpected(std::move(backend.error()));
    return (*backend)->snapshot_to_file();
  }();
  if (!snapshot) return std::unexpected(map_microvm_error(std::move(snapshot.error())));
  return std::move(*snapshot);
}

// Only an own microVM can be forked; a lease gets BackendUnavailable("fork"). The child shares
// this sandbox's configuration but has no warm pool.
SdkResult<Sandbox> Sandbox::fork() {
  if (auto r = ensure_backend_for_snapshot(); !r) return std::unexpected(r.error());
  if (!inner_ || is_os_backend(*inner_)) return std::unexpected(backend_missing_error());
  auto* own = std::get_if<vm::MicrovmSandbox>(&*inner_);
  if (own == nullptr) return std::unexpected(SdkError::backend_unavailable("fork"));
  auto source = capturable(*own, vm::LifecycleError::fork_not_ready());
  if (!source) return std::unexpected(map_microvm_error(std::move(source.error())));
  auto child = restored(vm::fork_backend(**source, own->sandbox_config(), own->microvm_config()));
  if (!child) return std::unexpected(child.error());
  return with_backend(config_, SandboxInner(std::move(*child)), IsolationLevel::MicroVm);
}

// The new sandbox gets a default configuration with microVM isolation, while the VM itself keeps
// the snapshot's configurations.
SdkResult<Sandbox> Sandbox::from_snapshot(const core::SandboxSnapshot& snapshot) {
  auto own = restored(vm::restore_from_snapshot(snapshot));
  if (!own) return std::unexpected(own.error());
  return with_backend(Config::builder().isolation(IsolationLevel::MicroVm).build(), SandboxInner(std::move(*own)),
                      IsolationLevel::MicroVm);
}

// A pure conversion: no back end is created or needed.
SdkResult<std::string> Sandbox::snapshot_to_bytes(const core::SandboxSnapshot& snapshot) {
  auto bytes = vm::MicrovmSnapshot::to_bytes(snapshot);
  if (!bytes) return std::unexpected(map_microvm_error(std::move(bytes.error())));
  return std::move(*bytes);
}

}  // namespace quorrel::sdk
