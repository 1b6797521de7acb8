#pragma once

#include <cstddef>

#include "core/channel.h"
#include "core/fed_receiver.h"
#include "vm/kvm/guest_command.h"

namespace quorrel::vm {

using GuestEventSender = core::Sender<GuestStreamEvent>;
using GuestEventReceiver = core::Receiver<GuestStreamEvent>;
// The events of a streaming command, fed by a forwarding thread that is
// joined when the stream goes away.
using GuestEventStream = core::FedReceiver<GuestEventReceiver>;

inline constexpr std::size_t kStreamChannelCapacity = 32;

// Sends a finished command's output and end as stream events.
void emit_command_result_as_stream(GuestEventSender& sender, const GuestCommandResult& result);

}  // namespace quorrel::vm
