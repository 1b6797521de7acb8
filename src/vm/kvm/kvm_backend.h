#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/duration.h"
#include "core/fed_receiver.h"
#include "core/sandbox.h"
#include "vm/http_proxy/http_proxy.h"
#include "vm/kvm/asset_cache.h"
#include "vm/kvm/devices/serial/serial_device.h"
#include "vm/kvm/devices/serial/serial_protocol.h"
#include "vm/kvm/guest_command.h"
#include "vm/kvm/guest_memory.h"
#include "vm/kvm/kernel_loader.h"
#include "vm/kvm/serial_output_ring.h"
#include "vm/kvm/unique_fd.h"
#include "vm/kvm/vcpu_watchdog.h"
#include "vm/vm/microvm_config.h"
#include "vm/vm/microvm_error.h"

struct kvm_run;

namespace quorrel::vm {

struct BackendTail;
struct CapturedState;

enum class BackendState : std::uint8_t { Ready, Running, Destroyed };

// Why a KVM_RUN ended, as far as the operation loops care.
enum class KvmExitReason : std::uint8_t { Io, Hlt, Shutdown, InternalError };
std::string_view exit_reason_name(KvmExitReason r);

// One step of the vCPU loop: an exit the caller must look at (Io: nothing
// of interest) or a parsed serial frame.
using VcpuStepOutcome = std::variant<KvmExitReason, SerialProtocolResult>;

using GuestEventSender = core::Sender<GuestStreamEvent>;
using GuestEventReceiver = core::Receiver<GuestStreamEvent>;
// The events of a streaming command, fed by a forwarding thread that is
// joined when the stream goes away.
using GuestEventStream = core::FedReceiver<GuestEventReceiver>;

// What an operation makes of one vCPU step: drive on, or it is over.
enum class StepControl : std::uint8_t { Continue, Stop };
// Sees every step outcome of an operation except guest HTTP requests.
using StepHandler = std::function<std::expected<StepControl, MicrovmError>(VcpuStepOutcome&)>;
// Decides how an operation ends when its watchdog interrupted a step; gets
// that step's error.
using WatchdogHandler = std::function<std::expected<void, MicrovmError>(const MicrovmError&)>;

inline constexpr std::size_t kIoHistoryCapacity = 16;
inline constexpr std::size_t kStreamChannelCapacity = 32;
inline constexpr std::uint64_t kDefaultWaitSecs = 30;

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
};

class KvmBackend;

// The span of one guest operation (boot, probe, command, stream, file
// transfer): the back end is Running while the scope lives. Only an
// operation that completed returns it to Ready; any other end retires it
// (Destroyed, guest not ready), since the guest may still be busy with what
// it was asked and its next answer would land in the next operation. A
// failed boot is the one exception: it leaves the back end Ready so that the
// next operation boots again, unless it was interrupted.
class OperationScope {
 public:
  enum class OnFailure : std::uint8_t { Retire, KeepReady };

  explicit OperationScope(KvmBackend& backend, OnFailure on_failure = OnFailure::Retire);
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;
  ~OperationScope();

  // Ends the operation with `result`: a value completes it, an error fails it.
  template <class T>
  std::expected<T, MicrovmError> finish(std::expected<T, MicrovmError> result) {
    if (result) {
      completed_ = true;
    } else {
      interrupted_ = result.error() == MicrovmError::interrupted();
    }
    return result;
  }

 private:
  KvmBackend& backend_;
  OnFailure on_failure_;
  bool completed_ = false;
  bool interrupted_ = false;
};

// One vCPU: its descriptor and its mapped kvm_run area.
class Vcpu {
 public:
  Vcpu(UniqueFd fd, kvm_run* run, std::size_t run_size) : fd_(std::move(fd)), run_(run), run_size_(run_size) {}
  Vcpu(Vcpu&& o) noexcept;
  Vcpu& operator=(Vcpu&&) = delete;
  ~Vcpu();

  int fd() const { return fd_.get(); }
  kvm_run* run() const { return run_; }

 private:
  UniqueFd fd_;
  kvm_run* run_ = nullptr;
  std::size_t run_size_ = 0;
};

// One microVM: a KVM virtual machine with its RAM, vCPUs and UART, driven
// by the calling thread during each operation.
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
  friend class OperationScope;

  // --- lifecycle (kvm_backend.cpp)
  // Marks the backend Destroyed and releases descriptors, mappings and assets.
  void destroy();
  // Forgets console output, the last command and the I/O diagnostics.
  void clear_pool_artifacts();

  // --- loading and boot (kernel_loading.cpp, boot.cpp)
  std::expected<void, MicrovmError> load_kernel();
  std::expected<void, MicrovmError> load_initrd();
  std::expected<void, MicrovmError> write_boot_params();
  std::expected<void, MicrovmError> write_guest_bytes(std::uint64_t address, std::string_view bytes);
  std::expected<void, MicrovmError> zero_guest_range(std::uint64_t address, std::uint64_t length);
  std::expected<void, MicrovmError> apply_boot_cpuid_to_vcpus();
  std::expected<KvmExitReason, MicrovmError> boot();
  // The boot watchdog: the default command timeout when above 30 s, else 30 s.
  static std::uint64_t boot_timeout_secs(std::optional<std::uint64_t> default_timeout);

  // --- vCPU loop (run_loop.cpp)
  std::expected<VcpuStepOutcome, MicrovmError> run_vcpu_step(FrameBuffer& frame_buffer, ResponseCollector* collector,
                                                             const VcpuRunWatchdog* watchdog);
  std::expected<VcpuRunWatchdog, MicrovmError> start_watchdog(core::Duration timeout);
  // Records one exit as "WHAT WHERE=0xADDRESS size=LEN" in last_io and the I/O history.
  void push_io_detail(const char* what, const char* where, std::uint64_t address, std::size_t len);
  // The one loop every operation drives the vCPU with (drive_loop.cpp):
  // starts a watchdog with `timeout`, runs steps with a fresh frame buffer
  // and `collector`, serves guest HTTP requests itself and hands every other
  // outcome to `on_step` until it says Stop or fails. A step error ends the
  // loop with that error unless the watchdog fired; then `on_watchdog`
  // decides. A KVM_RUN interrupted by a signal is no error: the installed
  // interruption check decides whether the loop ends with
  // MicrovmError::interrupted() or drives on.
  std::expected<void, MicrovmError> drive_until(core::Duration timeout, ResponseCollector* collector,
                                                const StepHandler& on_step, const WatchdogHandler& on_watchdog);

  // --- guest commands (guest_commands.cpp, guest_streaming.cpp)
  std::expected<void, MicrovmError> ensure_guest_ready();
  std::expected<core::Duration, MicrovmError> ping_with_timeout(core::Duration timeout);
  std::expected<GuestCommandResult, MicrovmError> run_command_with_options(const std::vector<std::string>& argv,
                                                                           const GuestCommandOptions& options);
  std::expected<GuestCommandResult, MicrovmError> run_command_over_serial(const std::vector<std::string>& argv,
                                                                          const std::map<std::string, std::string>& env,
                                                                          std::optional<std::uint64_t> timeout_secs,
                                                                          const std::optional<std::string>& cwd);
  std::expected<GuestCommandResult, MicrovmError> run_until_command_result(std::optional<std::uint64_t> timeout_secs);
  std::expected<GuestEventStream, MicrovmError> run_command_streaming_with_options(
      const std::vector<std::string>& argv, const GuestCommandOptions& options);
  static std::expected<std::optional<std::uint64_t>, MicrovmError> effective_command_timeout_secs(
      std::optional<std::uint64_t> default_secs, std::optional<core::Duration> per_command);

  // --- whole-file transfer with the FS frames (guest_files.cpp)
  std::expected<std::string, MicrovmError> read_file(std::string_view path);
  // Data above 10 MiB is refused before anything is sent.
  std::expected<void, MicrovmError> write_file(std::string_view path, std::string_view data);
  // Queues `frame` and drives the vCPU until the guest's FSRESULT.
  std::expected<FsResult, MicrovmError> run_fs_operation_over_serial(std::string frame);

  // --- HTTP requests through the host proxy (guest_http.cpp)
  // Serves one guest HTTP:REQUEST frame: the reply frames are queued on the
  // UART; a proxy failure is an ERROR frame, not an error of the operation.
  std::expected<void, MicrovmError> run_http_proxy_request(std::uint32_t id,
                                                           http_proxy::ProxyResult<http_proxy::HttpRequest> request);
  // The host caller's request; the guest takes no part.
  std::expected<http_proxy::HttpProxyResponse, MicrovmError> http_request(http_proxy::HttpRequest request);
  // Test seam: the resolver and trust settings the exchanges use.
  void set_http_exchange_for_testing(http_proxy::Resolver resolver, http_proxy::ExchangeSettings settings);

  // --- state and diagnostics
  BackendState state() const { return state_; }
  bool booted() const { return booted_; }
  bool guest_ready() const { return guest_ready_; }
  const core::SandboxConfig& sandbox_config() const { return sandbox_config_; }
  const MicrovmConfig& microvm_config() const { return microvm_config_; }
  int kvm_fd() const { return kvm_fd_.get(); }
  int vm_fd() const { return vm_fd_.get(); }
  std::size_t vcpu_count() const { return vcpus_.size(); }
  const Vcpu& vcpu(std::size_t i) const { return vcpus_.at(i); }
  GuestMemory& memory() { return memory_; }
  const SharedBytes& kernel_bytes() const { return kernel_; }
  const SharedBytes& initrd_bytes() const { return initrd_; }
  std::uint64_t kernel_entry() const { return kernel_entry_; }
  std::uint64_t kernel_end() const { return kernel_end_; }
  std::uint64_t initrd_addr() const { return initrd_addr_; }
  SerialDevice& serial() { return serial_; }
  const std::string& console_output() const { return console_output_; }
  const std::string& last_command() const { return last_command_; }
  std::optional<KvmExitReason> last_exit() const { return last_exit_; }
  const std::optional<std::string>& last_io() const { return last_io_; }
  const std::deque<std::string>& io_history() const { return io_history_; }
  // KVM_RUN calls so far: each one is an exit to this process.
  std::uint64_t vcpu_run_count() const { return vcpu_runs_; }
  // Whether guest writes to the UART data register reach us through KVM's
  // ring rather than one exit each.
  bool serial_output_coalesced() const { return serial_ring_.has_value(); }

  // Restore support: the snapshot layer sets these from saved state.
  void set_booted(bool b) { booted_ = b; }
  void set_guest_ready(bool r) { guest_ready_ = r; }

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
  // Guest bytes transmitted but not yet read as frames: what the next
  // operation parses first. A capture keeps them (after draining KVM's ring).
  const std::string& pending_guest_output() const { return pending_serial_output_; }
  void restore_pending_guest_output(std::string bytes) { pending_serial_output_ = std::move(bytes); }

 private:
  KvmBackend() = default;

  std::expected<void, MicrovmError> register_guest_memory();
  std::expected<void, MicrovmError> prepare_vcpu(std::size_t index);
  std::expected<VcpuStepOutcome, MicrovmError> handle_exit(kvm_run& run, ResponseCollector* collector);
  // Applies guest writes to UART registers; transmitted bytes wait in
  // pending_serial_output_ for the parser.
  void accept_serial_write(std::uint16_t port, std::span<const std::uint8_t> bytes);
  // Takes the writes queued in KVM's ring, as accept_serial_write.
  void drain_serial_ring();
  // Parses pending transmitted bytes until a result or an error, which it
  // returns, keeping the bytes after it; nothing once all are parsed.
  SerialWriteOutcome parse_pending_serial_output(FrameBuffer& frame_buffer, ResponseCollector* collector);
  void mark_timed_out();
  // The watchdog deadline of a command limited to `timeout_secs` (30 s when
  // absent): that limit plus the grace for the agent's own answer.
  core::Duration command_wait(std::optional<std::uint64_t> timeout_secs) const;

  core::SandboxConfig sandbox_config_;
  MicrovmConfig microvm_config_;
  bool in_kernel_irqchip_ = true;
  core::Duration watchdog_grace_ = kWatchdogGrace;
  std::optional<std::pair<http_proxy::Resolver, http_proxy::ExchangeSettings>> http_exchange_override_;

  UniqueFd kvm_fd_;
  UniqueFd vm_fd_;
  std::size_t run_mmap_size_ = 0;
  std::vector<Vcpu> vcpus_;
  GuestMemory memory_;

  SharedBytes kernel_;
  SharedBytes initrd_;

  std::uint64_t kernel_entry_ = 0;
  std::uint64_t kernel_end_ = 0;
  std::uint64_t boot_params_addr_ = kZeroPageAddress;
  std::uint64_t cmdline_addr_ = kCommandLineAddress;
  std::uint64_t initrd_addr_ = 0;

  SerialDevice serial_;
  std::optional<SerialOutputRing> serial_ring_;
  // Transmitted guest bytes not yet parsed: those of one exit that follow a
  // result, handed to the next step (of this or the next operation).
  std::string pending_serial_output_;
  // The outcome of an exit that had to wait behind a parsed result.
  std::optional<std::expected<VcpuStepOutcome, MicrovmError>> deferred_step_;
  std::uint64_t vcpu_runs_ = 0;
  // The last KVM_RUN was ended by a signal other than its watchdog's expiry.
  bool signal_interrupted_ = false;
  std::string console_output_;
  std::string last_command_;

  std::optional<KvmExitReason> last_exit_;
  std::optional<std::string> last_io_;
  std::deque<std::string> io_history_;

  bool booted_ = false;
  bool guest_ready_ = false;
  BackendState state_ = BackendState::Ready;
};

// Sends a finished command's output and end as stream events.
void emit_command_result_as_stream(GuestEventSender& sender, const GuestCommandResult& result);

}  // namespace quorrel::vm
