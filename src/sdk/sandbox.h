#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/duration.h"
#include "os/linux_sandbox.h"
#include "sdk/config.h"
#include "sdk/error.h"
#include "sdk/execute_options.h"
#include "sdk/file_info.h"
#include "sdk/os_command.h"
#include "sdk/stream.h"
#include "vm/http_proxy/http_response.h"
#include "vm/pool/pooled_vm.h"
#include "vm/pool/vm_pool.h"
#include "vm/vm/microvm_sandbox.h"

namespace quorrel::sdk {

// The back end a sandbox currently holds: the OS level, a microVM of its
// own, or a VM leased from the sandbox's warm pool.
using SandboxInner = std::variant<os::LinuxSandbox, vm::MicrovmSandbox, vm::PooledVm>;

inline bool is_os_backend(const SandboxInner& inner) { return std::holds_alternative<os::LinuxSandbox>(inner); }

// The warm pool every microVM sandbox keeps: one VM booted at construction,
// at most four idle, each idle for at most a minute, released VMs not
// health-checked.
vm::VmPoolSettings sandbox_pool_settings();

// The object behind every Python Sandbox: keeps the configuration, creates
// the back end lazily, replaces it when the resolved level changes,
// dispatches operations to it and tears it down. Used by one thread at a
// time.
class Sandbox {
 public:
  // For the microVM level also sets up the warm pool and boots its first VM;
  // a pool that cannot be set up (no KVM, no guest image) is left out, and
  // the failure surfaces at the first operation.
  static SdkResult<Sandbox> create(Config config);
  // A sandbox around a back end made elsewhere (a restored or forked
  // microVM): no warm pool, the back end recorded as `kind`.
  static Sandbox with_backend(Config config, SandboxInner inner, IsolationLevel kind);

  Sandbox(Sandbox&& other) noexcept;
  Sandbox& operator=(Sandbox&& other) noexcept;
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  // Discard: destroys the back end once; a failure is swallowed after a
  // 100 ms pause. Releasing the pool releases its idle VMs.
  ~Sandbox();

  const Config& config() const { return config_; }
  std::optional<IsolationLevel> backend_kind() const { return backend_kind_; }
  SandboxInner* inner() { return inner_ ? &*inner_ : nullptr; }
  bool has_pool() const { return pool_ != nullptr; }
  // Takes the back end out, leaving the sandbox without one.
  std::optional<SandboxInner> take_inner();

  // Makes sure a back end of the resolved level exists, replacing one of
  // another level.
  SdkResult<void> ensure_backend();
  SdkResult<SandboxInner> create_inner(IsolationLevel level) const;

  SdkResult<ExecuteResult> execute(std::string_view command);
  SdkResult<ExecuteResult> execute_with_sdk_options(std::string_view command, const ExecuteOptions& options);
  // Runs the command to its end and hands back its events.
  SdkResult<StreamReceiver> stream_execute(std::string_view command);

  SdkResult<void> wait_ready(core::Duration timeout);
  SdkResult<void> wait_ready_inner(core::Duration timeout);
  // Without creating anything: false without a back end; for an own
  // microVM whether it, its KVM back end and its guest are ready; for a
  // lease whether its VM and guest are still ready; true for the OS level.
  bool backend_is_ready() const;

  // File operations, dispatched on the back end (created when missing). The
  // OS level acts on host paths; the microVM kinds act inside the guest.
  SdkResult<void> write_file(std::string_view path, std::string_view data);
  SdkResult<std::string> read_file(std::string_view path);
  SdkResult<std::vector<DirEntry>> list_dir(std::string_view path);
  SdkResult<FileStat> stat(std::string_view path);
  SdkResult<bool> file_exists(std::string_view path);
  SdkResult<void> remove_file(std::string_view path);
  SdkResult<void> rename(std::string_view from, std::string_view to);

  // Makes sure a back end able to take snapshots exists: refuses a sandbox
  // configured for the OS or Wasm level (creating nothing), refuses an
  // existing back end of another level without touching it, and creates a
  // microVM back end when there is none.
  SdkResult<void> ensure_backend_for_snapshot();

  // Snapshots of the microVM level (sandbox_snapshots.cpp). Capture and fork
  // first run ensure_backend_for_snapshot.
  // Captures the microVM into a new snapshot directory; the file-form
  // snapshot of its "memory.bin". The microVM keeps running unchanged.
  SdkResult<core::SandboxSnapshot> capture_snapshot();
  // A new sandbox with this one's configuration, holding a full copy of its
  // own microVM (a lease cannot be forked: BackendUnavailable("fork")).
  SdkResult<Sandbox> fork();
  // A new microVM sandbox (default configuration, no pool) holding the VM
  // restored from `snapshot`.
  static SdkResult<Sandbox> from_snapshot(const core::SandboxSnapshot& snapshot);
  // The byte form of a snapshot (a file-form one is read, checked and encoded).
  static SdkResult<std::string> snapshot_to_bytes(const core::SandboxSnapshot& snapshot);

  // An HTTPS request performed by the host under the sandbox's whitelist.
  // Refused for a sandbox configured for the OS or Wasm level; otherwise a
  // back end of another level is replaced by a microVM one first.
  SdkResult<vm::http_proxy::HttpProxyResponse> http_request(std::string_view method, std::string_view url,
                                                            const std::map<std::string, std::string>& headers,
                                                            std::optional<std::string> body);

  static SdkResult<std::vector<std::string>> build_env_assignments(const std::map<std::string, std::string>& env) {
    return sdk::build_env_assignments(env);
  }
  static SdkResult<void> validate_host_file_path(std::string_view path) { return sdk::validate_host_file_path(path); }

  // Destroys the back end and releases the sandbox.
  static SdkResult<void> destroy(Sandbox sandbox);
  static SdkResult<void> destroy_backend_inner(SandboxInner inner);

 private:
  // Replaces a back end of another level by a microVM one, or creates one.
  SdkResult<void> ensure_microvm_backend();
  // ensure_backend, then the back end (the backend-missing error when none).
  SdkResult<SandboxInner*> backend();

  Sandbox(Config config, std::shared_ptr<vm::VmPoolInner> pool) : config_(std::move(config)), pool_(std::move(pool)) {}

  Config config_;
  std::optional<SandboxInner> inner_;
  std::optional<IsolationLevel> backend_kind_;
  std::shared_ptr<vm::VmPoolInner> pool_;
};

// "backend instance missing after initialization".
SdkError backend_missing_error();

// "wait_ready timeout must not be zero".
SdkError zero_wait_ready_timeout_error();

}  // namespace quorrel::sdk
