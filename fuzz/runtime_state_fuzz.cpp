// The runtime state blob reader. The first byte picks the vCPU count the
// blob must describe (1 to 4); the rest is the blob.
//
// Every failure is a snapshot-format error (or the MSR-count limit); a blob
// that is accepted is rebuilt from its parsed parts, and the rebuilt blob
// must be accepted with the same parts and rebuild to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "core/little_endian.h"
#include "vm/kvm/state/runtime_state.h"

namespace {

using namespace quorrel::vm;
using quorrel::fuzzing::check;

std::string rebuild(const ParsedRuntimeState& p, std::size_t vcpu_count) {
  std::string out(p.legacy                ? kLegacyRuntimeStateMagic
                  : p.with_pending_output ? kPendingOutputRuntimeStateMagic
                                          : kRuntimeStateMagic);
  quorrel::core::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(vcpu_count));
  for (std::uint64_t i = 0; i < vcpu_count; ++i) quorrel::core::append_le<std::uint64_t>(out, i);
  if (!p.legacy) {
    out.append(p.clock);
    out.append(p.pit);
    for (auto chip : p.irqchips) out.append(chip);
    for (const auto& record : p.vcpus) {
      for (auto item : record.items) out.append(item);
      quorrel::core::append_le<std::uint32_t>(out, record.msr_count);
      out.append(record.msr_entries);
    }
  }
  check(append_backend_tail(p.tail, out).has_value(), "a parsed tail can be written");
  if (p.with_pending_output) {
    quorrel::core::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(p.pending_output.size()));
    out.append(p.pending_output);
  }
  return out;
}

bool same_parts(const ParsedRuntimeState& a, const ParsedRuntimeState& b) {
  if (a.legacy != b.legacy || a.with_pending_output != b.with_pending_output ||
      a.pending_output != b.pending_output || a.clock != b.clock || a.pit != b.pit || a.irqchips != b.irqchips || !(a.tail == b.tail)) {
    return false;
  }
  if (a.vcpus.size() != b.vcpus.size()) return false;
  for (std::size_t i = 0; i < a.vcpus.size(); ++i) {
    if (a.vcpus[i].items != b.vcpus[i].items || a.vcpus[i].msr_count != b.vcpus[i].msr_count ||
        a.vcpus[i].msr_entries != b.vcpus[i].msr_entries) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t vcpus = 1 + data[0] % 4;
  const std::string_view blob(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto parsed = parse_runtime_state(blob, vcpus);
  if (!parsed) {
    const auto& e = parsed.error();
    check(e.kind() == MicrovmError::Kind::Snapshot || e.to_string() == "KVM backend error: The max size has been exceeded",
          "format faults are snapshot-format errors");
    return 0;
  }
  check(parsed->vcpus.size() == (parsed->legacy ? 0 : vcpus), "one record per vCPU in the full form");
  const std::string rebuilt = rebuild(*parsed, vcpus);
  auto again = parse_runtime_state(rebuilt, vcpus);
  check(again.has_value(), "a rebuilt blob is accepted");
  check(same_parts(*parsed, *again), "a rebuilt blob has the same parts");
  check(rebuild(*again, vcpus) == rebuilt, "rebuilding is stable");
  check(rebuilt.size() == blob.size(), "rebuilding keeps the length");
  return 0;
}
