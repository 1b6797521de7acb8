#pragma once

#include <cstdint>

namespace quorrel::protocol {

// The one serial port host and guest talk through: a polled 8250/16550 UART
// at the COM1 ports, no interrupts. The host models it
// (vm/kvm/devices/serial), the agent and the test guest drive it.
inline constexpr std::uint16_t kUartBase = 0x3F8;
inline constexpr std::uint16_t kUartPortCount = 8;

// Register offsets from kUartBase.
inline constexpr std::uint16_t kUartData = 0;   // receive / transmit (divisor low with DLAB)
inline constexpr std::uint16_t kUartIer = 1;    // interrupt enable (divisor high with DLAB)
inline constexpr std::uint16_t kUartIirFcr = 2; // interrupt identification (read) / FIFO control (write)
inline constexpr std::uint16_t kUartLcr = 3;    // line control
inline constexpr std::uint16_t kUartMcr = 4;    // modem control
inline constexpr std::uint16_t kUartLsr = 5;    // line status
inline constexpr std::uint16_t kUartMsr = 6;    // modem status
inline constexpr std::uint16_t kUartScr = 7;    // scratch

// Line status bits.
inline constexpr std::uint8_t kLsrDataReady = 0x01;
inline constexpr std::uint8_t kLsrTransmitHoldingEmpty = 0x20;
inline constexpr std::uint8_t kLsrTransmitterIdle = 0x40;

// Interrupt identification values and the FIFO-enabled bits.
inline constexpr std::uint8_t kIirNoInterrupt = 0x01;
inline constexpr std::uint8_t kIirDataAvailable = 0x04;
inline constexpr std::uint8_t kIirFifosEnabled = 0xC0;

// Line control: 8 data bits, no parity, 1 stop bit; the divisor latch bit.
inline constexpr std::uint8_t kLcr8N1 = 0x03;
inline constexpr std::uint8_t kLcrDivisorLatch = 0x80;

}  // namespace quorrel::protocol
