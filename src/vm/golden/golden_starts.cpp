#include "vm/golden/golden_starts.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "vm/golden/golden_image.h"
#include "vm/golden/ready_boot.h"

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

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GoldenSlot>> slots_;
};

GoldenRegistry& registry() {
  static GoldenRegistry* instance = new GoldenRegistry();  // lives as long as the process
  return *instance;
}

std::expected<std::shared_ptr<const GoldenImage>, MicrovmError> golden_image_for(
    const std::string& key, const core::SandboxConfig& sandbox_config, const MicrovmConfig& microvm_config,
    const KvmBuildOptions& options) {
  auto slot = registry().slot(key);
  std::lock_guard lock(slot->mutex);
  if (slot->image) return slot->image;
  auto built = build_golden_image(sandbox_config, microvm_config, options, key);
  if (!built) return std::unexpected(std::move(built.error()));
  registry().built.fetch_add(1);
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

void forget_golden_images() { registry().clear(); }

}  // namespace quorrel::vm
