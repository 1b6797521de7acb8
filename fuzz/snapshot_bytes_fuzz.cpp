// The byte snapshot reader. The current version has exactly one encoding
// per snapshot, so whatever the reader accepts in it must be written back
// byte for byte; an accepted earlier version (no image fields) is written
// in the current one, which then reads back to the same encoding. Every
// failure is a snapshot-format error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "vm/snapshot/microvm_snapshot.h"
#include "vm/snapshot/snapshot_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorrel::vm;
  using quorrel::fuzzing::check;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto view = decode_snapshot_bytes(bytes);
  if (!view) {
    check(view.error().kind() == MicrovmError::Kind::Snapshot, "format faults are snapshot-format errors");
    return 0;
  }
  check(view->memory.data() >= bytes.data() && view->memory.data() + view->memory.size() <= bytes.data() + bytes.size(),
        "the memory image is borrowed from the input");
  auto header = encode_snapshot_header(view->sandbox_config, view->microvm_config);
  check(header.has_value(), "a decoded configuration can be encoded");
  std::string out = *header;
  append_snapshot_block(out, view->memory);
  append_snapshot_block(out, view->vcpu_state);
  const bool current = static_cast<std::uint8_t>(bytes[8]) == (kSnapshotBytesVersion & 0xFF) &&
                       static_cast<std::uint8_t>(bytes[9]) == (kSnapshotBytesVersion >> 8);
  if (current) {
    check(out == bytes, "decoding and encoding give back the input");
  } else {
    auto again = decode_snapshot_bytes(out);
    check(again.has_value() && again->memory == view->memory && again->vcpu_state == view->vcpu_state &&
              again->microvm_config == view->microvm_config,
          "an earlier version is written in the current one with the same contents");
  }
  auto owned = MicrovmSnapshot::from_bytes(bytes);
  check(owned.has_value() && owned->memory == view->memory && owned->vcpu_state == view->vcpu_state,
        "the owning decoder agrees with the borrowing one");
  return 0;
}
