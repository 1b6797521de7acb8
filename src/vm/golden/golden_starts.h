#pragma once

// How VMs are started: from the golden image of their guest when one can be
// had, else by a full boot. A process takes the image from the user's
// golden directory ($HOME/.quorrel/golden) when a valid one is there, else
// boots once, keeps the image and writes it there for later processes (on
// a thread of its own, off the first start's path).
// QUORREL_GOLDEN=0 boots every VM.

#include <expected>
#include <memory>
#include <string_view>

#include "core/sandbox.h"
#include "vm/kvm/kvm_backend.h"
#include "vm/vm/microvm_config.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

inline constexpr std::string_view kGoldenStartsVariable = "QUORREL_GOLDEN";

// False when QUORREL_GOLDEN is "0", "off", "false" or "no"; read at each start.
bool golden_starts_enabled();

// A VM whose guest agent is ready and whose diagnostics are empty: a clone
// of the guest's golden image (made first if this process has none), or,
// with golden starts off or impossible for this VM, a booted one. A guest
// that does not reach "READY" gives the boot's error either way.
std::expected<std::unique_ptr<KvmBackend>, MicrovmError> start_ready_backend(const core::SandboxConfig& sandbox_config,
                                                                             const MicrovmConfig& microvm_config,
                                                                             const KvmBuildOptions& options);

// A VM for a sandbox of its own: a clone of the golden image when golden
// starts are on and the image can be had; otherwise (also when making the
// image fails) a VM that is not booted yet, whose first operation boots it
// and reports what goes wrong, as without golden starts.
std::expected<std::unique_ptr<KvmBackend>, MicrovmError> start_backend(const core::SandboxConfig& sandbox_config,
                                                                       const MicrovmConfig& microvm_config);

// For tests and benchmarks: how many golden images this process has made
// by booting and has loaded from disk, and forgetting them all (VMs cloned
// from them live on; the files stay).
std::size_t golden_images_built();
std::size_t golden_images_loaded();
// Blocks until the images being written to the golden directory are there.
void wait_for_golden_image_files();
void forget_golden_images();

}  // namespace quorrel::vm
