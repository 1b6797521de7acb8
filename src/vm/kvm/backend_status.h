#pragma once

#include <cstdint>

namespace quorrel::vm {

enum class BackendState : std::uint8_t { Ready, Running, Destroyed };

// Where a microVM stands between operations: Ready for the next one,
// Running while one is under way, Destroyed once given up. `booted`: its
// vCPUs were prepared and started once; `guest_ready`: the guest agent
// announced itself and answers frames (set by the frame parser when it
// reads "READY").
struct BackendStatus {
  BackendState state = BackendState::Ready;
  bool booted = false;
  bool guest_ready = false;
  // Set by every restore (and so every fork): the guest kernel's RNG state
  // is that of the VM it was captured from, shared with every sibling.
  // ensure_guest_ready sends the agent fresh bytes from the host before the
  // next operation and clears it once the agent took them (or, being older
  // than the ENTROPY frame, declined them). Not saved in snapshots: each
  // restore sets it again.
  bool fresh_entropy_due = false;

  // Gives the microVM up after an operation that ended without its answer:
  // the guest may still be busy with what it was asked, and its next answer
  // would land in the next operation.
  void retire() {
    state = BackendState::Destroyed;
    guest_ready = false;
  }
};

}  // namespace quorrel::vm
