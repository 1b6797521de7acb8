/*
 * Emulates the UART's registers for the guest's port I/O. Each port becomes an offset from
 * kSerialPortBase. The LCR divisor-latch bit redirects offsets 0 and 1 to the divisor registers.
 * Guest reads of the receive register drain the host input queue. Writes update the register copy
 * and report which bytes are transmitted.
 */
#include "vm/kvm/devices/serial/serial_device.h"

namespace quorrel::vm {

std::uint8_t SerialDevice::read_register(std::uint16_t offset) {
  using namespace protocol;
  const bool pending = !input_.empty();
  switch (offset) {
    case kUartData:
      // With DLAB set, offset 0 is the divisor low byte and nothing is popped.
      if (dlab()) return regs_.dll;
      // An empty queue reads as 0 rather than blocking.
      if (!pending) return 0x00;
      {
        const std::uint8_t b = input_.front();
        input_.pop_front();
        return b;
      }
    case kUartIer: return dlab() ? regs_.dlm : regs_.ier;
    // IIR reports data available whenever the queue is non-empty, even though no interrupt is ever
    // raised.
    case kUartIirFcr: return pending ? kIirDataAvailable : kIirNoInterrupt;
    case kUartLcr: return regs_.lcr;
    case kUartMcr: return regs_.mcr;
    case kUartLsr:  // the transmitter is always empty and idle
      return kLsrTransmitterIdle | kLsrTransmitHoldingEmpty | (pending ? kLsrDataReady : 0);
    case kUartMsr: return regs_.msr;
    case kUartScr: return regs_.scr;
    default: return 0x00;
  }
}

void SerialDevice::read(std::uint16_t port, std::span<std::uint8_t> data) {
  const std::uint16_t offset = port - kSerialPortBase;
  // Gives the same bytes as calling read_register once per byte, without the switch for each byte.
  if (offset == protocol::kUartData && !dlab()) {
    // Fast path for `rep insb` from the receive register.
    for (auto& b : data) {
      if (input_.empty()) {
        b = 0x00;
      } else {
        b = input_.front();
        input_.pop_front();
      }
    }
    return;
  }
  // For other registers every byte gets the same value, since none of them change when read.
  for (auto& b : data) b = read_register(offset);
}

bool SerialDevice::write_register(std::uint16_t port, std::uint8_t value) {
  using namespace protocol;
  switch (port - kSerialPortBase) {
    case kUartData:
      // A transmitted byte is not stored anywhere; the caller forwards it.
      if (!dlab()) return true;
      regs_.dll = value;
      return false;
    case kUartIer:
      (dlab() ? regs_.dlm : regs_.ier) = value;
      return false;
    case kUartLcr: regs_.lcr = value; return false;
    case kUartMcr: regs_.mcr = value; return false;
    case kUartScr: regs_.scr = value; return false;
    default: return false;  // FCR, LSR and MSR writes are ignored
  }
}

}  // namespace quorrel::vm
