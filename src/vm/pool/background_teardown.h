#pragma once

// Tearing a VM down (closing its KVM descriptors, unmapping its memory)
// costs the host more than starting one from a golden image: ten to twenty
// milliseconds of closing the VM descriptor alone. Pools hand the VMs they
// drop to one background thread so that the cost stays off the caller's
// path, say, from a closed sandbox to the next one's start.

#include <cstddef>
#include <memory>

#include "vm/kvm/kvm_backend.h"

namespace quorrel::vm {

// At most this many VMs wait for the background thread; beyond that (or in
// a process forked from the one that started the thread) the caller tears
// the VM down itself, so memory held by dropped VMs stays bounded.
inline constexpr std::size_t kMaxPendingTeardowns = 4;

// Destroys `backend` on the background thread (started on first use), or
// here when the queue is full. Accepts null.
void tear_down_in_background(std::unique_ptr<KvmBackend> backend);

// Blocks until every VM handed over so far is gone (tests, benchmarks).
void wait_for_background_teardowns();

}  // namespace quorrel::vm
