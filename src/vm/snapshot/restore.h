#pragma once

// The VM-level steps of capture, restore and fork. A restored backend is a
// full copy: its guest memory is its own, it shares nothing with the VM the
// snapshot came from, and it begins Ready with the captured host-side state
// (booted and guest-ready flags, console output, pending serial input). Its
// sandbox_config() and microvm_config() are the snapshot's.
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/sandbox.h"
#include "vm/kvm/backend_handle.h"
#include "vm/kvm/kvm_backend.h"
#include "vm/vm/microvm_config.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// Captures a backend into a new snapshot directory, recording the given
// configurations (the microVM one with the image the VM mapped and its
// SHA-256, config_recording_image); returns the file-form snapshot of its "memory.bin". The
// backend keeps running unchanged; a failure leaves no directory behind.
std::expected<core::SandboxSnapshot, MicrovmError> capture_to_files(KvmBackend& backend,
                                                                    const core::SandboxConfig& sandbox_config,
                                                                    const MicrovmConfig& microvm_config);

// Restores from the "memory.bin" of a snapshot directory. "state.json", the
// recorded guest image (check_snapshot_image) and the memory digest are
// checked before any VM exists, the file size before
// any memory is copied, the runtime state is applied last. A failure after
// the VM was created destroys it. The snapshot files are only read.
std::expected<BackendHandle, MicrovmError> restore_from_file_snapshot(const std::filesystem::path& memory_path);

// Restores from a byte snapshot; the recorded guest image is checked before
// any VM exists and the memory image must have exactly the size of the new
// VM's memory ("guest memory size mismatch: …").
std::expected<BackendHandle, MicrovmError> restore_from_snapshot_bytes(std::string_view bytes);

// Restores from either form of a SandboxSnapshot.
std::expected<BackendHandle, MicrovmError> restore_from_snapshot(const core::SandboxSnapshot& snapshot);

// Captures the source into a temporary snapshot directory, restores a new
// backend from it and removes the directory, whether the restore succeeded
// or not. The source is neither paused nor modified.
std::expected<BackendHandle, MicrovmError> fork_backend(KvmBackend& source, const core::SandboxConfig& sandbox_config,
                                                        const MicrovmConfig& microvm_config);

}  // namespace quorrel::vm
