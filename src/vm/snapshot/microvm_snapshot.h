#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/sandbox.h"
#include "vm/vm/microvm_config.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// A microVM snapshot held in memory: the two configurations a VM needs to
// take it, the guest memory image (memory_mb MiB) and the runtime state blob.
struct MicrovmSnapshot {
  core::SandboxConfig sandbox_config;
  MicrovmConfig microvm_config;
  std::string memory;
  std::string vcpu_state;

  // Writes a new snapshot directory with "memory.bin" and "state.json" and
  // returns the file-form SandboxSnapshot of its "memory.bin". On failure
  // after the directory was created, the directory is removed again.
  static std::expected<core::SandboxSnapshot, MicrovmError> persist_to_files(MicrovmSnapshot snapshot);

  // The byte snapshot of a SandboxSnapshot: the bytes form unchanged; the
  // file form encoded from "state.json" and "memory.bin" after the memory
  // digest was verified.
  static std::expected<std::string, MicrovmError> to_bytes(const core::SandboxSnapshot& snapshot);
  // Decodes a byte snapshot (copying its memory image and state).
  static std::expected<MicrovmSnapshot, MicrovmError> from_bytes(std::string_view bytes);

  // This snapshot in the byte format.
  std::expected<std::string, MicrovmError> encode() const;
};

// Creates a snapshot directory, writes the two files into it and returns the
// file-form SandboxSnapshot of its "memory.bin"; on failure after the
// directory was created, the directory is removed again.
std::expected<core::SandboxSnapshot, MicrovmError> write_snapshot_dir(const core::SandboxConfig& sandbox_config,
                                                                      const MicrovmConfig& microvm_config,
                                                                      std::string_view memory, std::string_view vcpu_state);

// Writes "memory.bin" and "state.json" (with the SHA-256 of memory) into an
// existing directory, both readable by the owner only. I/O errors keep the
// operating system's error; a configuration that cannot be written as JSON
// fails with "failed to serialize state.json: {error}".
std::expected<void, MicrovmError> write_snapshot_files(const std::filesystem::path& dir,
                                                       const core::SandboxConfig& sandbox_config,
                                                       const MicrovmConfig& microvm_config, std::string_view memory,
                                                       std::string_view vcpu_state);

}  // namespace quorrel::vm
