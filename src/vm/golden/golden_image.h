#pragma once

// A golden image is a booted guest kept as the starting point of further
// VMs: the memory of a VM whose agent had just announced itself, and the
// runtime state captured at that moment. A clone maps the golden memory
// privately (copy-on-write: it costs only the pages the clone later
// writes), restores the runtime state and carries on from there, like a
// restore of a snapshot that needs no copy.
//
//   auto key = golden_image_key(microvm_config, options);
//   auto image = build_golden_image(sandbox_config, microvm_config, options, *key);  // boots once
//   auto vm = clone_from_golden(*image, sandbox_config, microvm_config, options);     // no boot

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/sandbox.h"
#include "core/unique_fd.h"
#include "vm/kvm/kvm_backend.h"
#include "vm/vm/microvm_config.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

struct GoldenImage {
  // What the booted guest depended on (golden_image_key).
  std::string key;
  // The guest memory from `memory_offset`: a sealed memfd of this process
  // or a verified image file that nobody writes.
  core::UniqueFd memory_fd;
  std::uint64_t memory_offset = 0;
  std::uint64_t memory_size = 0;
  std::string runtime_state;
};

// Everything the booted guest's state depends on, as text: the image
// format, this module's version, the KVM device, the identity of the
// kernel and ramdisk files and of the guest image when there is one
// (device, inode, size, modification and change times: a rebuilt or
// replaced file gets a new key), memory size, vCPU
// count and the kernel command line. Nothing when an asset file cannot be
// examined or the VM would be built without the in-kernel irqchip (whose
// state a restore needs).
std::optional<std::string> golden_image_key(const MicrovmConfig& microvm_config, const KvmBuildOptions& options);

// False when `key` can never match golden_image_key again: another image
// format or module version, or a kernel, ramdisk or guest image file that
// has changed or gone since.
bool golden_image_key_current(std::string_view key);

// Boots a VM whose memory is a memfd of its own until its agent is ready,
// captures the runtime state, tears the VM down and seals the memfd
// against any further change.
std::expected<GoldenImage, MicrovmError> build_golden_image(const core::SandboxConfig& sandbox_config,
                                                            const MicrovmConfig& microvm_config,
                                                            const KvmBuildOptions& options, std::string key);

// A new VM that continues from the golden image: KVM VM and vCPUs, guest
// memory mapped privately over the golden memory, runtime state restored.
// Ready, booted, its guest ready, and due fresh entropy before its first
// command.
std::expected<std::unique_ptr<KvmBackend>, MicrovmError> clone_from_golden(const GoldenImage& image,
                                                                           const core::SandboxConfig& sandbox_config,
                                                                           const MicrovmConfig& microvm_config,
                                                                           const KvmBuildOptions& options);

}  // namespace quorrel::vm
