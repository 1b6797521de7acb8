/*
 * Reads and writes state.json, the JSON half of a file snapshot. to_json embeds the two
 * configurations' own compact JSON as nested objects beside the base64 runtime state and the
 * optional memory hash; from_json passes each field to read_field through read_json_record, which
 * maps keys or array positions to indices into kFields. load_snapshot_state_from_memory_file finds
 * state.json next to a memory file, bounds its size, reads it through one descriptor, checks the
 * version and decodes the base64 into the raw blob.
 */
#include "vm/snapshot/snapshot_state_file.h"

#include <array>

#include "core/base64.h"
#include "core/json.h"
#include "core/json_record.h"
#include "vm/http_proxy/http_request.h"
#include "vm/kvm/devices/serial/serial_protocol.h"
#include "vm/snapshot/snapshot_file.h"

namespace quorrel::vm {

namespace {

using Json = nlohmann::ordered_json;

// Each name's index is the case number in read_field and its position in the array form;
// reordering the names changes which case reads which key.
constexpr std::array<std::string_view, 5> kFields = {"version", "sandbox_config", "microvm_config",
                                                     "vcpu_state_base64", "memory_hash"};
// Bit 4 marks index 4, memory_hash, as optional; the other four keys must be present.
constexpr std::uint64_t kMemoryHashMayBeOmitted = 1u << 4;

// The largest runtime state a live VM can produce, base64-expanded, fits:
// a file-write frame, one HTTP response in reply frames (heads included),
// and the KVM state of 255 vCPUs with room to spare; plus the configurations.
constexpr std::uint64_t kFrameHeadsSlack = 1u << 20;
constexpr std::uint64_t kKvmStateSlack = 4u << 20;
// Bounds the decoded runtime state; the static_assert checks that its base64 text, four characters
// per three bytes, plus one MiB for the configurations stays below kMaxStateFileBytes.
constexpr std::uint64_t kLargestRuntimeState =
    kFsDataLimit + http_proxy::kGuestMaxResponseBytesCap + kFrameHeadsSlack + kKvmStateSlack;
static_assert(kMaxStateFileBytes > kLargestRuntimeState / 3 * 4 + (1u << 20));

// Embeds a compact JSON text produced by one of our own writers.
Json embedded(const std::string& compact) {
  auto parsed = core::parse_json(compact);
  // A parse failure embeds a null value instead of failing the whole write.
  return parsed ? std::move(parsed->value) : Json();
}

// `document` holds `v`: the two configurations are read in place from it.
std::expected<void, std::string> read_field(const core::ParsedJson& document, std::size_t index, const Json& v,
                                            SnapshotStateFile& out) {
  switch (index) {
    case 0: {
      auto n = core::read_json_unsigned(v, 0xFFFF, "u16");
      if (!n) return std::unexpected(n.error());
      out.version = static_cast<std::uint16_t>(*n);
      return {};
    }
    case 1: {
      // JsonValueRef pairs the value with the parsed document that holds it, which is the form the
      // configuration readers take.
      auto c = core::SandboxConfig::from_json(core::JsonValueRef{document, v});
      if (!c) return std::unexpected(c.error());
      out.sandbox_config = std::move(*c);
      return {};
    }
    case 2: {
      auto c = MicrovmConfig::from_json(core::JsonValueRef{document, v});
      if (!c) return std::unexpected(c.error());
      out.microvm_config = std::move(*c);
      return {};
    }
    case 3:
      if (!v.is_string()) return std::unexpected(core::json_invalid_type(v, "a string"));
      out.vcpu_state_base64 = v.get<std::string>();
      return {};
    case 4:
      // null clears memory_hash just as an omitted key leaves it unset, so both mean the memory
      // file is not checked.
      if (v.is_null()) {
        out.memory_hash.reset();
        return {};
      }
      if (!v.is_string()) return std::unexpected(core::json_invalid_type(v, "a string"));
      out.memory_hash = v.get<std::string>();
      return {};
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> SnapshotStateFile::to_json() const {
  auto sandbox = sandbox_config.to_json();
  if (!sandbox) return std::unexpected(sandbox.error());
  auto microvm = microvm_config.to_json();
  if (!microvm) return std::unexpected(microvm.error());
  Json j = Json::object();
  j["version"] = version;
  j["sandbox_config"] = embedded(*sandbox);
  j["microvm_config"] = embedded(*microvm);
  j["vcpu_state_base64"] = vcpu_state_base64;
  // An absent hash writes no key at all, not null; from_json accepts either.
  if (memory_hash) j["memory_hash"] = *memory_hash;
  return j.dump(2);
}

std::expected<SnapshotStateFile, std::string> SnapshotStateFile::from_json(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  SnapshotStateFile out;
  auto ok = core::read_json_record(
      core::JsonValueRef{*parsed, parsed->value}, "SnapshotStateFile", kFields,
      [&](std::size_t index, const Json& value) { return read_field(*parsed, index, value, out); },
      kMemoryHashMayBeOmitted);
  if (!ok) return std::unexpected(ok.error());
  return out;
}

std::expected<LoadedSnapshotState, MicrovmError> load_snapshot_state_from_memory_file(
    const std::filesystem::path& memory_path) {
  // has_relative_path is false for an empty path or a bare root such as "/", neither of which
  // names a file inside a directory.
  if (!memory_path.has_relative_path()) {
    return std::unexpected(MicrovmError::snapshot("snapshot file path missing parent directory: " + memory_path.string()));
  }
  std::filesystem::path dir = memory_path.parent_path();
  // A bare name such as "memory.bin" has an empty parent, which becomes the current directory.
  if (dir.empty()) dir = ".";
  const auto state_path = dir / kStateFileName;

  auto opened = open_snapshot_file(state_path);
  if (!opened) return std::unexpected(opened.error());
  // The fstat size is checked before the buffer is allocated, so an oversized file costs no memory
  // and none of it is read.
  if (opened->size > kMaxStateFileBytes) {
    return std::unexpected(MicrovmError::snapshot("state file too large: " + state_path.string() + " has " +
                                                  std::to_string(opened->size) + " bytes, at most " +
                                                  std::to_string(kMaxStateFileBytes) + " are read"));
  }
  std::string text(opened->size, '\0');
  if (auto ok = read_snapshot_file_at(*opened, 0, text.data(), text.size()); !ok) return std::unexpected(ok.error());
  auto file = SnapshotStateFile::from_json(text);
  if (!file) {
    return std::unexpected(MicrovmError::snapshot("failed to parse state.json (" + state_path.string() + "): " + file.error()));
  }
  // Only version 1 is accepted, even when every field parsed.
  if (file->version != kStateFileVersion) {
    return std::unexpected(MicrovmError::snapshot("unsupported file snapshot version: " + std::to_string(file->version)));
  }
  auto blob = core::base64_decode(file->vcpu_state_base64);
  if (!blob) return std::unexpected(MicrovmError::snapshot("failed to decode vCPU state: " + blob.error()));
  return LoadedSnapshotState{std::move(file->sandbox_config), std::move(file->microvm_config), std::move(*blob),
                             std::move(file->memory_hash)};
}

}  // namespace quorrel::vm
