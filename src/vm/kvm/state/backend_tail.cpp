// The host-side tail of the runtime state blob.
#include "vm/kvm/state/backend_tail.h"

#include "vm/kvm/devices/serial/serial_protocol.h"
#include "vm/kvm/kvm_backend.h"
#include "core/little_endian.h"

namespace quorrel::vm {

namespace {

// Number of KvmExitReason values; codes 1 up to this are valid, and 0 stands for no exit recorded.
constexpr std::uint8_t kExitReasonCount = 4;

// Writes a u32 little-endian length, then the bytes; a block longer than 0xFFFFFFFF bytes fails
// instead of being truncated.
std::expected<void, MicrovmError> append_block(std::string& out, std::string_view block) {
  if (block.size() > 0xFFFFFFFFu) return std::unexpected(MicrovmError::snapshot("字节块长度超过 u32 上限"));
  core::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(block.size()));
  out.append(block);
  return {};
}

}  // namespace

// Tail layout: booted, ready and exit-code bytes, three length-prefixed blocks (last command,
// console output, serial input), seven UART register bytes, then five u64 LE boot-layout
// addresses; read_backend_tail reads the same order.
std::expected<void, MicrovmError> append_backend_tail(const BackendTail& tail, std::string& out) {
  out.push_back(tail.booted ? 1 : 0);
  out.push_back(tail.guest_ready ? 1 : 0);
  // An exit reason with value v is stored as v+1, so none stays 0 (e.g. value 2 becomes 3).
  out.push_back(static_cast<char>(tail.last_exit ? 1 + static_cast<std::uint8_t>(*tail.last_exit) : 0));
  if (auto ok = append_block(out, tail.last_command); !ok) return ok;
  if (auto ok = append_block(out, tail.console_output); !ok) return ok;
  // Copied into a contiguous string so append_block can take it as one view.
  const std::string input(tail.serial_input.begin(), tail.serial_input.end());
  if (auto ok = append_block(out, input); !ok) return ok;
  const auto& r = tail.serial_registers;
  for (std::uint8_t b : {r.ier, r.lcr, r.mcr, r.msr, r.scr, r.dll, r.dlm}) out.push_back(static_cast<char>(b));
  for (std::uint64_t a : {tail.kernel_entry, tail.kernel_end, tail.boot_params_addr, tail.cmdline_addr, tail.initrd_addr}) {
    core::append_le<std::uint64_t>(out, a);
  }
  return {};
}

std::expected<BackendTail, MicrovmError> read_backend_tail(ByteCursor& cursor) {
  BackendTail tail;
  auto booted = cursor.read_u8();
  if (!booted) return std::unexpected(booted.error());
  tail.booted = *booted != 0;
  auto ready = cursor.read_u8();
  if (!ready) return std::unexpected(ready.error());
  tail.guest_ready = *ready != 0;
  auto exit_code = cursor.read_u8();
  if (!exit_code) return std::unexpected(exit_code.error());
  // A code above kExitReasonCount has no KvmExitReason and fails the read instead of being cast.
  if (*exit_code > kExitReasonCount) {
    return std::unexpected(MicrovmError::snapshot("未知 KVM 退出原因编码: " + std::to_string(*exit_code)));
  }
  if (*exit_code != 0) tail.last_exit = static_cast<KvmExitReason>(*exit_code - 1);

  auto last_command = cursor.read_bytes();
  if (!last_command) return std::unexpected(last_command.error());
  tail.last_command = std::move(*last_command);
  auto console = cursor.read_bytes();
  if (!console) return std::unexpected(console.error());
  tail.console_output = std::move(*console);
  auto input = cursor.read_bytes();
  if (!input) return std::unexpected(input.error());
  tail.serial_input.assign(input->begin(), input->end());

  auto regs = cursor.read_exact(7);
  if (!regs) return std::unexpected(regs.error());
  auto reg = [&](std::size_t i) { return static_cast<std::uint8_t>((*regs)[i]); };
  // Positional initialisation: the serial register struct's members must follow the writer's order
  // ier, lcr, mcr, msr, scr, dll, dlm, or values land in the wrong registers.
  tail.serial_registers = {reg(0), reg(1), reg(2), reg(3), reg(4), reg(5), reg(6)};

  // Same order as written: entry, end, boot params, command line, initrd.
  for (std::uint64_t* a : {&tail.kernel_entry, &tail.kernel_end, &tail.boot_params_addr, &tail.cmdline_addr,
                           &tail.initrd_addr}) {
    auto v = cursor.read_u64();
    if (!v) return std::unexpected(v.error());
    *a = *v;
  }
  return tail;
}

// Collects the tail from the back end's status, the runner's last exit, the channel's transcript,
// the serial device and the VM's boot layout.
BackendTail KvmBackend::runtime_tail() const {
  BackendTail t;
  t.booted = status_.booted;
  t.guest_ready = status_.guest_ready;
  t.last_exit = runner_.last_exit();
  t.last_command = channel_.last_command();
  t.console_output = channel_.console_output();
  t.serial_input = channel_.serial().input();
  t.serial_registers = channel_.serial().registers();
  const BootLayout& layout = vm_.layout();
  t.kernel_entry = layout.kernel_entry;
  t.kernel_end = layout.kernel_end;
  t.boot_params_addr = layout.boot_params_addr;
  t.cmdline_addr = layout.cmdline_addr;
  t.initrd_addr = layout.initrd_addr;
  return t;
}

// Inverse of runtime_tail: each part goes back where it was taken from, with the strings and
// serial input moved out of the tail.
void KvmBackend::restore_runtime_tail(BackendTail tail) {
  status_.booted = tail.booted;
  status_.guest_ready = tail.guest_ready;
  runner_.restore_last_exit(tail.last_exit);
  channel_.restore_transcript(std::move(tail.last_command), std::move(tail.console_output));
  channel_.serial().restore(std::move(tail.serial_input), tail.serial_registers);
  vm_.restore_layout(BootLayout{tail.kernel_entry, tail.kernel_end, tail.boot_params_addr, tail.cmdline_addr,
                                tail.initrd_addr});
}

}  // namespace quorrel::vm
