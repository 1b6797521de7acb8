#pragma once

#include "sdk/error.h"
#include "vm/pool/pool_error.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::sdk {

// The SDK form of a microVM failure. Text-carrying variants give their bare
// payload as the message; lifecycle errors become SandboxDestroyed
// (BackendDestroyed, Released) or SandboxNotReady; guest file errors become
// FileNotFound, FilePermissionDenied or BackendFailure with a suggestion
// naming the path; proxy errors go through map_http_proxy_error. Total.
SdkError map_microvm_error(vm::MicrovmError error);

// A failed lease from the warm pool: a broken pool or refused sizes are
// Config errors with the pool's text; a VM that could not be created goes
// through map_microvm_error. Total.
SdkError map_pool_error(vm::PoolError error);

}  // namespace quorrel::sdk
