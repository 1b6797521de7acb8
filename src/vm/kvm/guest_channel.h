#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vm/kvm/devices/serial/serial_device.h"
#include "vm/kvm/devices/serial/serial_protocol.h"
#include "vm/kvm/serial_output_ring.h"

namespace quorrel::vm {

// The host's end of the serial line to the guest agent: the UART model
// (whose input queue carries the frames sent to the guest), KVM's ring of
// coalesced UART writes, the bytes the guest transmitted that the frame
// parser has not read yet, the console text outside frames, and the last
// frame sent. It never runs the vCPU; VcpuRunner feeds it the guest's writes.
class GuestChannel {
 public:
  SerialDevice& serial() { return serial_; }
  const SerialDevice& serial() const { return serial_; }

  // Queues guest writes to the UART's first four registers in KVM's ring
  // (in the first vCPU's kvm_run area `run_mapping`) where KVM offers it.
  void enable_output_ring(int kvm_fd, int vm_fd, void* run_mapping, std::size_t mapping_size);
  // Forgets the ring, which lies in a kvm_run area about to be unmapped.
  void disable_output_ring() { ring_.reset(); }
  // Whether guest writes to the UART data register reach us through KVM's
  // ring rather than one exit each.
  bool output_coalesced() const { return ring_.has_value(); }

  // Applies guest writes to UART registers; transmitted bytes wait in the
  // pending output for the parser.
  void accept_serial_write(std::uint16_t port, std::span<const std::uint8_t> bytes);
  // Takes the writes queued in KVM's ring, as accept_serial_write.
  void drain_serial_ring();
  // Parses pending transmitted bytes until a result or an error, which it
  // returns, keeping the bytes after it; nothing once all are parsed. The
  // agent's "READY" line sets `guest_ready`.
  SerialWriteOutcome parse_pending_output(FrameBuffer& frame_buffer, ResponseCollector* collector, bool& guest_ready);

  // Guest bytes transmitted but not yet read as frames: what the next
  // operation parses first. A capture keeps them (after draining KVM's ring).
  const std::string& pending_output() const { return pending_output_; }
  void restore_pending_output(std::string bytes) { pending_output_ = std::move(bytes); }
  // Drops the pending output when the microVM goes.
  void clear_pending_output() { pending_output_.clear(); }

  // What the guest printed outside frames: its latest kConsoleOutputLimit bytes.
  const std::string& console_output() const { return console_output_; }
  // The last frame sent to the agent (or command line, for diagnostics).
  const std::string& last_command() const { return last_command_; }
  void set_last_command(std::string frame) { last_command_ = std::move(frame); }
  // A restore takes the console (trimmed to its limit) and the last command
  // of the captured VM.
  void restore_transcript(std::string last_command, std::string console_output);
  // Forgets the console output and the last command.
  void forget_transcript();

 private:
  SerialDevice serial_;
  std::optional<SerialOutputRing> ring_;
  // Transmitted guest bytes not yet parsed: those of one exit that follow a
  // result, handed to the next step (of this or the next operation).
  std::string pending_output_;
  std::string console_output_;
  std::string last_command_;
};

}  // namespace quorrel::vm
