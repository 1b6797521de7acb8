#pragma once

#include <cstdint>
#include <expected>

#include "vm/kvm/backend_status.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// The span of one guest operation (boot, probe, command, stream, file
// transfer): the back end is Running while the scope lives. Only an
// operation that completed returns it to Ready; any other end retires it
// (Destroyed, guest not ready), since the guest may still be busy with what
// it was asked and its next answer would land in the next operation. A
// failed boot is the one exception: it leaves the back end Ready so that the
// next operation boots again, unless it was interrupted. An operation that
// retired the back end itself (BackendStatus::retire) stays retired.
class OperationScope {
 public:
  enum class OnFailure : std::uint8_t { Retire, KeepReady };

  explicit OperationScope(BackendStatus& status, OnFailure on_failure = OnFailure::Retire);
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;
  ~OperationScope();

  // Ends the operation with `result`: a value completes it, an error fails it.
  template <class T>
  std::expected<T, MicrovmError> finish(std::expected<T, MicrovmError> result) {
    if (result) {
      completed_ = true;
    } else {
      interrupted_ = result.error() == MicrovmError::interrupted();
    }
    return result;
  }

 private:
  BackendStatus& status_;
  OnFailure on_failure_;
  bool completed_ = false;
  bool interrupted_ = false;
};

}  // namespace quorrel::vm
