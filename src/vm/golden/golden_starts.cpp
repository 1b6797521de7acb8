#include "vm/golden/golden_starts.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/signal_mask.h"
#include "vm/golden/golden_file.h"
#include "vm/golden/golden_image.h"
#include "vm/golden/ready_boot.h"
#include "vm/kvm/state/runtime_state.h"
#include "vm/snapshot/snapshot_file.h"

namespace quorrel::vm {

namespace {

// One slot per key: the first caller makes the image while later callers
// for the same key wait on the slot, not on the whole registry.
struct GoldenSlot {
  std::mutex mutex;
  std::shared_ptr<const GoldenImage> image;
};

class GoldenRegistry {
 public:
  std::shared_ptr<GoldenSlot> slot(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[key];
    if (!slot) slot = std::make_shared<GoldenSlot>();
    return slot;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    slots_.clear();
  }
  std::atomic<std::size_t> built{0};
  std::atomic<std::size_t> loaded{0};

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GoldenSlot>> slots_;
};

GoldenRegistry& registry() {
  static GoldenRegistry* instance = new GoldenRegistry();  // lives as long as the process
  return *instance;
}

// Writes one image to the golden directory and, once it is there, removes
// the images that can never be used again. Best effort: without the file
// the next process boots again.
void persist(const std::filesystem::path& dir, const GoldenImage& image) {
  if (persist_golden_image(dir, image.key, image.runtime_state, image.memory_fd.get(), image.memory_size)) {
    remove_stale_golden_images(dir, golden_image_key_current);
  }
}

class BackgroundWriters;
BackgroundWriters& background_writers();

// Writing (and hashing) the whole guest memory would double the first
// start's time; a thread of its own does it while the caller goes on with
// the clone. Its reference keeps the image alive until the file is written.
// The process's exit waits for the writers (a short-lived script would
// otherwise never leave an image behind), up to kExitWait; one killed
// meanwhile leaves a temporary, removed by a later writer once stale.
class BackgroundWriters {
 public:
  static constexpr auto kExitWait = std::chrono::seconds(60);

  void start(std::filesystem::path dir, std::shared_ptr<const GoldenImage> image) {
    {
      std::lock_guard lock(mutex_);
      if (owner_ != ::getpid()) {
        // First use in this process (a forked child inherits its parent's
        // count but not its threads).
        running_ = 0;
        owner_ = ::getpid();
        if (!exit_hook_registered_) {
          exit_hook_registered_ = std::atexit([] { background_writers().wait_at_exit(); }) == 0;
        }
      }
      ++running_;
    }
    try {
      core::AllSignalsBlocked blocked;  // signals are the Python thread's
      std::thread([this, dir = std::move(dir), image] {
        persist(dir, *image);
        finished();
      }).detach();
    } catch (...) {
      persist(dir, *image);
      finished();
    }
  }
  void wait() {
    std::unique_lock lock(mutex_);
    if (owner_ != ::getpid()) return;
    idle_.wait(lock, [&] { return running_ == 0; });
  }
  void wait_at_exit() {
    std::unique_lock lock(mutex_);
    if (owner_ != ::getpid()) return;
    idle_.wait_for(lock, kExitWait, [&] { return running_ == 0; });
  }

 private:
  void finished() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  pid_t owner_ = -1;
  bool exit_hook_registered_ = false;
};

BackgroundWriters& background_writers() {
  static BackgroundWriters* instance = new BackgroundWriters();  // detached threads may outlive static destruction
  return *instance;
}

void persist_in_background(const std::filesystem::path& dir, const std::shared_ptr<const GoldenImage>& image) {
  background_writers().start(dir, image);
}

// The image another process of this user left on disk, checked whole
// (golden_file.h) and its runtime state parsed for this VM shape; anything
// wrong with it means a new boot, whose image then replaces it.
std::optional<GoldenImage> load_persisted(const std::filesystem::path& dir, const std::string& key,
                                          const MicrovmConfig& microvm_config) {
  auto loaded = load_golden_image(dir, key, guest_memory_bytes(microvm_config));
  if (!loaded) return std::nullopt;
  if (!parse_runtime_state(loaded->runtime_state, microvm_config.vcpu_count)) return std::nullopt;
  registry().loaded.fetch_add(1);
  return GoldenImage{.key = key,
                     .memory_fd = std::move(loaded->fd),
                     .memory_offset = loaded->memory_offset,
                     .memory_size = loaded->memory_size,
                     .runtime_state = std::move(loaded->runtime_state)};
}

std::expected<std::shared_ptr<const GoldenImage>, MicrovmError> golden_image_for(
    const std::string& key, const core::SandboxConfig& sandbox_config, const MicrovmConfig& microvm_config,
    const KvmBuildOptions& options) {
  auto slot = registry().slot(key);
  std::lock_guard lock(slot->mutex);
  if (slot->image) return slot->image;
  auto dir = golden_image_dir();
  if (dir) {
    if (auto loaded = load_persisted(*dir, key, microvm_config)) {
      slot->image = std::make_shared<const GoldenImage>(std::move(*loaded));
      return slot->image;
    }
  }
  auto built = build_golden_image(sandbox_config, microvm_config, options, key);
  if (!built) return std::unexpected(std::move(built.error()));
  registry().built.fetch_add(1);
  slot->image = std::make_shared<const GoldenImage>(std::move(*built));
  if (dir) persist_in_background(*dir, slot->image);
  return slot->image;
}

}  // namespace

bool golden_starts_enabled() {
  const char* value = std::getenv(kGoldenStartsVariable.data());
  if (value == nullptr) return true;
  const std::string_view v(value);
  return !(v == "0" || v == "off" || v == "false" || v == "no");
}

std::expected<std::unique_ptr<KvmBackend>, MicrovmError> start_ready_backend(const core::SandboxConfig& sandbox_config,
                                                                             const MicrovmConfig& microvm_config,
                                                                             const KvmBuildOptions& options) {
  auto key = golden_starts_enabled() ? golden_image_key(microvm_config, options) : std::nullopt;
  if (!key) return boot_ready_backend(sandbox_config, microvm_config, options);
  auto image = golden_image_for(*key, sandbox_config, microvm_config, options);
  if (!image) return std::unexpected(std::move(image.error()));
  return clone_from_golden(**image, sandbox_config, microvm_config, options);
}

std::expected<std::unique_ptr<KvmBackend>, MicrovmError> start_backend(const core::SandboxConfig& sandbox_config,
                                                                       const MicrovmConfig& microvm_config) {
  const KvmBuildOptions options;
  auto key = golden_starts_enabled() ? golden_image_key(microvm_config, options) : std::nullopt;
  if (key) {
    auto image = golden_image_for(*key, sandbox_config, microvm_config, options);
    if (image) return clone_from_golden(**image, sandbox_config, microvm_config, options);
  }
  return KvmBackend::create_vm(sandbox_config, microvm_config);
}

std::size_t golden_images_built() { return registry().built.load(); }

std::size_t golden_images_loaded() { return registry().loaded.load(); }

void wait_for_golden_image_files() { background_writers().wait(); }

void forget_golden_images() { registry().clear(); }

}  // namespace quorrel::vm
