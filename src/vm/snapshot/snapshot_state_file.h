#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/sandbox.h"
#include "vm/vm/microvm_config.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

inline constexpr std::string_view kMemoryFileName = "memory.bin";
inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::uint16_t kStateFileVersion = 1;
// The largest "state.json" that is read. A real one is a few tens of KiB;
// what can make it large is the runtime state it carries in base64: the
// last command frame (at most a 10 MiB file write) and the serial input
// still queued for the guest (at most the reply frames of one 16 MiB HTTP
// response).
inline constexpr std::uint64_t kMaxStateFileBytes = 64ull << 20;

// "state.json": everything of a file snapshot except the memory image.
struct SnapshotStateFile {
  std::uint16_t version = kStateFileVersion;
  core::SandboxConfig sandbox_config;
  MicrovmConfig microvm_config;
  std::string vcpu_state_base64;
  // SHA-256 of "memory.bin" (64 hexadecimal digits); absent: not checked.
  std::optional<std::string> memory_hash;

  // Pretty JSON: two-space indentation, one key per line, keys in field
  // order, "memory_hash" left out when absent. Fails with the configuration
  // writers' texts (a path or domain that is not UTF-8).
  std::expected<std::string, std::string> to_json() const;
  // The object form (any key order, unknown keys ignored, the first four
  // keys required, "memory_hash" optional or null) or an array of the five
  // values in field order. Errors are the JSON reader's texts.
  static std::expected<SnapshotStateFile, std::string> from_json(std::string_view text);

  friend bool operator==(const SnapshotStateFile&, const SnapshotStateFile&) = default;
};

// What loading "state.json" yields.
struct LoadedSnapshotState {
  core::SandboxConfig sandbox_config;
  MicrovmConfig microvm_config;
  std::string vcpu_state;  // the runtime state blob, decoded
  std::optional<std::string> memory_hash;
};

// Reads the "state.json" beside a memory file (whatever the memory file's
// own name): a regular file of at most kMaxStateFileBytes (else "state file
// too large: …" before anything is read) that parses, carries version 1
// and valid base64.
std::expected<LoadedSnapshotState, MicrovmError> load_snapshot_state_from_memory_file(
    const std::filesystem::path& memory_path);

}  // namespace quorrel::vm
