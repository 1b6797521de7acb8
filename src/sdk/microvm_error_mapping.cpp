/*
 * Translates errors from the microVM layer and its pool into coded SdkErrors, each paired with a
 * suggestion text. map_microvm_error switches on the error kind and hands the lifecycle,
 * guest-file and HTTP-proxy kinds to helpers that inspect the nested error. map_pool_error unwraps
 * a wrapped microVM error when there is one and otherwise reports a config error.
 */
#include "sdk/microvm_error_mapping.h"

#include "sdk/http_proxy_error_mapping.h"

namespace quorrel::sdk {

namespace {

SdkError coded(ErrorCode code, std::string message, std::string_view suggestion) {
  return SdkError::coded(code, std::move(message), std::string(suggestion));
}

SdkError map_lifecycle_error(const vm::LifecycleError& error) {
  using K = vm::LifecycleError::Kind;
  // Only a destroyed back end or a released sandbox counts as gone; every other lifecycle kind
  // maps to SandboxNotReady.
  const bool gone = error.kind() == K::BackendDestroyed || error.kind() == K::Released;
  return coded(gone ? ErrorCode::SandboxDestroyed : ErrorCode::SandboxNotReady, error.to_string(),
               suggestion::kCheckLifecycleState);
}

SdkError map_guest_file_error(const vm::MicrovmError& error) {
  using C = vm::GuestFileErrorKind::Code;
  // Reached only from the GuestFile case, where text() carries the guest path used in the
  // suggestions.
  const std::string& path = error.text();
  switch (error.guest_file_kind()->code) {
    case C::NotFound: return SdkError::coded(ErrorCode::FileNotFound, error.to_string(), suggestion::file_not_found(path));
    case C::PermissionDenied:
      return SdkError::coded(ErrorCode::FilePermissionDenied, error.to_string(), suggestion::file_permission(path));
    // Every guest file code other than NotFound and PermissionDenied is reported as a back-end
    // failure.
    default: return SdkError::coded(ErrorCode::BackendFailure, error.to_string(), suggestion::guest_file_system(path));
  }
}

}  // namespace

SdkError map_microvm_error(vm::MicrovmError error) {
  using K = vm::MicrovmError::Kind;
  switch (error.kind()) {
    case K::Unsupported:
      return coded(ErrorCode::UnsupportedPlatform, error.to_string(), suggestion::kMicrovmPlatform);
    // InvalidConfig and Backend use the bare text() as the message, not to_string().
    case K::InvalidConfig: return coded(ErrorCode::InvalidConfig, error.text(), suggestion::kCheckMicrovmConfig);
    case K::Lifecycle: return map_lifecycle_error(*error.lifecycle_error());
    case K::Backend: return coded(ErrorCode::BackendFailure, error.text(), suggestion::kCheckKvmHealth);
    case K::GuestFile: return map_guest_file_error(error);
    case K::HttpProxy: return map_http_proxy_error(*error.http_proxy_error());
    // Snapshot errors are reported as InvalidConfig, with a suggestion about snapshot
    // compatibility.
    case K::Snapshot: return coded(ErrorCode::InvalidConfig, error.text(), suggestion::kSnapshotCompatible);
    case K::Io: return coded(ErrorCode::BackendFailure, error.io_error()->to_string(), suggestion::kCheckSnapshotIo);
  }
  // Reached only when the kind holds a value outside the listed enumerators.
  return coded(ErrorCode::BackendFailure, error.to_string(), suggestion::kCheckKvmHealth);
}

SdkError map_pool_error(vm::PoolError error) {
  if (const auto* vm_error = error.microvm_error()) return map_microvm_error(*vm_error);
  // A pool error that wraps no microVM error becomes a config error carrying its own string.
  return SdkError::config(error.to_string());
}

}  // namespace quorrel::sdk
