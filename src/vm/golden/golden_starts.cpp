#include "vm/golden/golden_starts.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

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
  // Persisting is best effort: without it the next process boots again.
  if (dir && persist_golden_image(*dir, key, built->runtime_state, built->memory_fd.get(), built->memory_size)) {
    remove_stale_golden_images(*dir, golden_image_key_current);
  }
  slot->image = std::make_shared<const GoldenImage>(std::move(*built));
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

void forget_golden_images() { registry().clear(); }

}  // namespace quorrel::vm
