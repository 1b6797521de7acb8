// Construction and destruction of a KvmBackend.
#include "vm/kvm/kvm_backend.h"

namespace quorrel::vm {

// The runner is bound to vm_, channel_ and status_, which are declared before runner_ and so exist
// by the time it is built; the HTTP callback captures this and uses the backend's channel and
// allowed domains.
KvmBackend::KvmBackend(const core::SandboxConfig& sandbox_config, const MicrovmConfig& microvm_config,
                       core::Duration watchdog_grace)
    : sandbox_config_(sandbox_config),
      microvm_config_(microvm_config),
      runner_(vm_, channel_, status_, watchdog_grace,
              [this](std::uint32_t id, http_proxy::ProxyResult<http_proxy::HttpRequest> request) {
                return serve_guest_http_request(channel_, sandbox_config_.allowed_http_domains,
                                                http_exchange_override_, id, std::move(request));
              }) {}

std::expected<std::unique_ptr<KvmBackend>, MicrovmError> KvmBackend::create_vm(const core::SandboxConfig& sandbox_config,
                                                                               const MicrovmConfig& microvm_config) {
  return create_vm_with_mode(sandbox_config, microvm_config, false);
}

std::expected<std::unique_ptr<KvmBackend>, MicrovmError> KvmBackend::create_vm_with_mode(
    const core::SandboxConfig& sandbox_config, const MicrovmConfig& microvm_config, bool restore_mode) {
  return create_vm_with_options(sandbox_config, microvm_config, restore_mode, KvmBuildOptions{});
}

std::expected<std::unique_ptr<KvmBackend>, MicrovmError> KvmBackend::create_vm_with_options(
    const core::SandboxConfig& sandbox_config, const MicrovmConfig& microvm_config, bool restore_mode,
    const KvmBuildOptions& options) {
  if (auto ok = microvm_config.validate(); !ok) return std::unexpected(ok.error());

  auto created = KvmVm::create(options.device, options.in_kernel_irqchip, microvm_config, restore_mode, options.memory);
  if (!created) return std::unexpected(created.error());
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<KvmBackend> backend(new KvmBackend(sandbox_config, microvm_config, options.watchdog_grace));
  KvmVm& vm = backend->vm_;
  // Move-assigned into the member the runner already refers to, so that reference stays valid.
  vm = std::move(*created);
  // The ring lives in vCPU 0's kvm_run area, so a VM without vCPUs gets none.
  if (options.coalesce_serial_output && vm.vcpu_count() > 0) {
    backend->channel_.enable_output_ring(vm.kvm_fd(), vm.vm_fd(), vm.vcpu(0).run(), vm.run_mapping_size());
  }
  // In restore mode KvmVm::create fetched no kernel or initrd, so the loading steps are skipped.
  if (restore_mode) return backend;

  // Order matters: the initrd address follows the kernel end, and the zero page needs both.
  if (auto ok = vm.load_kernel(); !ok) return std::unexpected(ok.error());
  if (auto ok = vm.load_initrd(); !ok) return std::unexpected(ok.error());
  if (auto ok = vm.write_boot_params(microvm_config.memory_mb); !ok) return std::unexpected(ok.error());
  return backend;
}

KvmBackend::~KvmBackend() {
  // The ring lies in the first vCPU's kvm_run area; the VM goes last.
  channel_.disable_output_ring();
}

void KvmBackend::destroy() {
  status_.booted = false;
  status_.guest_ready = false;
  status_.state = BackendState::Destroyed;
  // Disabled before vm_.release() unmaps the kvm_run areas.
  channel_.disable_output_ring();  // it lies in the first vCPU's kvm_run area
  channel_.clear_pending_output();
  runner_.drop_deferred_step();
  vm_.release();
}

// Drops output and diagnostics but leaves the VM and its status untouched, unlike destroy().
void KvmBackend::clear_pool_artifacts() {
  channel_.forget_transcript();
  runner_.forget_diagnostics();
}

}  // namespace quorrel::vm
