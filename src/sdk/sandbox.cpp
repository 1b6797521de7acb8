/*
 * Dispatches commands, file operations, readiness checks and HTTP requests to the back end a
 * Sandbox holds: the OS level, a microVM of its own, or a lease from its warm pool. Most public
 * operations first call backend(), which runs ensure_backend so that inner_ matches the resolved
 * isolation level, and then visit the variant. Each back end's errors become SdkError: core errors
 * through from_sandbox_execute_error, microVM errors through map_microvm_error, pool errors
 * through map_pool_error. inner_ and backend_kind_ are set and cleared together, and the
 * destructor ends a lease before it drops the pool.
 */
#include "sdk/sandbox.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <type_traits>
#include <utility>

#include "sdk/command.h"
#include "sdk/host_files.h"
#include "sdk/http_proxy_error_mapping.h"
#include "sdk/microvm_error_mapping.h"
#include "vm/guest_file_ops/guest_file_ops.h"

namespace quorrel::sdk {

namespace {

using Clock = std::chrono::steady_clock;

// Merges the lambdas into one visitor, so std::visit picks the lambda for the held alternative by
// overload resolution.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// An interrupted nanosleep writes the time still left into `left`, so each retry resumes rather
// than restarts; the loop ends on success or on any error other than EINTR. tv_sec stays 0, so the
// whole span sits in tv_nsec: the destructor's 100 ms gives 100,000,000 ns.
void sleep_through_signals(std::chrono::milliseconds span) {
  timespec left{0, static_cast<long>(std::chrono::nanoseconds(span).count())};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Core-level results: an error goes through from_sandbox_execute_error, a success through
// ExecuteResult::from_sandbox_result.
SdkResult<ExecuteResult> from_backend(core::Result<core::SandboxResult> r) {
  if (!r) return std::unexpected(from_sandbox_execute_error(std::move(r.error())));
  return ExecuteResult::from_sandbox_result(std::move(*r));
}

// A microVM command's result with the time the SDK measured around it.
ExecuteResult from_guest(vm::GuestCommandResult r, Clock::time_point started) {
  // `started` is taken after backend() returned, so the elapsed time leaves out creating or
  // leasing the back end.
  return ExecuteResult{std::move(r.stdout_data), std::move(r.stderr_data), r.exit_code, r.timed_out,
                       core::Duration::from_chrono(Clock::now() - started)};
}

// A microVM result, its error converted with map_microvm_error.
template <class T>
SdkResult<T> mapped(std::expected<T, vm::MicrovmError> r) {
  // The void case needs its own branch because `*r` on an expected<void> yields no value to
  // return.
  if (!r) return std::unexpected(map_microvm_error(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The microVM kinds take cwd, timeout and env as they are; only the OS level turns them into a
// word list.
vm::GuestCommandOptions guest_options(const ExecuteOptions& options) {
  return vm::GuestCommandOptions{.cwd = options.cwd, .timeout = options.timeout, .env = options.env};
}

// Each guest event kind maps to the same SDK event; TimedOut and any value outside the listed
// kinds fall through to StreamEvent::TimedOut.
StreamEvent from_guest_event(vm::GuestStreamEvent e) {
  using K = vm::GuestStreamEvent::Kind;
  switch (e.kind) {
    case K::Stdout: return {StreamEvent::Stdout{std::move(e.data)}};
    case K::Stderr: return {StreamEvent::Stderr{std::move(e.data)}};
    case K::Exit: return {StreamEvent::Exit{e.exit_code}};
    case K::TimedOut: break;
  }
  return {StreamEvent::TimedOut{}};
}

// A failure to start the stream is reported before any receiver exists; otherwise bridge_stream
// converts each guest event with from_guest_event.
SdkResult<StreamReceiver> bridge_vm_stream(std::expected<vm::GuestEventStream, vm::MicrovmError> events) {
  if (!events) return std::unexpected(map_microvm_error(std::move(events.error())));
  return bridge_stream(std::move(*events), from_guest_event);
}

DirEntry from_guest(vm::DirEntry e) {
  // The file type becomes its text name through vm::file_type_name.
  return DirEntry{std::move(e.name), std::string(vm::file_type_name(e.file_type)), e.size, e.is_symlink};
}

FileStat from_guest(const vm::FileStat& s) {
  FileStat out{s.is_dir, s.is_file, s.size, s.mode, std::nullopt};
  // A missing modification time stays nullopt; a present one is converted to std::int64_t.
  if (s.modified_ms) out.modified_ms = static_cast<std::int64_t>(*s.modified_ms);
  return out;
}

std::vector<DirEntry> from_guest(std::vector<vm::DirEntry> entries) {
  std::vector<DirEntry> out;
  // Reserves once, then moves each entry across, keeping the guest's order.
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(from_guest(std::move(e)));
  return out;
}

// The file operations of an own microVM run under its state rules and are
// named in its not-Ready error; a lease forwards them to its VM.
template <class OnVm, class OnLease>
auto on_microvm(SandboxInner& inner, std::string_view operation, OnVm on_vm, OnLease on_lease)
    -> std::invoke_result_t<OnLease, vm::PooledVm&> {
  // An own microVM runs on_vm under run_guarded with `operation` as the name; anything else is
  // taken as a lease, so callers must have handled the OS level first or std::get throws. The
  // result type is on_lease's, so both paths must produce it.
  if (auto* own = std::get_if<vm::MicrovmSandbox>(&inner)) return own->run_guarded(operation, on_vm);
  return on_lease(std::get<vm::PooledVm>(inner));
}

}  // namespace

vm::VmPoolSettings sandbox_pool_settings() {
  return vm::VmPoolSettings{.health_check_command = {"/bin/true"},
                            .health_check_interval = std::nullopt,
                            .max_idle = core::Duration::from_secs(60),
                            .min_size = 1,
                            .max_size = 4};
}

SdkError backend_missing_error() {
  return SdkError::coded(ErrorCode::BackendFailure, "backend instance missing after initialization",
                         "check if sandbox initialization was interrupted");
}

SdkError zero_wait_ready_timeout_error() {
  return SdkError::coded(ErrorCode::InvalidConfig, "wait_ready timeout must not be zero");
}

// Only the resolved microVM level sets anything up here; the OS level's back end is created lazily
// at the first operation. A bad microVM configuration is returned at once, while a failed
// validate, pool creation or prewarm only leaves pool null; a pool whose prewarm failed is dropped
// with `created`.
SdkResult<Sandbox> Sandbox::create(Config config) {
  std::shared_ptr<vm::VmPoolInner> pool;
  if (resolve_isolation(config) == IsolationLevel::MicroVm) {
    auto microvm_config = config.to_microvm_config();
    if (!microvm_config) return std::unexpected(microvm_config.error());
    core::SandboxConfig sandbox_config = config.to_sandbox_config();
    // Any failure leaves the sandbox without a pool: the first operation
    // then creates its own microVM and reports what goes wrong.
    if (microvm_config->validate()) {
      auto created = vm::VmPoolInner::create(std::move(sandbox_config), *microvm_config, sandbox_pool_settings());
      if (created && vm::prewarm(*created)) pool = std::move(*created);
    }
  }
  return Sandbox(std::move(config), std::move(pool));
}

// inner_ and backend_kind_ are set directly. If resolve_isolation(config) later differs from
// `kind`, the first ensure_backend replaces this back end.
Sandbox Sandbox::with_backend(Config config, SandboxInner inner, IsolationLevel kind) {
  Sandbox sandbox(std::move(config), nullptr);
  sandbox.inner_.emplace(std::move(inner));
  sandbox.backend_kind_ = kind;
  return sandbox;
}

// std::exchange leaves the source with no back end and no kind, so its destructor has nothing to
// destroy.
Sandbox::Sandbox(Sandbox&& other) noexcept
    : config_(std::move(other.config_)),
      inner_(std::exchange(other.inner_, std::nullopt)),
      backend_kind_(std::exchange(other.backend_kind_, std::nullopt)),
      pool_(std::move(other.pool_)) {}

// The old state moves into `discarded` first, so its back end is destroyed by ~Sandbox at the end
// of the block, after the new state is in place. The self-check keeps a sandbox from destroying
// its own back end.
Sandbox& Sandbox::operator=(Sandbox&& other) noexcept {
  if (this != &other) {
    Sandbox discarded(std::move(*this));
    config_ = std::move(other.config_);
    inner_ = std::exchange(other.inner_, std::nullopt);
    backend_kind_ = std::exchange(other.backend_kind_, std::nullopt);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

Sandbox::~Sandbox() {
  auto inner = take_inner();
  // A destroy error cannot leave a destructor, so it only causes the pause.
  if (inner && !destroy_backend_inner(std::move(*inner))) sleep_through_signals(std::chrono::milliseconds(100));
  // The lease (if any) has gone back to the pool; releasing the pool now
  // releases it and every other idle VM.
  pool_.reset();
}

std::optional<SandboxInner> Sandbox::take_inner() {
  // The kind is cleared together with the back end, so backend_kind_ is set only while inner_ is.
  backend_kind_.reset();
  return std::exchange(inner_, std::nullopt);
}

// Wasm is refused before anything is touched, so an existing back end survives. When the level
// changed, the old back end is taken out before it is destroyed. A failed destroy or create
// therefore leaves the sandbox with none, and the next call tries creation again. Example: a lease
// held while the config now resolves to Os is released, then a LinuxSandbox is built.
SdkResult<void> Sandbox::ensure_backend() {
  const IsolationLevel level = resolve_isolation(config_);
  if (level == IsolationLevel::Wasm) return std::unexpected(SdkError::backend_unavailable("wasm"));
  if (inner_ && backend_kind_ == level) return {};
  if (inner_) {
    auto old = take_inner();
    if (auto r = destroy_backend_inner(std::move(*old)); !r) return r;
  }
  auto created = create_inner(level);
  if (!created) return std::unexpected(created.error());
  inner_.emplace(std::move(*created));
  backend_kind_ = level;
  return {};
}

// Building the OS level has no failure path here. For the microVM level a pool, when present, is
// always used, and a failed lease is returned without falling back to an own VM. Without a pool
// the configuration is converted again, so MicrovmSandbox::create reports why the pool was left
// out.
SdkResult<SandboxInner> Sandbox::create_inner(IsolationLevel level) const {
  switch (level) {
    case IsolationLevel::Os: return SandboxInner(std::in_place_type<os::LinuxSandbox>, config_.to_sandbox_config());
    case IsolationLevel::Wasm: return std::unexpected(SdkError::backend_unavailable("wasm"));
    case IsolationLevel::Auto: return std::unexpected(SdkError::backend_unavailable("auto"));
    case IsolationLevel::MicroVm: break;
  }
  if (pool_) {
    auto lease = vm::acquire(pool_);
    if (!lease) return std::unexpected(map_pool_error(std::move(lease.error())));
    return SandboxInner(std::in_place_type<vm::PooledVm>, std::move(*lease));
  }
  auto microvm_config = config_.to_microvm_config();
  if (!microvm_config) return std::unexpected(microvm_config.error());
  auto own = vm::MicrovmSandbox::create(config_.to_sandbox_config(), std::move(*microvm_config));
  if (!own) return std::unexpected(map_microvm_error(std::move(own.error())));
  return SandboxInner(std::in_place_type<vm::MicrovmSandbox>, std::move(*own));
}

// The returned pointer points into inner_ and stays valid only until a later call replaces or
// takes the back end.
SdkResult<SandboxInner*> Sandbox::backend() {
  if (auto r = ensure_backend(); !r) return std::unexpected(r.error());
  if (!inner_) return std::unexpected(backend_missing_error());
  return &*inner_;
}

// The command is parsed before the back end is obtained, so a malformed command creates nothing.
SdkResult<ExecuteResult> Sandbox::execute(std::string_view command) {
  auto words = parse_command(command);
  if (!words) return std::unexpected(words.error());
  auto inner = backend();
  if (!inner) return std::unexpected(inner.error());
  const auto started = Clock::now();
  return std::visit(
      Overloaded{
          [&](os::LinuxSandbox& os) { return from_backend(os.execute(*words)); },
          // An own microVM serves the core interface: its errors pass through
          // SandboxError like the OS level's.
          [&](vm::MicrovmSandbox& own) -> SdkResult<ExecuteResult> {
            // The core result's timing is replaced by the SDK's measurement, matching the lease
            // path.
            auto r = from_backend(own.execute(*words));
            if (r) r->elapsed = core::Duration::from_chrono(Clock::now() - started);
            return r;
          },
          [&](vm::PooledVm& lease) -> SdkResult<ExecuteResult> {
            auto r = lease.execute(*words);
            if (!r) return std::unexpected(map_microvm_error(std::move(r.error())));
            return from_guest(std::move(*r), started);
          },
      },
      **inner);
}

// Unlike execute, the back end is obtained before the command is checked, so a malformed command
// can still create one.
SdkResult<ExecuteResult> Sandbox::execute_with_sdk_options(std::string_view command, const ExecuteOptions& options) {
  auto inner = backend();
  if (!inner) return std::unexpected(inner.error());
  if (auto* os = std::get_if<os::LinuxSandbox>(*inner)) {
    // The OS level gets cwd and env folded into the argument vector by build_os_word_list.
    auto words = build_os_word_list(command, options);
    if (!words) return std::unexpected(words.error());
    // The per-command timeout bounds this execution; without one the
    // configured limit applies.
    return from_backend(os->execute_with_timeout(*words, options.timeout));
  }
  auto words = parse_command(command);
  if (!words) return std::unexpected(words.error());
  const auto started = Clock::now();
  const vm::GuestCommandOptions guest = guest_options(options);
  // The OS level has returned already, so the other branch always holds a lease.
  auto r = std::holds_alternative<vm::MicrovmSandbox>(**inner)
               ? std::get<vm::MicrovmSandbox>(**inner).execute_with_options(*words, guest)
               : std::get<vm::PooledVm>(**inner).execute_with_options(*words, guest);
  if (!r) return std::unexpected(map_microvm_error(std::move(r.error())));
  return from_guest(std::move(*r), started);
}

// Parsing comes first, as in execute; the microVM paths run with default guest options.
SdkResult<StreamReceiver> Sandbox::stream_execute(std::string_view command) {
  auto words = parse_command(command);
  if (!words) return std::unexpected(words.error());
  auto inner = backend();
  if (!inner) return std::unexpected(inner.error());
  return std::visit(
      Overloaded{
          // The OS level cannot stream: run to the end, then queue the events.
          [&](os::LinuxSandbox& os) -> SdkResult<StreamReceiver> {
            auto result = os.execute(*words);
            if (!result) return std::unexpected(from_sandbox_execute_error(std::move(result.error())));
            return stream_from_completed_result(*result);
          },
          [&](vm::MicrovmSandbox& own) -> SdkResult<StreamReceiver> {
            // The empty-command check happens before run_guarded and is reported through the same
            // microVM mapping.
            if (words->empty()) {
              return std::unexpected(map_microvm_error(vm::MicrovmError::invalid_config("command must not be empty")));
            }
            return bridge_vm_stream(own.run_guarded("stream_execute", [&](vm::KvmBackend& vm) {
              return vm.run_command_streaming_with_options(*words, vm::GuestCommandOptions{});
            }));
          },
          [&](vm::PooledVm& lease) { return bridge_vm_stream(lease.execute_streaming(*words, {})); },
      },
      **inner);
}

SdkResult<void> Sandbox::wait_ready(core::Duration timeout) {
  // Creates the back end when it is missing; wait_ready_inner alone never does.
  if (auto r = ensure_backend(); !r) return r;
  return wait_ready_inner(timeout);
}

// The OS level is always ready. For an own microVM a zero timeout is refused; a Destroyed state is
// reported before run_guarded as BackendDestroyed with this message, which map_microvm_error turns
// into SandboxDestroyed. Otherwise the guest is pinged within `timeout`.
SdkResult<void> Sandbox::wait_ready_inner(core::Duration timeout) {
  if (!inner_) return std::unexpected(backend_missing_error());
  return std::visit(
      Overloaded{
          [](os::LinuxSandbox&) -> SdkResult<void> { return {}; },  // ready at once
          [&](vm::MicrovmSandbox& own) -> SdkResult<void> {
            if (timeout.is_zero()) return std::unexpected(zero_wait_ready_timeout_error());
            if (own.state() == vm::MicrovmSandbox::State::Destroyed) {
              return std::unexpected(map_microvm_error(vm::MicrovmError::lifecycle(
                  vm::LifecycleError::backend_destroyed("microVM destroyed, cannot wait for ready"))));
            }
            return mapped(own.run_guarded("wait_ready", [&](vm::KvmBackend& vm) -> std::expected<void, vm::MicrovmError> {
              if (auto r = vm.ping_with_timeout(timeout); !r) return std::unexpected(std::move(r.error()));
              return {};
            }));
          },
          // A lease is probed for five seconds whatever was asked.
          [](vm::PooledVm& lease) -> SdkResult<void> {
            // `timeout` is not used here, so a zero timeout is accepted for a lease.
            auto r = lease.ping_with_timeout(core::Duration::from_secs(5));
            if (!r) return std::unexpected(map_microvm_error(std::move(r.error())));
            return {};
          },
      },
      *inner_);
}

bool Sandbox::backend_is_ready() const {
  if (!inner_) return false;
  // A null back end counts as not ready, as does a back end whose guest is not yet up.
  const auto vm_ready = [](const vm::KvmBackend* vm) {
    return vm != nullptr && vm->state() == vm::BackendState::Ready && vm->guest_ready();
  };
  if (const auto* own = std::get_if<vm::MicrovmSandbox>(&*inner_)) {
    return own->state() == vm::MicrovmSandbox::State::Ready && vm_ready(own->backend());
  }
  // A lease starts booted and ready; it stops being ready when its VM was
  // stopped by a watchdog (or the lease ended), since every command fails
  // from then on.
  if (const auto* lease = std::get_if<vm::PooledVm>(&*inner_)) return vm_ready(lease->backend());
  // Only the OS level reaches here: both microVM alternatives have returned.
  return true;
}

SdkResult<void> Sandbox::write_file(std::string_view path, std::string_view data) {
  auto inner = backend();
  if (!inner) return std::unexpected(inner.error());
  // The host helpers get fs_readwrite for writing, reading, removing and renaming; list_dir, stat
  // and file_exists pass only the path.
  if (is_os_backend(**inner)) {
    // No file channel into an OS-level sandbox: it shares the host's files.
    return write_host_file(path, data, config_.fs_readwrite);
  }
  // run_guarded names "write_file" in the not-Ready error of an own microVM.
  return mapped(on_microvm(
      **inner, "write_file", [&](vm::KvmBackend& vm) { return vm.write_file(path, data); },
      [&](vm::PooledVm& lease) { return lease.write_file(path, data); }));
}

SdkResult<std::string> Sandbox::read_file(std::string_view path) {
  auto inner = backend();
  if (!inner) return std::unexpected(inner.error());
  if (is_os_backend(**inner)) return read_host_file(path, config_.fs_readwrite);
  return mapped(on_microvm(
      **inner, "read_file", [&](vm::KvmBackend& vm) { return vm.read_file(path); },
      [&](vm::PooledVm& lease) { return lease.read_file(path); }));
}

SdkResult<std::vector<DirEntry>> Sandbox::list_dir(std::string_view path) {
  auto inner = backend();
  if (!inner) return std::unexpected(inner.error());
  if (is_os_backend(**inner)) return list_host_dir(path);
  // The guest directory listing and stat of an own microVM run through a command runner on its KVM
  // back end; both results pass through from_guest.
  auto r = on_microvm(
      **inner, "list_dir", [&](vm::KvmBackend& vm) { return vm::list_guest_dir(vm::command_runner(vm), path); },
      [&](vm::PooledVm& lease) { return lease.list_dir(path); });
  if (!r) return std::unexpected(map_microvm_error(std::move(r.error())));
  return from_guest(std::move(*r));
}

SdkResult<FileStat> Sandbox::stat(std::string_view path) {
  auto inner = backend();
  if (!inner) return std::unexpected(inner.error());
  if (is_os_backend(**inner)) return stat_host_path(path);
  auto r = on_microvm(
      **inner, "stat", [&](vm::KvmBackend& vm) { return vm::stat_guest_path(vm::command_runner(vm), path); },
      [&](vm::PooledVm& lease) { return lease.stat(path); });
  if (!r) return std::unexpected(map_microvm_error(std::move(r.error())));
  return from_guest(*r);
}

SdkResult<bool> Sandbox::file_exists(std::string_view path) {
  auto inner = backend();
  if (!inner) return std::unexpected(inner.error());
  if (is_os_backend(**inner)) return host_path_exists(path);
  return mapped(on_microvm(
      **inner, "file_exists", [&](vm::KvmBackend& vm) { return vm::guest_file_exists(vm::command_runner(vm), path); },
      [&](vm::PooledVm& lease) { return lease.file_exists(path); }));
}

SdkResult<void> Sandbox::remove_file(std::string_view path) {
  auto inner = backend();
  if (!inner) return std::unexpected(inner.error());
  if (is_os_backend(**inner)) return remove_host_path(path, config_.fs_readwrite);
  return mapped(on_microvm(
      **inner, "remove_file", [&](vm::KvmBackend& vm) { return vm::remove_guest_file(vm::command_runner(vm), path); },
      [&](vm::PooledVm& lease) { return lease.remove_file(path); }));
}

SdkResult<void> Sandbox::rename(std::string_view from, std::string_view to) {
  auto inner = backend();
  if (!inner) return std::unexpected(inner.error());
  if (is_os_backend(**inner)) return rename_host_path(from, to, config_.fs_readwrite);
  return mapped(on_microvm(
      **inner, "rename", [&](vm::KvmBackend& vm) { return vm::rename_guest_path(vm::command_runner(vm), from, to); },
      [&](vm::PooledVm& lease) { return lease.rename(from, to); }));
}

// The check is on config_.isolation, not the resolved level. Example: Auto resolving to Os with no
// back end yet passes and gets a microVM back end; with an OS back end already present it is
// refused.
SdkResult<void> Sandbox::ensure_backend_for_snapshot() {
  // A sandbox configured for the OS or Wasm level is refused as such, whether
  // or not its back end exists yet.
  if (config_.isolation == IsolationLevel::Os || config_.isolation == IsolationLevel::Wasm) {
    return std::unexpected(SdkError::coded(ErrorCode::UnsupportedPlatform,
                                           "configured backend does not support snapshot",
                                           "set isolation to `MicroVm`"));
  }
  if (!inner_) return ensure_microvm_backend();
  if (backend_kind_ == IsolationLevel::MicroVm) return {};
  return std::unexpected(SdkError::coded(ErrorCode::UnsupportedPlatform,
                                         "current sandbox backend does not support snapshot",
                                         "set isolation to `MicroVm` and recreate sandbox"));
}

// The level is fixed to MicroVm, whatever resolve_isolation says, so a later ensure_backend from
// execute or a file operation may replace this back end again.
SdkResult<void> Sandbox::ensure_microvm_backend() {
  if (inner_ && backend_kind_ == IsolationLevel::MicroVm) return {};
  if (inner_) {
    auto old = take_inner();
    if (auto r = destroy_backend_inner(std::move(*old)); !r) return r;
  }
  auto created = create_inner(IsolationLevel::MicroVm);
  if (!created) return std::unexpected(created.error());
  inner_.emplace(std::move(*created));
  backend_kind_ = IsolationLevel::MicroVm;
  return {};
}

SdkResult<vm::http_proxy::HttpProxyResponse> Sandbox::http_request(std::string_view method, std::string_view url,
                                                                   const std::map<std::string, std::string>& headers,
                                                                   std::optional<std::string> body) {
  if (config_.isolation == IsolationLevel::Os || config_.isolation == IsolationLevel::Wasm) {
    return std::unexpected(SdkError::coded(ErrorCode::UnsupportedPlatform, "HTTP proxy only supports microVM backend",
                                           "set isolation to `MicroVm`"));
  }
  if (auto r = ensure_microvm_backend(); !r) return std::unexpected(r.error());
  // With ensure_microvm_backend successful, this only catches a back end that is missing or of the
  // OS level.
  if (!inner_ || is_os_backend(*inner_)) return std::unexpected(backend_missing_error());
  // The request is built after the back end, so a malformed request still creates the microVM.
  auto request = vm::http_proxy::HttpRequest::create(std::string(method), std::string(url), headers, std::move(body));
  if (!request) return std::unexpected(map_http_proxy_error(std::move(request.error())));
  // Only one lambda runs, so the request is moved once.
  return mapped(on_microvm(
      *inner_, "http_request", [&](vm::KvmBackend& vm) { return vm.http_request(std::move(*request)); },
      [&](vm::PooledVm& lease) { return lease.http_request(std::move(*request)); }));
}

SdkResult<void> Sandbox::destroy(Sandbox sandbox) {
  // The back end is taken out first, so the destructor that runs when `sandbox` leaves this
  // function finds none and only drops the pool.
  auto inner = sandbox.take_inner();
  if (!inner) return {};
  return destroy_backend_inner(std::move(*inner));
}

SdkResult<void> Sandbox::destroy_backend_inner(SandboxInner inner) {
  // The OS level always succeeds after removing its last cgroup. An own microVM without a KVM back
  // end is reported as SandboxDestroyed carrying the core unsupported-platform text. A lease is
  // released.
  return std::visit(
      Overloaded{
          [](os::LinuxSandbox& os) -> SdkResult<void> {
            os.cleanup_last_cgroup();
            return {};
          },
          [](vm::MicrovmSandbox& own) -> SdkResult<void> {
            if (!own.has_backend()) {
              return std::unexpected(
                  SdkError::coded(ErrorCode::SandboxDestroyed, core::SandboxError::unsupported_platform().to_string()));
            }
            own.destroy();
            return {};
          },
          // Ending the lease hands the VM back; the pool keeps or destroys it.
          [](vm::PooledVm& lease) -> SdkResult<void> {
            lease.release();
            return {};
          },
      },
      inner);
}

}  // namespace quorrel::sdk
