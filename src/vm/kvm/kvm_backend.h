#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/sandbox.h"
#include "vm/http_proxy/http_proxy.h"
#include "vm/kvm/backend_status.h"
#include "vm/kvm/guest_channel.h"
#include "vm/kvm/guest_command.h"
#include "vm/kvm/guest_http.h"
#include "vm/kvm/guest_streaming.h"
#include "vm/kvm/kvm_vm.h"
#include "vm/kvm/operation_scope.h"
#include "vm/kvm/vcpu_runner.h"
#include "vm/kvm/vcpu_watchdog.h"
#include "vm/vm/microvm_config.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

struct BackendTail;
struct CapturedState;

// Where construction finds KVM, which interrupt controller it creates and
// whether guest writes to the UART data register are queued in KVM's ring
// (SerialOutputRing) where KVM offers it. Production code uses the
// defaults; tests point `device` at a missing file, turn the in-kernel
// irqchip off to see HLT exits (with the in-kernel irqchip KVM keeps a
// halted vCPU inside KVM_RUN), and turn the ring off to see one exit per
// transmitted byte.
struct KvmBuildOptions {
  std::filesystem::path device = "/dev/kvm";
  bool in_kernel_irqchip = true;
  bool coalesce_serial_output = true;
  // How long past a command's limit the host waits for the agent's answer.
  core::Duration watchdog_grace = kWatchdogGrace;
  // Where guest memory comes from: fresh memory unless a golden image is
  // being made or cloned.
  GuestMemorySource memory{};
};

// One microVM, driven by the calling thread during each operation. It owns
// three parts: the KVM resources (kvm_vm()), the vCPU runner (runner()) and
// the serial channel to the guest agent (channel()), plus the status that
// the operations move between Ready, Running and Destroyed. Every operation
// runs in an OperationScope and drives the vCPU with runner().drive_until.
class KvmBackend {
 public:
  // --- construction (kvm_backend.cpp)
  static std::expected<std::unique_ptr<KvmBackend>, MicrovmError> create_vm(const core::SandboxConfig& sandbox_config,
                                                                            const MicrovmConfig& microvm_config);
  static std::expected<std::unique_ptr<KvmBackend>, MicrovmError> create_vm_with_mode(
      const core::SandboxConfig& sandbox_config, const MicrovmConfig& microvm_config, bool restore_mode);
  static std::expected<std::unique_ptr<KvmBackend>, MicrovmError> create_vm_with_options(
      const core::SandboxConfig& sandbox_config, const MicrovmConfig& microvm_config, bool restore_mode,
      const KvmBuildOptions& options);

  KvmBackend(const KvmBackend&) = delete;
  KvmBackend& operator=(const KvmBackend&) = delete;
  ~KvmBackend();

  // --- lifecycle (kvm_backend.cpp, guest_boot.cpp)
  // Marks the backend Destroyed and releases descriptors, mappings and assets.
  void destroy();
  // Forgets console output, the last command and the I/O diagnostics.
  void clear_pool_artifacts();
  // Prepares the vCPUs (once) and runs the guest until the agent prints
  // "READY" (Io), halts or shuts down; a failure other than an interruption
  // leaves the backend Ready.
  std::expected<KvmExitReason, MicrovmError> boot();
  // Boots unless the guest is ready already; an end other than "READY" is an error.
  // A restored or forked VM then first gives its agent fresh entropy
  // (BackendStatus::fresh_entropy_due, guest_entropy.h); an agent that
  // answers FAILED fails the operation and leaves the VM Ready.
  std::expected<void, MicrovmError> ensure_guest_ready();
  // The boot watchdog: the default command timeout when above 30 s, else 30 s.
  static std::uint64_t boot_timeout_secs(std::optional<std::uint64_t> default_timeout);

  // --- guest operations, each one OperationScope (guest_commands.cpp,
  // guest_streaming.cpp, guest_files.cpp, guest_http.cpp)
  std::expected<core::Duration, MicrovmError> ping_with_timeout(core::Duration timeout);
  std::expected<GuestCommandResult, MicrovmError> run_command_with_options(const std::vector<std::string>& argv,
                                                                           const GuestCommandOptions& options);
  std::expected<GuestEventStream, MicrovmError> run_command_streaming_with_options(
      const std::vector<std::string>& argv, const GuestCommandOptions& options);
  std::expected<std::string, MicrovmError> read_file(std::string_view path);
  // Data above 10 MiB is refused before anything is sent.
  std::expected<void, MicrovmError> write_file(std::string_view path, std::string_view data);
  // The host caller's request through the proxy; the guest takes no part.
  std::expected<http_proxy::HttpProxyResponse, MicrovmError> http_request(http_proxy::HttpRequest request);
  // Test seam: the resolver and trust settings the exchanges use.
  void set_http_exchange_for_testing(http_proxy::Resolver resolver, http_proxy::ExchangeSettings settings);

  // --- snapshots (snapshot_state.cpp, state/backend_tail.cpp, snapshot/restore.cpp)
  // Copies the guest memory and encodes the runtime state blob. Pending
  // port I/O of the vCPU that runs is completed first (without running any
  // guest instruction), so that the saved registers are consistent.
  std::expected<CapturedState, MicrovmError> snapshot_state();
  // The runtime state blob alone (pending I/O completed first, as above).
  std::expected<std::string, MicrovmError> snapshot_runtime_state();
  // The guest memory image from address 0 (memory_mb MiB), borrowed: valid
  // until the vCPU runs again or the backend goes away.
  std::expected<std::string_view, MicrovmError> memory_image() const;
  // Captures into a new snapshot directory with the backend's own
  // configurations; the VM keeps running unchanged.
  std::expected<core::SandboxSnapshot, MicrovmError> snapshot_to_file();
  // The host-side state saved after the KVM state, and its restoration.
  BackendTail runtime_tail() const;
  void restore_runtime_tail(BackendTail tail);

  // --- state and parts
  BackendState state() const { return status_.state; }
  bool booted() const { return status_.booted; }
  bool guest_ready() const { return status_.guest_ready; }
  BackendStatus& status() { return status_; }
  const core::SandboxConfig& sandbox_config() const { return sandbox_config_; }
  const MicrovmConfig& microvm_config() const { return microvm_config_; }
  KvmVm& kvm_vm() { return vm_; }
  const KvmVm& kvm_vm() const { return vm_; }
  VcpuRunner& runner() { return runner_; }
  const VcpuRunner& runner() const { return runner_; }
  GuestChannel& channel() { return channel_; }
  const GuestChannel& channel() const { return channel_; }

 private:
  KvmBackend(const core::SandboxConfig& sandbox_config, const MicrovmConfig& microvm_config,
             core::Duration watchdog_grace);

  core::SandboxConfig sandbox_config_;
  MicrovmConfig microvm_config_;
  HttpExchangeOverride http_exchange_override_;

  // Declared in this order so that the runner goes first, then the channel
  // (whose KVM ring lies in a vCPU's kvm_run area), then the VM.
  KvmVm vm_;
  GuestChannel channel_;
  BackendStatus status_;
  VcpuRunner runner_;
};

}  // namespace quorrel::vm
