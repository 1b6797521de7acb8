// The host-side tail of the runtime state blob.
#include "vm/kvm/state/backend_tail.h"

#include "vm/kvm/devices/serial/serial_protocol.h"
#include "core/little_endian.h"

namespace quorrel::vm {

namespace {

constexpr std::uint8_t kExitReasonCount = 4;

std::expected<void, MicrovmError> append_block(std::string& out, std::string_view block) {
  if (block.size() > 0xFFFFFFFFu) return std::unexpected(MicrovmError::snapshot("字节块长度超过 u32 上限"));
  core::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(block.size()));
  out.append(block);
  return {};
}

}  // namespace

std::expected<void, MicrovmError> append_backend_tail(const BackendTail& tail, std::string& out) {
  out.push_back(tail.booted ? 1 : 0);
  out.push_back(tail.guest_ready ? 1 : 0);
  out.push_back(static_cast<char>(tail.last_exit ? 1 + static_cast<std::uint8_t>(*tail.last_exit) : 0));
  if (auto ok = append_block(out, tail.last_command); !ok) return ok;
  if (auto ok = append_block(out, tail.console_output); !ok) return ok;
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
  tail.serial_registers = {reg(0), reg(1), reg(2), reg(3), reg(4), reg(5), reg(6)};

  for (std::uint64_t* a : {&tail.kernel_entry, &tail.kernel_end, &tail.boot_params_addr, &tail.cmdline_addr,
                           &tail.initrd_addr}) {
    auto v = cursor.read_u64();
    if (!v) return std::unexpected(v.error());
    *a = *v;
  }
  return tail;
}

BackendTail KvmBackend::runtime_tail() const {
  BackendTail t;
  t.booted = booted_;
  t.guest_ready = guest_ready_;
  t.last_exit = last_exit_;
  t.last_command = last_command_;
  t.console_output = console_output_;
  t.serial_input = serial_.input();
  t.serial_registers = serial_.registers();
  t.kernel_entry = kernel_entry_;
  t.kernel_end = kernel_end_;
  t.boot_params_addr = boot_params_addr_;
  t.cmdline_addr = cmdline_addr_;
  t.initrd_addr = initrd_addr_;
  return t;
}

void KvmBackend::restore_runtime_tail(BackendTail tail) {
  booted_ = tail.booted;
  guest_ready_ = tail.guest_ready;
  last_exit_ = tail.last_exit;
  last_command_ = std::move(tail.last_command);
  console_output_ = std::move(tail.console_output);
  // A state file can carry more than a live console ever holds; keep only
  // the latest bytes, as the live console does.
  if (console_output_.size() > kConsoleOutputLimit) console_output_.erase(0, console_output_.size() - kConsoleOutputLimit);
  serial_.restore(std::move(tail.serial_input), tail.serial_registers);
  kernel_entry_ = tail.kernel_entry;
  kernel_end_ = tail.kernel_end;
  boot_params_addr_ = tail.boot_params_addr;
  cmdline_addr_ = tail.cmdline_addr;
  initrd_addr_ = tail.initrd_addr;
}

}  // namespace quorrel::vm
