/*
 * Holds the back end Running for the scope's life; at its end a completion, or an uninterrupted
 * KeepReady failure, restores Ready, and anything else retires it.
 */
#include "vm/kvm/operation_scope.h"

namespace quorrel::vm {

OperationScope::OperationScope(BackendStatus& status, OnFailure on_failure) : status_(status), on_failure_(on_failure) {
  status_.state = BackendState::Running;
}

OperationScope::~OperationScope() {
  if (status_.state == BackendState::Destroyed) return;
  if (completed_ || (on_failure_ == OnFailure::KeepReady && !interrupted_)) {
    status_.state = BackendState::Ready;
    return;
  }
  status_.retire();
}

}  // namespace quorrel::vm
