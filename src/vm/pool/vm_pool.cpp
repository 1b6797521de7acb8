/*
 * Implements the warm pool: VMs enter through acquire's creations or prewarm, come back through
 * take_back when a lease ends, and leave through destroy_backend, which passes them to the
 * background teardown thread. Apart from the destructor, each change to the idle queue and
 * counters goes through with_state, which holds the one lock and turns an escaping exception into
 * a permanently broken pool. VMs are moved out of the state under the lock and created, checked or
 * destroyed after it is dropped.
 */
#include "vm/pool/vm_pool.h"

#include <limits>
#include <type_traits>

#include "vm/golden/golden_starts.h"
#include "vm/pool/background_teardown.h"

namespace quorrel::vm {

PoolClock steady_pool_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

std::expected<std::unique_ptr<KvmBackend>, MicrovmError> create_backend(const core::SandboxConfig& sandbox_config,
                                                                        const MicrovmConfig& microvm_config,
                                                                        const KvmBuildOptions& options) {
  return start_ready_backend(sandbox_config, microvm_config, options);
}

void destroy_backend(std::unique_ptr<KvmBackend> backend) {
  if (!backend) return;
  // Clears the pool artifacts and restores the serial device to empty data and default registers
  // before the back end leaves; a full teardown queue makes tear_down_in_background destroy it on
  // this thread.
  backend->clear_pool_artifacts();
  backend->channel().serial().restore({}, SerialDevice::Registers{});
  tear_down_in_background(std::move(backend));
}

std::expected<std::shared_ptr<VmPoolInner>, PoolError> VmPoolInner::create(core::SandboxConfig sandbox_config,
                                                                            MicrovmConfig microvm_config,
                                                                            VmPoolSettings settings, PoolClock clock,
                                                                            KvmBuildOptions build_options) {
  // Example: min 2 with max 8 passes; max 0, max 65, or min 5 with max 4 are refused, and min_size
  // is thereby bounded by kMaxPoolSize too.
  if (settings.max_size == 0 || settings.max_size > kMaxPoolSize || settings.min_size > settings.max_size) {
    return std::unexpected(PoolError::invalid_config(settings.min_size, settings.max_size));
  }
  return std::shared_ptr<VmPoolInner>(new VmPoolInner(std::move(sandbox_config), std::move(microvm_config),
                                                      std::move(settings), std::move(clock), std::move(build_options)));
}

VmPoolInner::VmPoolInner(core::SandboxConfig sandbox_config, MicrovmConfig microvm_config, VmPoolSettings settings,
                         PoolClock clock, KvmBuildOptions build_options)
    : sandbox_config_(std::move(sandbox_config)),
      microvm_config_(std::move(microvm_config)),
      settings_(std::move(settings)),
      clock_(std::move(clock)),
      build_options_(std::move(build_options)) {}

VmPoolInner::~VmPoolInner() {
  // Every lease holds a shared_ptr to the pool, so none is live here and the idle queue is walked
  // without the lock.
  for (auto& entry : state_.idle) destroy_backend(std::move(entry.backend));
}

template <class F>
auto VmPoolInner::with_state(F&& f) -> std::expected<decltype(f(std::declval<State&>())), PoolError> {
  std::lock_guard lock(mutex_);
  if (broken_) return std::unexpected(PoolError::poisoned());
  try {
    // A void `f` yields an empty success, so callers test every with_state result the same way.
    if constexpr (std::is_void_v<decltype(f(state_))>) {
      f(state_);
      return {};
    } else {
      return f(state_);
    }
  } catch (...) {
    // broken_ is never cleared: every later with_state and counters() call gives the poisoned
    // error.
    broken_ = true;
    return std::unexpected(PoolError::poisoned());
  }
}

std::expected<std::unique_ptr<KvmBackend>, MicrovmError> VmPoolInner::create_backend() const {
  return vm::create_backend(sandbox_config_, microvm_config_, build_options_);
}

std::expected<std::vector<std::unique_ptr<KvmBackend>>, PoolError> VmPoolInner::take_expired_idle() {
  std::vector<std::unique_ptr<KvmBackend>> expired;
  auto ok = with_state([&](State& s) {
    const auto now = clock_();
    // Idle VMs are appended with their return time, so the front is the oldest; with max_idle 30 s
    // and ages 40 s, 35 s, 10 s from the front, the first two are taken and the loop stops at the
    // third.
    while (!s.idle.empty() && core::Duration::from_chrono(now - s.idle.front().idle_since) >= settings_.max_idle) {
      expired.push_back(std::move(s.idle.front().backend));
      s.idle.pop_front();
    }
  });
  if (!ok) {
    for (auto& vm : expired) destroy_backend(std::move(vm));
    return std::unexpected(std::move(ok.error()));
  }
  return expired;
}

std::unique_ptr<KvmBackend> VmPoolInner::push_idle_after_release(std::unique_ptr<KvmBackend> backend) {
  std::unique_ptr<KvmBackend> pushed_out;
  auto ok = with_state([&](State& s) {
    const auto now = clock_();
    // The empty test keeps pop_front off an empty deque; with max_size 2 and two idle VMs, the
    // older comes out and the returned VM becomes the newest, leaving two.
    if (s.idle.size() >= settings_.max_size && !s.idle.empty()) {
      pushed_out = std::move(s.idle.front().backend);
      s.idle.pop_front();
    }
    s.idle.push_back(IdleVm{std::move(backend), now});
  });
  // When the lambda never ran, `backend` is still held here and is destroyed, since a broken pool
  // keeps nothing.
  if (!ok) destroy_backend(std::move(backend));
  return pushed_out;
}

void VmPoolInner::replenish_if_needed() {
  auto below = with_state([&](State& s) { return s.idle.size() < settings_.min_size; });
  if (!below || !*below) return;
  auto vm = create_backend();
  if (!vm) return;
  // The new VM is stored like a returned one; should the pool have filled meanwhile, the oldest
  // idle VM is pushed out and destroyed.
  destroy_backend(push_idle_after_release(std::move(*vm)));
}

void VmPoolInner::mark_evict() {
  (void)with_state([](State& s) {
    // Saturates at the largest uint64 instead of wrapping to zero.
    if (s.evictions < std::numeric_limits<std::uint64_t>::max()) ++s.evictions;
  });
}

std::expected<VmPoolInner::Counters, PoolError> VmPoolInner::counters() const {
  std::lock_guard lock(mutex_);
  if (broken_) return std::unexpected(PoolError::poisoned());
  return Counters{state_.idle.size(), state_.releases, state_.evictions};
}

std::expected<std::unique_ptr<KvmBackend>, PoolError> VmPoolInner::take_newest_idle() {
  return with_state([](State& s) -> std::unique_ptr<KvmBackend> {
    // Takes from the back, the most recently returned VM, leaving older ones at the front for
    // expiry.
    if (s.idle.empty()) return nullptr;
    auto vm = std::move(s.idle.back().backend);
    s.idle.pop_back();
    return vm;
  });
}

void VmPoolInner::take_back(std::unique_ptr<KvmBackend> backend) {
  auto health_check_due = with_state([&](State& s) {
    if (s.releases < std::numeric_limits<std::uint64_t>::max()) ++s.releases;
    const auto every = settings_.health_check_interval.value_or(0);
    // Example: interval 3 makes the third, sixth and ninth release due; an absent or zero interval
    // never does.
    return every != 0 && s.releases % every == 0;
  });
  // A broken pool gives no answer, and the returned VM is destroyed instead of kept.
  if (!health_check_due) {
    destroy_backend(std::move(backend));
    return;
  }
  const auto evict = [&] {
    mark_evict();
    destroy_backend(std::move(backend));
    replenish_if_needed();
  };
  // A VM not in the Ready state, or whose guest is not ready, is evicted whether or not a check is
  // due.
  if (backend->state() != BackendState::Ready || !backend->guest_ready()) return evict();
  if (*health_check_due) {
    auto check = backend->run_command_with_options(settings_.health_check_command, {});
    // A failed command, a timeout or any nonzero exit code evicts the VM, which may create one
    // replacement.
    if (!check || check->timed_out || check->exit_code != 0) return evict();
  }
  backend->clear_pool_artifacts();
  destroy_backend(push_idle_after_release(std::move(backend)));
}

std::expected<PooledVm, PoolError> acquire(const std::shared_ptr<VmPoolInner>& pool) {
  // Removing expired VMs first means the newest one taken next has not aged past max_idle, since
  // every older VM would have expired before it.
  auto expired = pool->take_expired_idle();
  if (!expired) return std::unexpected(std::move(expired.error()));
  for (auto& vm : *expired) destroy_backend(std::move(vm));

  auto newest = pool->take_newest_idle();
  if (!newest) return std::unexpected(std::move(newest.error()));
  if (*newest) return PooledVm(std::move(*newest), pool);

  // An empty pool is no error: a fresh VM is created outside the lock, and its failure becomes the
  // Microvm pool error.
  auto created = pool->create_backend();
  if (!created) return std::unexpected(PoolError::microvm(std::move(created.error())));
  return PooledVm(std::move(*created), pool);
}

std::expected<void, PoolError> prewarm(const std::shared_ptr<VmPoolInner>& pool) {
  auto expired = pool->take_expired_idle();
  if (!expired) return std::unexpected(std::move(expired.error()));
  for (auto& vm : *expired) destroy_backend(std::move(vm));

  // Example: min_size 3 with one idle VM creates two; with three or more idle, nothing is created.
  const std::uint64_t target = std::min(pool->settings_.min_size, pool->settings_.max_size);
  auto idle = pool->with_state([](VmPoolInner::State& s) { return s.idle.size(); });
  if (!idle) return std::unexpected(std::move(idle.error()));
  if (*idle >= target) return {};

  std::vector<std::unique_ptr<KvmBackend>> created;
  for (std::uint64_t i = *idle; i < target; ++i) {
    auto vm = pool->create_backend();
    if (!vm) {
      for (auto& c : created) destroy_backend(std::move(c));
      return std::unexpected(PoolError::microvm(std::move(vm.error())));
    }
    created.push_back(std::move(*vm));
  }
  auto stored = pool->with_state([&](VmPoolInner::State& s) {
    const auto now = pool->clock_();
    for (auto& vm : created) {
      // Other threads may have returned VMs since the count, so storing stops at max_size; moved
      // entries stay null for the loop after.
      if (s.idle.size() >= pool->settings_.max_size) break;
      s.idle.push_back(VmPoolInner::IdleVm{std::move(vm), now});
    }
  });
  // Whatever found no room (or met a broken pool) goes.
  for (auto& vm : created) destroy_backend(std::move(vm));
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

}  // namespace quorrel::vm
