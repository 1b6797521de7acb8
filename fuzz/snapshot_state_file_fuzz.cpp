// The "state.json" reader. A document that reads must write (its paths and
// domains came from JSON strings, so they are UTF-8), read back equal, and
// write the same text again; it nests no deeper than the reader's limit, and
// the same document inside that many more arrays is refused for its depth.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/json.h"
#include "fuzz_check.h"
#include "vm/snapshot/snapshot_state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorrel::vm::SnapshotStateFile;
  using quorrel::fuzzing::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = SnapshotStateFile::from_json(text);
  if (!file) {
    check(!file.error().empty(), "errors carry a message");
    return 0;
  }
  const std::string wrapped = std::string(quorrel::core::kMaxJsonDepth, '[') + std::string(text) +
                              std::string(quorrel::core::kMaxJsonDepth, ']');
  auto too_deep = SnapshotStateFile::from_json(wrapped);
  check(!too_deep && too_deep.error().starts_with("nesting deeper than 64 levels at "),
        "a record inside the limit's worth of arrays is refused for its depth");
  auto written = file->to_json();
  check(written.has_value(), "a state file that reads can be written");
  auto again = SnapshotStateFile::from_json(*written);
  check(again.has_value(), "a written state file reads back");
  check(*again == *file, "read-write-read gives an equal record");
  check(again->to_json() == written, "writing is deterministic");
  if (auto blob = quorrel::core::base64_decode(file->vcpu_state_base64)) {
    check(quorrel::core::base64_encode(*blob) == file->vcpu_state_base64, "accepted base64 is canonical");
  }
  return 0;
}
