#pragma once

// A warm pool of booted microVMs. Leases take the most recently returned VM
// first; returned VMs wait idle (oldest first out) until they are leased
// again, pushed out by a full pool, or found expired at an acquisition. One
// lock guards the idle queue and counters; creating, booting, health checks
// and destroying VMs always happen outside it.
//
//   auto pool = quorrel::vm::VmPoolInner::create(sandbox_config, microvm_config, settings);
//   if (pool && quorrel::vm::prewarm(*pool)) {          // boots min_size VMs now
//     auto lease = quorrel::vm::acquire(*pool);          // a booted VM, or a new one
//     if (lease) lease->execute({"echo", "hi"});
//   }                                                    // the lease ends: the VM goes back

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/sandbox.h"
#include "vm/kvm/kvm_backend.h"
#include "vm/pool/pool_error.h"
#include "vm/pool/pooled_vm.h"
#include "vm/vm/microvm_config.h"

namespace quorrel::vm {

// The monotonic clock a pool ages its idle VMs with; tests substitute their own.
using PoolClock = std::function<std::chrono::steady_clock::time_point()>;
PoolClock steady_pool_clock();

struct VmPoolSettings {
  // Run on a returned VM when a health check is due.
  std::vector<std::string> health_check_command;
  // When present and not zero, every N-th release runs the health check.
  std::optional<std::uint32_t> health_check_interval;
  // The longest time a VM may wait idle.
  core::Duration max_idle;
  // The number of idle VMs the pool tries to keep.
  std::uint64_t min_size = 0;
  // The largest number of idle VMs it keeps.
  std::uint64_t max_size = 0;
};

// The most VMs a pool may be asked to keep (min_size and max_size alike).
// Every idle VM holds its whole guest memory, so a larger pool would
// exhaust the host long before it was full.
inline constexpr std::uint64_t kMaxPoolSize = 64;

// A VM whose guest is ready, with empty diagnostics: cloned from the
// guest's golden image, or booted (start_ready_backend). A guest that
// stops before "READY" is the backend error
// "预热 VM 后 guest 未进入 READY 状态: {reason}".
std::expected<std::unique_ptr<KvmBackend>, MicrovmError> create_backend(const core::SandboxConfig& sandbox_config,
                                                                        const MicrovmConfig& microvm_config,
                                                                        const KvmBuildOptions& options = {});
// Tears a back end down and releases it, its descriptors and memory on the
// background teardown thread; never fails, accepts null.
void destroy_backend(std::unique_ptr<KvmBackend> backend);

// The pool state, shared by the SDK sandbox and every live lease. Once an
// operation fails unexpectedly while holding the lock, the pool is broken:
// it refuses acquisitions and destroys every VM handed back.
class VmPoolInner {
 public:
  // Refuses max_size 0, min_size above max_size and sizes above kMaxPoolSize.
  static std::expected<std::shared_ptr<VmPoolInner>, PoolError> create(core::SandboxConfig sandbox_config,
                                                                       MicrovmConfig microvm_config,
                                                                       VmPoolSettings settings,
                                                                       PoolClock clock = steady_pool_clock(),
                                                                       KvmBuildOptions build_options = {});
  VmPoolInner(const VmPoolInner&) = delete;
  VmPoolInner& operator=(const VmPoolInner&) = delete;
  // Releases the idle VMs.
  ~VmPoolInner();

  const core::SandboxConfig& sandbox_config() const { return sandbox_config_; }
  const MicrovmConfig& microvm_config() const { return microvm_config_; }
  const VmPoolSettings& settings() const { return settings_; }

  // create_backend with the pool's configurations.
  std::expected<std::unique_ptr<KvmBackend>, MicrovmError> create_backend() const;

  // Removes the idle VMs that have waited max_idle or longer, oldest first,
  // stopping at the first younger one. The caller destroys them.
  std::expected<std::vector<std::unique_ptr<KvmBackend>>, PoolError> take_expired_idle();
  // Appends `backend` as the newest idle VM, first removing the oldest when
  // the pool holds max_size; gives back what was removed for the caller to
  // destroy. A broken pool destroys `backend`.
  std::unique_ptr<KvmBackend> push_idle_after_release(std::unique_ptr<KvmBackend> backend);
  // Creates at most one VM when fewer than min_size are idle; a creation
  // failure is dropped.
  void replenish_if_needed();
  // Counts a VM evicted on its return.
  void mark_evict();

  struct Counters {
    std::size_t idle = 0;
    std::uint64_t releases = 0;   // leases ended, saturating
    std::uint64_t evictions = 0;  // returned VMs destroyed as unhealthy
  };
  std::expected<Counters, PoolError> counters() const;

 private:
  friend class PooledVm;
  friend std::expected<PooledVm, PoolError> acquire(const std::shared_ptr<VmPoolInner>& pool);
  friend std::expected<void, PoolError> prewarm(const std::shared_ptr<VmPoolInner>& pool);

  struct IdleVm {
    std::unique_ptr<KvmBackend> backend;
    std::chrono::steady_clock::time_point idle_since;
  };
  struct State {
    std::deque<IdleVm> idle;
    std::uint64_t releases = 0;
    std::uint64_t evictions = 0;
  };

  VmPoolInner(core::SandboxConfig sandbox_config, MicrovmConfig microvm_config, VmPoolSettings settings,
              PoolClock clock, KvmBuildOptions build_options);

  // Runs `f` on the state under the lock; a broken pool gives the poisoned
  // error without calling it, and an exception escaping `f` breaks the pool.
  template <class F>
  auto with_state(F&& f) -> std::expected<decltype(f(std::declval<State&>())), PoolError>;

  // The end of a lease: keep the VM idle, or destroy it.
  void take_back(std::unique_ptr<KvmBackend> backend);
  std::expected<std::unique_ptr<KvmBackend>, PoolError> take_newest_idle();

  const core::SandboxConfig sandbox_config_;
  const MicrovmConfig microvm_config_;
  const VmPoolSettings settings_;
  const PoolClock clock_;
  const KvmBuildOptions build_options_;

  mutable std::mutex mutex_;
  bool broken_ = false;
  State state_;
};

// A lease: expired idle VMs are destroyed first, then the newest idle VM is
// taken, else a new one is created (outside the lock). No health check.
std::expected<PooledVm, PoolError> acquire(const std::shared_ptr<VmPoolInner>& pool);

// Boots VMs until min(min_size, max_size) are idle. The first creation
// failure destroys the VMs created so far and is returned.
std::expected<void, PoolError> prewarm(const std::shared_ptr<VmPoolInner>& pool);

}  // namespace quorrel::vm
