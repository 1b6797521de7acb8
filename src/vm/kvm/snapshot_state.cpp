// Capture of a KvmBackend: guest memory and the runtime state blob.
#include <linux/kvm.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "vm/kvm/cpu_msrs.h"
#include "vm/kvm/kvm_abi.h"
#include "vm/kvm/kvm_backend.h"
#include "vm/kvm/state/backend_tail.h"
#include "core/little_endian.h"
#include "vm/kvm/state/runtime_state.h"

namespace quorrel::vm {

namespace {

// Reads errno at the call, so it must come straight after the failing ioctl, before anything else
// can overwrite errno.
std::unexpected<MicrovmError> os_error() { return std::unexpected(MicrovmError::backend_errno(errno)); }

template <class T>
void append_raw(std::string& out, const T& value) {
  // Appends the object's bytes as they lie in host memory, padding included, so the blob reads
  // back only with the same struct layout.
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// An exit to user space finishes its port or MMIO access only when the vCPU
// is entered again; until then the registers (and, for string I/O, guest
// memory) do not reflect it. Entering with immediate_exit set completes the
// access and returns before any guest instruction runs.
std::expected<void, MicrovmError> complete_pending_io(const Vcpu& vcpu) {
  vcpu.run()->immediate_exit = 1;
  const int rc = ::ioctl(vcpu.fd(), KVM_RUN, 0);
  const int err = errno;
  vcpu.run()->immediate_exit = 0;
  // EINTR is the expected outcome with immediate_exit set: the pending access is finished and the
  // vCPU stopped before any guest instruction.
  if (rc < 0 && err == EINTR) return {};
  if (rc < 0) return std::unexpected(MicrovmError::backend_errno(err));
  // A return of 0 means KVM_RUN produced a new exit instead of stopping at once, so the capture
  // fails and names that exit reason.
  return std::unexpected(MicrovmError::backend("vCPU left a pending exit unfinished before snapshot: exit_reason=" +
                                               std::to_string(vcpu.run()->exit_reason)));
}

// VM-wide state goes in a fixed order (clock, PIT, then three interrupt-controller chips), and a
// reader takes it back in that order.
std::expected<void, MicrovmError> append_vm_state(int vm_fd, std::string& blob) {
  kvm_clock_data clock{};
  if (::ioctl(vm_fd, KVM_GET_CLOCK, &clock) < 0) return os_error();
  append_raw(blob, clock);
  kvm_pit_state2 pit{};
  if (::ioctl(vm_fd, KVM_GET_PIT2, &pit) < 0) return os_error();
  append_raw(blob, pit);
  for (std::uint32_t chip = 0; chip < 3; ++chip) {
    kvm_irqchip irqchip{};
    irqchip.chip_id = chip;
    if (::ioctl(vm_fd, KVM_GET_IRQCHIP, &irqchip) < 0) return os_error();
    append_raw(blob, irqchip);
  }
  return {};
}

// kCpuStateMsrs, then every MSR of kGuestKernelMsrs that KVM can read on
// this vCPU (which of them exist depends on the host kernel and CPU).
std::vector<std::uint32_t> snapshot_msr_indices(int vcpu_fd) {
  std::vector<std::uint32_t> indices(kCpuStateMsrs.begin(), kCpuStateMsrs.end());
  for (std::uint32_t index : kGuestKernelMsrs) {
    kvm_abi::MsrTable<1> probe;
    probe.header.nmsrs = 1;
    probe.entries[0].index = index;
    // KVM_GET_MSRS returns how many entries it read, stopping at the first it cannot read, so 1
    // means this MSR exists here.
    if (::ioctl(vcpu_fd, kvm_abi::kGetMsrs, &probe) == 1) indices.push_back(index);
  }
  return indices;
}

std::expected<void, MicrovmError> append_vcpu_record(int fd, std::string& blob) {
  // Sized and aligned for the XSAVE area; the memset and ioctl assume every item in
  // kVcpuStateItems fits in it.
  alignas(16) unsigned char buffer[sizeof(kvm_abi::Xsave)];
  for (const auto& item : kVcpuStateItems) {
    std::memset(buffer, 0, item.size);
    if (::ioctl(fd, item.get_request, buffer) < 0) return os_error();
    blob.append(reinterpret_cast<const char*>(buffer), item.size);
  }

  const auto indices = snapshot_msr_indices(fd);
  // Heap-allocated table of kMaxRestoredMsrs entries; the indices must not outnumber it, since the
  // loop below writes entries[i] for each one.
  auto msrs = std::make_unique<kvm_abi::MsrTable<kMaxRestoredMsrs>>();
  msrs->header.nmsrs = static_cast<std::uint32_t>(indices.size());
  for (std::size_t i = 0; i < indices.size(); ++i) msrs->entries[i].index = indices[i];
  const int read = ::ioctl(fd, kvm_abi::kGetMsrs, msrs.get());
  if (read < 0) return os_error();
  // A short count means KVM stopped at an MSR it could not read, and a partial list is refused
  // instead of saved.
  if (static_cast<std::size_t>(read) != indices.size()) {
    return std::unexpected(MicrovmError::backend("snapshot MSR read only " + std::to_string(read) + "/" +
                                                 std::to_string(indices.size()) + " entries"));
  }
  core::append_le<std::uint32_t>(blob, static_cast<std::uint32_t>(read));
  for (int i = 0; i < read; ++i) append_raw(blob, msrs->entries[i]);
  return {};
}

}  // namespace

std::expected<std::string_view, MicrovmError> KvmBackend::memory_image() const {
  // The first memory_mb MiB of guest memory, e.g. memory_mb 256 gives 256 * 1048576 = 268435456
  // bytes.
  auto image = vm_.memory().slice(0, std::uint64_t{microvm_config_.memory_mb} * 1048576);
  if (!image) return std::unexpected(MicrovmError::backend(image.error()));
  return std::string_view(reinterpret_cast<const char*>(image->data()), image->size());
}

std::expected<std::string, MicrovmError> KvmBackend::snapshot_runtime_state() {
  // Only a booted VM with a vCPU can hold a half-finished exit; finishing it first makes registers
  // and guest memory match what the guest saw.
  if (status_.booted && vm_.vcpu_count() > 0) {
    if (auto ok = complete_pending_io(vm_.vcpu(0)); !ok) return std::unexpected(ok.error());
  }
  // Writes still queued in KVM's ring are guest output like the rest.
  channel_.drain_serial_ring();
  const std::string& pending_output = channel_.pending_output();
  // Bounded here, which also keeps the u32 length written at the end in range.
  if (pending_output.size() > kMaxPendingGuestOutput) {
    return std::unexpected(MicrovmError::snapshot("pending guest output exceeds " + std::to_string(kMaxPendingGuestOutput) +
                                                  " bytes"));
  }
  const bool with_pending_output = !pending_output.empty();
  // The magic tells a reader whether a pending-output block follows the backend tail.
  std::string blob(with_pending_output ? kPendingOutputRuntimeStateMagic : kRuntimeStateMagic);
  if (vm_.vcpu_count() > 0xFFFFFFFFu) return std::unexpected(MicrovmError::snapshot("vCPU count exceeds u32 limit"));
  core::append_le<std::uint32_t>(blob, static_cast<std::uint32_t>(vm_.vcpu_count()));
  for (std::uint64_t id = 0; id < vm_.vcpu_count(); ++id) core::append_le<std::uint64_t>(blob, id);

  if (auto ok = append_vm_state(vm_.vm_fd(), blob); !ok) return std::unexpected(ok.error());
  for (const auto& vcpu : vm_.vcpus()) {
    if (auto ok = append_vcpu_record(vcpu.fd(), blob); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = append_backend_tail(runtime_tail(), blob); !ok) return std::unexpected(ok.error());
  if (with_pending_output) {
    core::append_le<std::uint32_t>(blob, static_cast<std::uint32_t>(pending_output.size()));
    blob.append(pending_output);
  }
  return blob;
}

std::expected<CapturedState, MicrovmError> KvmBackend::snapshot_state() {
  // Runtime state comes first: it finishes any pending I/O, which for string I/O writes guest
  // memory, so the memory copy below includes it.
  auto state = snapshot_runtime_state();
  if (!state) return std::unexpected(state.error());
  auto image = memory_image();
  if (!image) return std::unexpected(image.error());
  CapturedState captured{{}, std::move(*state)};
  // resize_and_overwrite hands over an uninitialised buffer, so it is not zero-filled before the
  // copy; advise_huge_pages runs on it before memcpy touches it.
  captured.memory.resize_and_overwrite(image->size(), [&](char* p, std::size_t n) {
    advise_huge_pages(p, n);
    std::memcpy(p, image->data(), n);
    return n;
  });
  return captured;
}

}  // namespace quorrel::vm
