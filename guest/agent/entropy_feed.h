#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorrel::agent {

// Hands the host's random bytes to the kernel's RNG and reseeds its CRNG,
// so that a guest restored or forked from a captured state stops drawing
// the same bytes as its siblings.
//
// The bytes go into the input pool through RNDADDENTROPY, credited at 8
// bits a byte; where that is refused (it needs CAP_SYS_ADMIN) they are
// written to /dev/urandom instead, mixed in without credit. Then
// RNDRESEEDCRNG makes the CRNG take its next key from the pool at once
// rather than at its next periodic reseed (up to a minute away), which is
// what makes the guest's next random bytes fresh. Success needs both: the
// bytes mixed in and the reseed; otherwise the error says which step failed
// and why (e.g. "RNDRESEEDCRNG: Operation not permitted" for an agent
// without CAP_SYS_ADMIN).
std::expected<void, std::string> feed_kernel_entropy(std::string_view bytes);

}  // namespace quorrel::agent
