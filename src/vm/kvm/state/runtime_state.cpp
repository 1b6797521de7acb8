// Reader of the runtime state blob: checks the whole layout, then applies it
// to a backend created in restore mode.
#include "vm/kvm/state/runtime_state.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "core/io_error.h"
#include "vm/kvm/kvm_backend.h"
#include "vm/kvm/state/byte_cursor.h"
#include "core/little_endian.h"
#include "vm/kvm/state/task_register.h"

namespace quorrel::vm {

namespace {

using Clock = std::chrono::steady_clock;

// Builds the "failed to restore WHAT: …" backend error from an errno; callers pass errno straight
// after the failing ioctl, before another call can change it.
std::unexpected<MicrovmError> restore_failed(std::string_view what, int err) {
  return std::unexpected(MicrovmError::backend("failed to restore " + std::string(what) + ": " +
                                               core::IoError::from_errno(err).to_string()));
}

// Copies a structure read from the blob into aligned storage and hands it to KVM.
int apply(int fd, unsigned long request, std::string_view bytes) {
  // A blob slice can sit at any offset, so it is copied to aligned storage; the buffer is sized
  // for xsave (4096 bytes), the largest structure, and every slice passed in is one item's exact
  // size.
  alignas(16) unsigned char buffer[sizeof(kvm_abi::Xsave)];
  std::memcpy(buffer, bytes.data(), bytes.size());
  return ::ioctl(fd, request, buffer);
}

// Each irqchip's first four bytes are its chip id, which must equal its position; a first chip
// reading 1 fails with "snapshot has 1, expected 0". The stored slices borrow from the blob.
std::expected<void, MicrovmError> parse_vm_state(ByteCursor& cursor, ParsedRuntimeState& out) {
  auto clock = cursor.read_exact(sizeof(kvm_clock_data));
  if (!clock) return std::unexpected(clock.error());
  out.clock = *clock;
  auto pit = cursor.read_exact(sizeof(kvm_pit_state2));
  if (!pit) return std::unexpected(pit.error());
  out.pit = *pit;
  for (std::uint32_t expected = 0; expected < out.irqchips.size(); ++expected) {
    auto chip = cursor.read_exact(sizeof(kvm_irqchip));
    if (!chip) return std::unexpected(chip.error());
    const auto id = core::load_le<std::uint32_t>(*chip);
    if (id != expected) {
      return std::unexpected(MicrovmError::snapshot("irqchip ID mismatch: snapshot has " + std::to_string(id) +
                                                    ", expected " + std::to_string(expected)));
    }
    out.irqchips[expected] = *chip;
  }
  return {};
}

std::expected<VcpuStateRecord, MicrovmError> parse_vcpu_record(ByteCursor& cursor) {
  VcpuStateRecord record;
  for (std::size_t i = 0; i < record.items.size(); ++i) {
    auto bytes = cursor.read_exact(kVcpuStateItems[i].size);
    if (!bytes) return std::unexpected(bytes.error());
    record.items[i] = *bytes;
  }
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  // The size is computed in size_t, so no count can overflow it; the bytes are taken before the
  // limit check, so a count of 300 with 4800 bytes present fails on kMaxRestoredMsrs, while too
  // few bytes fail as a range error.
  auto entries = cursor.read_exact(std::size_t{*count} * sizeof(kvm_msr_entry));
  if (!entries) return std::unexpected(entries.error());
  if (*count > kMaxRestoredMsrs) return std::unexpected(MicrovmError::backend("The max size has been exceeded"));
  record.msr_count = *count;
  record.msr_entries = *entries;
  return record;
}

// Clock, PIT, then chips 0 to 2; the first failing ioctl stops the sequence and leaves the earlier
// ones applied.
std::expected<void, MicrovmError> apply_vm_state(const ParsedRuntimeState& parsed, int vm_fd) {
  if (apply(vm_fd, KVM_SET_CLOCK, parsed.clock) < 0) return restore_failed("KVM clock", errno);
  if (apply(vm_fd, KVM_SET_PIT2, parsed.pit) < 0) return restore_failed("PIT state", errno);
  for (std::size_t id = 0; id < parsed.irqchips.size(); ++id) {
    if (apply(vm_fd, KVM_SET_IRQCHIP, parsed.irqchips[id]) < 0) {
      return restore_failed("irqchip(" + std::to_string(id) + ") state", errno);
    }
  }
  return {};
}

// Follows kVcpuApplyOrder, so sregs go in first; only sregs is copied into a typed kvm_sregs, so
// its task register type can be adjusted for the host before KVM_SET_SREGS.
std::expected<void, MicrovmError> apply_vcpu_record(const VcpuStateRecord& record, int fd) {
  for (std::size_t i : kVcpuApplyOrder) {
    const auto& item = kVcpuStateItems[i];
    if (item.set_request == KVM_SET_SREGS) {
      kvm_sregs sregs;
      std::memcpy(&sregs, record.items[i].data(), sizeof(sregs));
      prepare_sregs_for_restore(sregs);
      if (::ioctl(fd, KVM_SET_SREGS, &sregs) < 0) return restore_failed(item.what, errno);
      continue;
    }
    if (apply(fd, item.set_request, record.items[i]) < 0) return restore_failed(item.what, errno);
  }
  // The table holds kMaxRestoredMsrs entries; parse_vcpu_record already capped msr_count there, so
  // the memcpy fits.
  auto msrs = std::make_unique<kvm_abi::MsrTable<kMaxRestoredMsrs>>();
  msrs->header.nmsrs = record.msr_count;
  std::memcpy(msrs->entries, record.msr_entries.data(), record.msr_entries.size());
  const int written = ::ioctl(fd, kvm_abi::kSetMsrs, msrs.get());
  if (written < 0) return std::unexpected(MicrovmError::backend_errno(errno));
  // KVM_SET_MSRS returns how many entries it set; fewer than msr_count, such as 30 of 32, fails as
  // a partial restore.
  if (static_cast<std::uint32_t>(written) < record.msr_count) {
    return std::unexpected(MicrovmError::backend("恢复 MSR 仅写入 " + std::to_string(written) + "/" +
                                                 std::to_string(record.msr_count) + " 项"));
  }
  return {};
}

}  // namespace

// Checks the layout in blob order without touching KVM; the returned slices borrow from state,
// which must outlive the result.
std::expected<ParsedRuntimeState, MicrovmError> parse_runtime_state(std::string_view state, std::size_t vcpu_count) {
  ByteCursor cursor(state);
  ParsedRuntimeState parsed;
  auto magic = cursor.read_exact(kRuntimeStateMagic.size());
  if (!magic) return std::unexpected(magic.error());
  // KVMSNAP2 sets legacy and KVMSNAP4 sets with_pending_output; any other magic except KVMSNAP3 is
  // refused. A blob shorter than eight bytes fails in read_exact first.
  parsed.legacy = *magic == kLegacyRuntimeStateMagic;
  const bool with_pending_output = *magic == kPendingOutputRuntimeStateMagic;
  parsed.with_pending_output = with_pending_output;
  if (!parsed.legacy && !with_pending_output && *magic != kRuntimeStateMagic) {
    return std::unexpected(MicrovmError::snapshot("KVM runtime snapshot magic mismatch"));
  }

  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  if (*count != vcpu_count) {
    return std::unexpected(MicrovmError::snapshot("vCPU count mismatch: snapshot has " + std::to_string(*count) +
                                                  ", current backend has " + std::to_string(vcpu_count)));
  }
  // Ids must run 0, 1, 2, … in position, so vCPUs listed as 1, 0 fail at the first id.
  for (std::uint64_t i = 0; i < vcpu_count; ++i) {
    auto id = cursor.read_u64();
    if (!id) return std::unexpected(id.error());
    if (*id != i) {
      return std::unexpected(MicrovmError::snapshot("vCPU ID mismatch: snapshot has " + std::to_string(*id) +
                                                    ", current is " + std::to_string(i)));
    }
  }

  if (!parsed.legacy) {
    if (auto ok = parse_vm_state(cursor, parsed); !ok) return std::unexpected(ok.error());
    for (std::size_t i = 0; i < vcpu_count; ++i) {
      auto record = parse_vcpu_record(cursor);
      if (!record) return std::unexpected(record.error());
      parsed.vcpus.push_back(*record);
    }
  }

  auto tail = read_backend_tail(cursor);
  if (!tail) return std::unexpected(tail.error());
  parsed.tail = std::move(*tail);
  // Only KVMSNAP4 has this section; a length above 1 MiB is refused before its bytes are read.
  if (with_pending_output) {
    auto length = cursor.read_u32();
    if (!length) return std::unexpected(length.error());
    if (*length > kMaxPendingGuestOutput) {
      return std::unexpected(MicrovmError::snapshot("pending guest output of " + std::to_string(*length) +
                                                    " bytes exceeds " + std::to_string(kMaxPendingGuestOutput)));
    }
    auto bytes = cursor.read_exact(*length);
    if (!bytes) return std::unexpected(bytes.error());
    parsed.pending_output.assign(bytes->begin(), bytes->end());
  }
  // A byte left after the last section fails the whole blob.
  if (!cursor.at_end()) return std::unexpected(MicrovmError::snapshot("unrecognized data at end of KVM runtime snapshot"));
  return parsed;
}

// Parses the whole blob before applying anything, so a format fault leaves the backend untouched;
// then VM-wide state, each vCPU record by index, and the host-side tail.
std::expected<RuntimeRestoreTimes, MicrovmError> restore_runtime_state(KvmBackend& backend, std::string_view state) {
  auto parsed = parse_runtime_state(state, backend.kvm_vm().vcpu_count());
  if (!parsed) return std::unexpected(parsed.error());

  RuntimeRestoreTimes times;
  // devices adds up the VM-wide ioctls and the tail restore, while the vCPU records are timed on
  // their own; in the legacy form only the tail span counts.
  Clock::duration devices{};
  if (!parsed->legacy) {
    auto started = Clock::now();
    if (auto ok = apply_vm_state(*parsed, backend.kvm_vm().vm_fd()); !ok) return std::unexpected(ok.error());
    devices += Clock::now() - started;
    started = Clock::now();
    for (std::size_t i = 0; i < parsed->vcpus.size(); ++i) {
      if (auto ok = apply_vcpu_record(parsed->vcpus[i], backend.kvm_vm().vcpu(i).fd()); !ok) return std::unexpected(ok.error());
    }
    times.vcpu = core::Duration::from_chrono(Clock::now() - started);
  }
  const auto started = Clock::now();
  // pending_output is empty unless the blob was KVMSNAP4.
  backend.restore_runtime_tail(std::move(parsed->tail));
  backend.channel().restore_pending_output(std::move(parsed->pending_output));
  // Every VM continued from captured state (restore, fork, golden clone)
  // starts with the RNG state of its siblings until the agent takes fresh
  // entropy, before the first operation.
  backend.status().fresh_entropy_due = true;
  devices += Clock::now() - started;
  times.devices = core::Duration::from_chrono(devices);
  return times;
}

}  // namespace quorrel::vm
