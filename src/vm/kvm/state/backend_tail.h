#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>

#include "vm/kvm/devices/serial/serial_device.h"
#include "vm/kvm/vcpu_runner.h"
#include "vm/kvm/state/byte_cursor.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// The host-side state of a KvmBackend that its guest depends on, saved at
// the end of the runtime state blob:
//   u8 booted | u8 guest_ready | u8 last_exit (0 none, 1 + KvmExitReason)
//   | u32 len + last_command | u32 len + console_output
//   | u32 len + pending serial input | 7 serial registers (IER LCR MCR MSR SCR DLL DLM)
//   | u64 kernel entry | u64 kernel end | u64 boot parameters | u64 command line | u64 initrd
struct BackendTail {
  bool booted = false;
  bool guest_ready = false;
  std::optional<KvmExitReason> last_exit;
  std::string last_command;
  std::string console_output;
  std::deque<std::uint8_t> serial_input;
  SerialDevice::Registers serial_registers;
  std::uint64_t kernel_entry = 0;
  std::uint64_t kernel_end = 0;
  std::uint64_t boot_params_addr = 0;
  std::uint64_t cmdline_addr = 0;
  std::uint64_t initrd_addr = 0;

  friend bool operator==(const BackendTail&, const BackendTail&) = default;
};

// Fails with "字节块长度超过 u32 上限" when a block does not fit a u32 length.
std::expected<void, MicrovmError> append_backend_tail(const BackendTail& tail, std::string& out);
// A last_exit byte above 4 fails with "未知 KVM 退出原因编码: {byte}".
std::expected<BackendTail, MicrovmError> read_backend_tail(ByteCursor& cursor);

}  // namespace quorrel::vm
