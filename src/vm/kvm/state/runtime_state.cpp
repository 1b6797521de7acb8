// Reader of the runtime state blob: checks the layout, then applies it to a
// backend created in restore mode.
#include "vm/kvm/state/runtime_state.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "core/io_error.h"
#include "vm/kvm/kvm_backend.h"
#include "vm/kvm/state/backend_tail.h"
#include "vm/kvm/state/byte_cursor.h"
#include "vm/kvm/state/little_endian.h"

namespace quorrel::vm {

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<MicrovmError> restore_failed(std::string_view what, int err) {
  return std::unexpected(MicrovmError::backend("failed to restore " + std::string(what) + ": " +
                                               core::IoError::from_errno(err).to_string()));
}

// Copies a structure read from the blob into aligned storage and hands it to KVM.
int apply(int fd, unsigned long request, std::string_view bytes) {
  alignas(16) unsigned char buffer[sizeof(kvm_abi::Xsave)];
  std::memcpy(buffer, bytes.data(), bytes.size());
  return ::ioctl(fd, request, buffer);
}

std::expected<void, MicrovmError> restore_vm_state(ByteCursor& cursor, int vm_fd) {
  auto clock = cursor.read_exact(sizeof(kvm_clock_data));
  if (!clock) return std::unexpected(clock.error());
  if (apply(vm_fd, KVM_SET_CLOCK, *clock) < 0) return restore_failed("KVM clock", errno);

  auto pit = cursor.read_exact(sizeof(kvm_pit_state2));
  if (!pit) return std::unexpected(pit.error());
  if (apply(vm_fd, KVM_SET_PIT2, *pit) < 0) return restore_failed("PIT state", errno);

  for (std::uint32_t expected = 0; expected < 3; ++expected) {
    auto chip = cursor.read_exact(sizeof(kvm_irqchip));
    if (!chip) return std::unexpected(chip.error());
    const auto id = load_le<std::uint32_t>(*chip);
    if (id != expected) {
      return std::unexpected(MicrovmError::snapshot("irqchip ID mismatch: snapshot has " + std::to_string(id) +
                                                    ", expected " + std::to_string(expected)));
    }
    if (apply(vm_fd, KVM_SET_IRQCHIP, *chip) < 0) {
      return restore_failed("irqchip(" + std::to_string(id) + ") state", errno);
    }
  }
  return {};
}

// One vCPU record: every structure is read (and the record thereby checked)
// before any of it is applied.
std::expected<void, MicrovmError> restore_vcpu(ByteCursor& cursor, int fd) {
  std::array<std::string_view, kVcpuStateItems.size()> items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto bytes = cursor.read_exact(kVcpuStateItems[i].size);
    if (!bytes) return std::unexpected(bytes.error());
    items[i] = *bytes;
  }
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  auto entries = cursor.read_exact(std::size_t{*count} * sizeof(kvm_msr_entry));
  if (!entries) return std::unexpected(entries.error());
  if (*count > kMaxRestoredMsrs) return std::unexpected(MicrovmError::backend("The max size has been exceeded"));

  for (std::size_t i : kVcpuApplyOrder) {
    const auto& item = kVcpuStateItems[i];
    if (apply(fd, item.set_request, items[i]) < 0) return restore_failed(item.what, errno);
  }

  auto msrs = std::make_unique<kvm_abi::MsrTable<kMaxRestoredMsrs>>();
  msrs->header.nmsrs = *count;
  std::memcpy(msrs->entries, entries->data(), entries->size());
  const int written = ::ioctl(fd, kvm_abi::kSetMsrs, msrs.get());
  if (written < 0) return std::unexpected(MicrovmError::backend_errno(errno));
  if (static_cast<std::uint32_t>(written) < *count) {
    return std::unexpected(MicrovmError::backend("恢复 MSR 仅写入 " + std::to_string(written) + "/" +
                                                 std::to_string(*count) + " 项"));
  }
  return {};
}

}  // namespace

std::expected<RuntimeRestoreTimes, MicrovmError> restore_runtime_state(KvmBackend& backend, std::string_view state) {
  ByteCursor cursor(state);
  auto magic = cursor.read_exact(kRuntimeStateMagic.size());
  if (!magic) return std::unexpected(magic.error());
  const bool full = *magic == kRuntimeStateMagic;
  if (!full && *magic != kLegacyRuntimeStateMagic) {
    return std::unexpected(MicrovmError::snapshot("KVM runtime snapshot magic mismatch"));
  }

  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  const std::size_t vcpus = backend.vcpu_count();
  if (*count != vcpus) {
    return std::unexpected(MicrovmError::snapshot("vCPU count mismatch: snapshot has " + std::to_string(*count) +
                                                  ", current backend has " + std::to_string(vcpus)));
  }
  for (std::uint64_t i = 0; i < vcpus; ++i) {
    auto id = cursor.read_u64();
    if (!id) return std::unexpected(id.error());
    if (*id != i) {
      return std::unexpected(MicrovmError::snapshot("vCPU ID mismatch: snapshot has " + std::to_string(*id) +
                                                    ", current is " + std::to_string(i)));
    }
  }

  RuntimeRestoreTimes times;
  Clock::duration devices{};
  if (full) {
    auto started = Clock::now();
    if (auto ok = restore_vm_state(cursor, backend.vm_fd()); !ok) return std::unexpected(ok.error());
    devices += Clock::now() - started;

    started = Clock::now();
    for (std::size_t i = 0; i < vcpus; ++i) {
      if (auto ok = restore_vcpu(cursor, backend.vcpu(i).fd()); !ok) return std::unexpected(ok.error());
    }
    times.vcpu = core::Duration::from_chrono(Clock::now() - started);
  }

  const auto tail_started = Clock::now();
  auto tail = read_backend_tail(cursor);
  if (!tail) return std::unexpected(tail.error());
  backend.restore_runtime_tail(std::move(*tail));
  devices += Clock::now() - tail_started;

  if (!cursor.at_end()) return std::unexpected(MicrovmError::snapshot("unrecognized data at end of KVM runtime snapshot"));
  times.devices = core::Duration::from_chrono(devices);
  return times;
}

}  // namespace quorrel::vm
