/*
 * Turns guest UART writes, whether from single port exits or drained from KVM's coalescing ring,
 * into pending transmitted bytes that the frame parser consumes. Parsing stops at the first
 * result, so unparsed bytes stay pending for the next call.
 */
#include "vm/kvm/guest_channel.h"

namespace quorrel::vm {

void GuestChannel::enable_output_ring(int kvm_fd, int vm_fd, void* run_mapping, std::size_t mapping_size) {
  ring_ = SerialOutputRing::enable(kvm_fd, vm_fd, run_mapping, mapping_size);
}

void GuestChannel::accept_serial_write(std::uint16_t port, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    // Only writes the UART model reports as transmitted become pending output; other register
    // writes just change the model's state.
    if (serial_.write_register(port, b)) pending_output_.push_back(static_cast<char>(b));
  }
}

void GuestChannel::drain_serial_ring() {
  if (ring_) ring_->drain([this](std::uint16_t port, std::span<const std::uint8_t> bytes) {
    accept_serial_write(port, bytes);
  });
}

SerialWriteOutcome GuestChannel::parse_pending_output(FrameBuffer& frame_buffer, ResponseCollector* collector,
                                                      bool& guest_ready) {
  if (pending_output_.empty()) return std::nullopt;
  std::size_t consumed = 0;
  auto out = feed_serial_bytes(console_output_, guest_ready, pending_output_, frame_buffer, collector, &consumed);
  // Erasing just what the parser took keeps the bytes after a result: 10 pending with a result at
  // byte 4 leave 6.
  pending_output_.erase(0, consumed);
  return out;
}

void GuestChannel::restore_transcript(std::string last_command, std::string console_output) {
  last_command_ = std::move(last_command);
  console_output_ = std::move(console_output);
  // A state file can carry more than a live console ever holds; keep only
  // the latest bytes, as the live console does.
  if (console_output_.size() > kConsoleOutputLimit) console_output_.erase(0, console_output_.size() - kConsoleOutputLimit);
}

// Pending output is left alone; clear_pending_output drops it.
void GuestChannel::forget_transcript() {
  console_output_.clear();
  last_command_.clear();
}

}  // namespace quorrel::vm
