#pragma once

#include <expected>
#include <string>

#include "core/duration.h"
#include "vm/kvm/backend_status.h"
#include "vm/kvm/guest_channel.h"
#include "vm/kvm/vcpu_runner.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// How long the agent has to answer an ENTROPY frame: it makes two system
// calls, so this bounds a guest that has stopped answering rather than slow
// work.
inline constexpr core::Duration kFreshEntropyTimeout = core::Duration::from_secs(10);

// The agent's answer to the host's random bytes.
struct FreshEntropyAnswer {
  enum class Kind {
    Taken,     // mixed into the guest kernel's pool and its CRNG reseeded
    Declined,  // an agent that predates the frame refused it as unknown
    Failed,    // the agent could not feed or reseed the kernel's RNG
  };
  Kind kind = Kind::Taken;
  std::string failure;  // Failed: the agent's reason
};

// Sends the agent kEntropyBytes from the host's getrandom(2) in an ENTROPY
// frame and drives the vCPU until its answer. Guest output left over from
// before (read by the next operation) is kept for the operation after this
// exchange. A guest silent past kFreshEntropyTimeout retires the back end;
// any frame other than the answer is an error. The caller holds the
// operation's scope.
std::expected<FreshEntropyAnswer, MicrovmError> exchange_fresh_entropy(VcpuRunner& runner, GuestChannel& channel,
                                                                       BackendStatus& status);

}  // namespace quorrel::vm
