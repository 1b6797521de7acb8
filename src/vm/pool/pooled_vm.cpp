/*
 * Forwards each operation of a lease to its KvmBackend through on_lease, which gives the
 * released-lease error once the back end is gone, so a released lease never reaches a VM. Ending
 * the lease moves the back end out and hands it to the pool's take_back, which keeps or destroys
 * it. Stat, listing, existence, removal and rename run as guest commands built by the
 * guest_file_ops helpers and executed through this same lease's execute, so they pass the same
 * release check twice.
 */
#include "vm/pool/pooled_vm.h"

#include "vm/guest_file_ops/guest_file_ops.h"
#include "vm/pool/vm_pool.h"

namespace quorrel::vm {

namespace {

// Runs `op` on the leased back end, or gives the released-lease error.
template <class Op>
auto on_lease(KvmBackend* backend, Op&& op) -> decltype(op(*backend)) {
  // std::unexpected converts to whichever expected type `op` returns, so one helper serves every
  // result type.
  if (backend == nullptr) return std::unexpected(released_lease_error());
  return op(*backend);
}

}  // namespace

MicrovmError released_lease_error() { return MicrovmError::lifecycle(LifecycleError::released("VM has been released")); }

PooledVm::PooledVm(std::unique_ptr<KvmBackend> backend, std::shared_ptr<VmPoolInner> pool)
    : backend_(std::move(backend)), pool_(std::move(pool)) {}

PooledVm& PooledVm::operator=(PooledVm&& other) noexcept {
  // Releasing before taking over `other` hands the current VM back to its own pool; assigning over
  // backend_ without it would destroy that VM without take_back ever seeing it.
  if (this != &other) {
    release();
    backend_ = std::move(other.backend_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

PooledVm::~PooledVm() { release(); }

void PooledVm::release() noexcept {
  if (!backend_) return;
  // Moving backend_ out first makes released() true before take_back runs, so a second release(),
  // or the destructor after it, returns at once even when take_back throws.
  auto backend = std::move(backend_);
  // release() is noexcept, so an exception leaving it would end the process; the catch stops it
  // here.
  try {
    pool_->take_back(std::move(backend));
  } catch (...) {
    // Out of memory while handing the VM back: whatever was not handed over
    // is released by its owner going away here.
  }
}

std::expected<KvmBackend*, MicrovmError> PooledVm::leased() {
  if (!backend_) return std::unexpected(released_lease_error());
  return backend_.get();
}

std::expected<GuestCommandResult, MicrovmError> PooledVm::execute(const std::vector<std::string>& argv) {
  return execute_with_options(argv, {});
}

std::expected<GuestCommandResult, MicrovmError> PooledVm::execute_with_options(const std::vector<std::string>& argv,
                                                                               const GuestCommandOptions& options) {
  return on_lease(backend_.get(), [&](KvmBackend& vm) { return vm.run_command_with_options(argv, options); });
}

std::expected<GuestEventStream, MicrovmError> PooledVm::execute_streaming(
    const std::vector<std::string>& argv, const GuestCommandOptions& options) {
  return on_lease(backend_.get(), [&](KvmBackend& vm) { return vm.run_command_streaming_with_options(argv, options); });
}

std::expected<core::Duration, MicrovmError> PooledVm::ping_with_timeout(core::Duration timeout) {
  return on_lease(backend_.get(), [&](KvmBackend& vm) { return vm.ping_with_timeout(timeout); });
}

std::expected<std::string, MicrovmError> PooledVm::read_file(std::string_view path) {
  return on_lease(backend_.get(), [&](KvmBackend& vm) { return vm.read_file(path); });
}

std::expected<void, MicrovmError> PooledVm::write_file(std::string_view path, std::string_view data) {
  return on_lease(backend_.get(), [&](KvmBackend& vm) { return vm.write_file(path, data); });
}

namespace {

// The lease's own execute() as the runner of the script operations.
GuestCommandRunner lease_runner(PooledVm& lease) {
  // Captures the lease by reference: the runner lives only within the call that made it, while the
  // lease is alive.
  return [&lease](const std::vector<std::string>& argv) { return lease.execute(argv); };
}

}  // namespace

std::expected<FileStat, MicrovmError> PooledVm::stat(std::string_view path) {
  // The back end passed in goes unused; on_lease only supplies the release check before the helper
  // sends its commands through execute().
  return on_lease(backend_.get(), [&](KvmBackend&) { return stat_guest_path(lease_runner(*this), path); });
}

std::expected<std::vector<DirEntry>, MicrovmError> PooledVm::list_dir(std::string_view path) {
  return on_lease(backend_.get(), [&](KvmBackend&) { return list_guest_dir(lease_runner(*this), path); });
}

std::expected<bool, MicrovmError> PooledVm::file_exists(std::string_view path) {
  return on_lease(backend_.get(), [&](KvmBackend&) { return guest_file_exists(lease_runner(*this), path); });
}

std::expected<void, MicrovmError> PooledVm::remove_file(std::string_view path) {
  return on_lease(backend_.get(), [&](KvmBackend&) { return remove_guest_file(lease_runner(*this), path); });
}

std::expected<void, MicrovmError> PooledVm::rename(std::string_view from, std::string_view to) {
  return on_lease(backend_.get(), [&](KvmBackend&) { return rename_guest_path(lease_runner(*this), from, to); });
}

std::expected<http_proxy::HttpProxyResponse, MicrovmError> PooledVm::http_request(http_proxy::HttpRequest request) {
  return on_lease(backend_.get(), [&](KvmBackend& vm) { return vm.http_request(std::move(request)); });
}

}  // namespace quorrel::vm
