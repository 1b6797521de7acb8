// One KVM_RUN of the first vCPU and the emulation of the exit that ends it.
#include <linux/kvm.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "vm/kvm/vcpu_runner.h"

#ifndef KVM_EXIT_MEMORY_FAULT
#define KVM_EXIT_MEMORY_FAULT 39
#endif
#ifndef EHWPOISON
#define EHWPOISON 133
#endif

namespace quorrel::vm {

namespace {

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
  return buf;
}

// Value a guest read of a port other than the UART sees, byte by byte.
void fill_port_read(std::uint16_t port, std::uint8_t* data, std::size_t len) {
  if (port == 0x61 && len == 1) {
    data[0] = 0x20;  // PIT channel 2 output high: delay loops terminate
  } else if (port == 0x64 && len == 1) {
    data[0] = 0x00;  // keyboard controller idle
  } else if (port >= 0xCFC && port <= 0xCFF) {
    std::memset(data, 0xFF, len);  // no PCI device answers
  } else {
    std::memset(data, 0, len);
  }
}

std::string describe_exit(const kvm_run& run) {
  std::string s = "exit_reason=" + std::to_string(run.exit_reason);
  switch (run.exit_reason) {
    case KVM_EXIT_UNKNOWN:
      return s + " (Unknown, hardware_exit_reason=" + hex(run.hw.hardware_exit_reason) + ")";
    case KVM_EXIT_EXCEPTION:
      return s + " (Exception, exception=" + std::to_string(run.ex.exception) +
             ", error_code=" + hex(run.ex.error_code) + ")";
    case KVM_EXIT_HYPERCALL: return s + " (Hypercall, nr=" + std::to_string(run.hypercall.nr) + ")";
    case KVM_EXIT_DEBUG: return s + " (Debug, pc=" + hex(run.debug.arch.pc) + ")";
    case KVM_EXIT_IRQ_WINDOW_OPEN: return s + " (IrqWindowOpen)";
    case KVM_EXIT_FAIL_ENTRY:
      return s + " (FailEntry, hardware_entry_failure_reason=" + hex(run.fail_entry.hardware_entry_failure_reason) + ")";
    case KVM_EXIT_INTR: return s + " (Intr)";
    case KVM_EXIT_NMI: return s + " (Nmi)";
    case KVM_EXIT_SYSTEM_EVENT: return s + " (SystemEvent, type=" + std::to_string(run.system_event.type) + ")";
    case KVM_EXIT_MEMORY_FAULT: return s + " (MemoryFault)";
    default: return s;
  }
}

}  // namespace

std::string_view exit_reason_name(KvmExitReason r) {
  switch (r) {
    case KvmExitReason::Io: return "Io";
    case KvmExitReason::Hlt: return "Hlt";
    case KvmExitReason::Shutdown: return "Shutdown";
    case KvmExitReason::InternalError: return "InternalError";
  }
  return "?";
}

VcpuRunner::VcpuRunner(KvmVm& vm, GuestChannel& channel, BackendStatus& status, core::Duration watchdog_grace,
                       GuestHttpHandler serve_http)
    : vm_(vm), channel_(channel), status_(status), watchdog_grace_(watchdog_grace), serve_http_(std::move(serve_http)) {}

void VcpuRunner::forget_diagnostics() {
  last_exit_.reset();
  last_io_.reset();
  io_history_.clear();
}

void VcpuRunner::push_io_detail(const char* what, const char* where, std::uint64_t address, std::size_t len) {
  // Formatted in place and stored in strings whose storage is reused: this
  // runs on every exit of a guest operation.
  char line[80];
  const int n = std::snprintf(line, sizeof line, "%s %s=%#llx size=%zu", what, where,
                              static_cast<unsigned long long>(address), len);
  const std::string_view text(line, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof line) - 1)));
  if (last_io_) {
    last_io_->assign(text);
  } else {
    last_io_.emplace(text);
  }
  if (io_history_.size() < kIoHistoryCapacity) {
    io_history_.emplace_back(text);
    return;
  }
  std::string oldest = std::move(io_history_.front());
  io_history_.pop_front();
  oldest.assign(text);
  io_history_.push_back(std::move(oldest));
}

std::expected<VcpuRunWatchdog, MicrovmError> VcpuRunner::start_watchdog(core::Duration timeout) {
  if (vm_.vcpu_count() == 0) return std::unexpected(MicrovmError::backend("at least one vCPU is required"));
  // With an interruption check installed the vCPU thread must come back to
  // ask it even while the guest sits halted inside KVM_RUN.
  std::optional<core::Duration> tick;
  if (interruption_check() != nullptr) tick = kInterruptionCheckPeriod;
  return VcpuRunWatchdog::start(vm_.vcpu(0).run(), timeout, tick);
}

std::expected<VcpuStepOutcome, MicrovmError> VcpuRunner::run_vcpu_step(FrameBuffer& frame_buffer,
                                                                       ResponseCollector* collector,
                                                                       const VcpuRunWatchdog* watchdog) {
  if (vm_.vcpu_count() == 0) return std::unexpected(MicrovmError::backend("at least one vCPU is required"));
  // Guest bytes left after an earlier result come first, then the exit that
  // waited behind them; the vCPU runs only when both are done.
  auto earlier = channel_.parse_pending_output(frame_buffer, collector, status_.guest_ready);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  if (earlier->has_value()) return VcpuStepOutcome(std::move(**earlier));
  if (deferred_step_) {
    auto step = std::move(*deferred_step_);
    deferred_step_.reset();
    return step;
  }
  const Vcpu& vcpu = vm_.vcpu(0);
  kvm_run& run = *vcpu.run();
  const int rc = ::ioctl(vcpu.fd(), KVM_RUN, 0);
  const int err = errno;
  ++vcpu_runs_;
  // Whatever the guest queued before this exit happened before it.
  channel_.drain_serial_ring();
  std::expected<VcpuStepOutcome, MicrovmError> step = KvmExitReason::Io;
  if (rc < 0) {
    if ((err == EFAULT || err == EHWPOISON) && run.exit_reason == KVM_EXIT_MEMORY_FAULT) {
      last_exit_ = KvmExitReason::InternalError;
      step = std::unexpected(MicrovmError::backend("unhandled vCPU exit: " + describe_exit(run)));
    } else {
      const bool signalled = err == EINTR || err == EAGAIN;
      // Cleared before `fired` is read: the watchdog sets `fired` before
      // immediate_exit, so an expiry is either seen here or still pending
      // in immediate_exit for the next KVM_RUN.
      if (signalled) __atomic_store_n(&run.immediate_exit, 0, __ATOMIC_SEQ_CST);
      const std::string text = core::IoError::from_errno(err).to_string();
      if (watchdog != nullptr && watchdog->fired()) {
        step = std::unexpected(MicrovmError::backend("KVM_RUN interrupted by watchdog: " + text));
      } else if (signalled) {
        // A signal for this process (or a tick of the watchdog): the
        // operation's loop asks the interruption check and goes on.
        signal_interrupted_ = true;
      } else {
        step = std::unexpected(MicrovmError::backend(text));
      }
    }
  } else {
    step = handle_exit(run, collector);
  }
  auto parsed = channel_.parse_pending_output(frame_buffer, collector, status_.guest_ready);
  if (parsed && !parsed->has_value()) return step;
  // A result or a protocol error of bytes sent before this exit comes
  // first. An exit with nothing to report needs no keeping, nor does a
  // KVM_RUN that was merely interrupted (the watchdog's kick): what the
  // guest completed before it wins.
  const bool plain_io =
      step && std::holds_alternative<KvmExitReason>(*step) && std::get<KvmExitReason>(*step) == KvmExitReason::Io;
  const bool interrupted = rc < 0 && (err == EINTR || err == EAGAIN);
  if (!plain_io && !interrupted) deferred_step_ = std::move(step);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return VcpuStepOutcome(std::move(**parsed));
}

std::expected<VcpuStepOutcome, MicrovmError> VcpuRunner::handle_exit(kvm_run& run, ResponseCollector* collector) {
  const bool record = collector != nullptr;
  switch (run.exit_reason) {
    case KVM_EXIT_IO: {
      auto* data = reinterpret_cast<std::uint8_t*>(&run) + run.io.data_offset;
      const std::size_t len = std::size_t{run.io.size} * run.io.count;
      const std::uint16_t port = run.io.port;
      const bool serial = is_serial_port(port);
      if (run.io.direction == KVM_EXIT_IO_IN) {
        if (record) push_io_detail(serial ? "serial in" : "pio in", "port", port, len);
        if (serial) {
          channel_.serial().read(port, std::span(data, len));
        } else {
          fill_port_read(port, data, len);
        }
        last_exit_ = KvmExitReason::Io;
        return KvmExitReason::Io;
      }
      if (record) push_io_detail(serial ? "serial out" : "pio out", "port", port, len);
      if (serial) {
        channel_.accept_serial_write(port, std::span<const std::uint8_t>(data, len));
        last_exit_ = KvmExitReason::Io;
        return KvmExitReason::Io;
      }
      if (port == 0x64 && len == 1 && data[0] == 0xFE) {
        last_exit_ = KvmExitReason::Shutdown;  // keyboard-controller reset line
        return KvmExitReason::Shutdown;
      }
      last_exit_ = KvmExitReason::Io;
      return KvmExitReason::Io;
    }
    case KVM_EXIT_MMIO: {
      const std::size_t len = std::min<std::size_t>(run.mmio.len, sizeof run.mmio.data);
      if (run.mmio.is_write) {
        // A write into the read-only image slot: dropped, the mapping stays
        // as it is and the guest carries on.
        const bool image = vm_.image().contains(run.mmio.phys_addr);
        if (image) vm_.count_refused_image_write();
        if (record) push_io_detail(image ? "image write refused" : "mmio write", "addr", run.mmio.phys_addr, len);
      } else {
        if (record) push_io_detail("mmio read", "addr", run.mmio.phys_addr, len);
        std::memset(run.mmio.data, 0, len);
      }
      last_exit_ = KvmExitReason::Io;
      return KvmExitReason::Io;
    }
    case KVM_EXIT_HLT: last_exit_ = KvmExitReason::Hlt; return KvmExitReason::Hlt;
    case KVM_EXIT_SHUTDOWN: last_exit_ = KvmExitReason::Shutdown; return KvmExitReason::Shutdown;
    case KVM_EXIT_INTERNAL_ERROR:
      last_exit_ = KvmExitReason::InternalError;
      return std::unexpected(MicrovmError::backend("vCPU entered KVM_EXIT_INTERNAL_ERROR"));
    default:
      last_exit_ = KvmExitReason::InternalError;
      return std::unexpected(MicrovmError::backend("unhandled vCPU exit: " + describe_exit(run)));
  }
}

}  // namespace quorrel::vm
