// The byte snapshot reader. The format has exactly one encoding per
// snapshot, so whatever the reader accepts must be written back byte for
// byte; every failure is a snapshot-format error.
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
  check(out == bytes, "decoding and encoding give back the input");
  auto owned = MicrovmSnapshot::from_bytes(bytes);
  check(owned.has_value() && owned->memory == view->memory && owned->vcpu_state == view->vcpu_state,
        "the owning decoder agrees with the borrowing one");
  return 0;
}
