/*
 * Builds the microVM library's error values and renders them as text. GuestFileErrorKind maps a
 * guest FSRESULT status to a code. LifecycleError and MicrovmError are made only through named
 * factories, each filling the one payload its kind uses. to_string composes a message by kind,
 * nesting the lifecycle, guest-file, proxy or I/O text under a prefix. to_sandbox_error lowers a
 * MicrovmError to the core SandboxError, keeping unsupported-platform and I/O as their own cases
 * and turning the rest into execution failures.
 */
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// Status 0 falls to the default like any value above 4; UnknownStatus keeps the raw byte so
// to_string can show it, e.g. 9 gives "unknown status code 9".
GuestFileErrorKind GuestFileErrorKind::from_status(std::uint8_t status) {
  switch (status) {
    case 1: return {Code::NotFound, status};
    case 2: return {Code::Io, status};
    case 3: return {Code::PermissionDenied, status};
    case 4: return {Code::OutOfSpace, status};
    default: return {Code::UnknownStatus, status};
  }
}

std::string GuestFileErrorKind::to_string() const {
  switch (code) {
    case Code::NotFound: return "path not found";
    case Code::Io: return "I/O error";
    case Code::PermissionDenied: return "permission denied";
    case Code::OutOfSpace: return "out of space";
    case Code::UnknownStatus: return "unknown status code " + std::to_string(status);
  }
  // Reached only for a code outside the enumerators; every named code returns inside the switch.
  return {};
}

LifecycleError LifecycleError::invalid_state(std::string expected, std::string actual, std::string message) {
  LifecycleError e(Kind::InvalidState);
  e.expected_ = std::move(expected);
  e.actual_ = std::move(actual);
  e.message_ = std::move(message);
  return e;
}

LifecycleError LifecycleError::backend_destroyed(std::string text) {
  LifecycleError e(Kind::BackendDestroyed);
  e.message_ = std::move(text);
  return e;
}

LifecycleError LifecycleError::released(std::string text) {
  LifecycleError e(Kind::Released);
  e.message_ = std::move(text);
  return e;
}

// Kinds built with a caller's text return it unchanged; the two not-ready kinds carry no text and
// use fixed messages.
std::string LifecycleError::to_string() const {
  switch (kind_) {
    case Kind::InvalidState:
    case Kind::BackendDestroyed:
    case Kind::Released: return message_;
    case Kind::SnapshotNotReady: return "snapshot only allowed in Ready state";
    case Kind::ForkNotReady: return "fork only allowed in Ready state";
  }
  return {};
}

MicrovmError MicrovmError::lifecycle(LifecycleError e) {
  MicrovmError m(Kind::Lifecycle);
  m.lifecycle_ = std::move(e);
  return m;
}

// errno is turned into text at once, so the result is an ordinary Backend error that keeps no
// number.
MicrovmError MicrovmError::backend_errno(int err) { return backend(core::IoError::from_errno(err).to_string()); }

MicrovmError MicrovmError::guest_file(std::string path, GuestFileErrorKind kind) {
  MicrovmError m(Kind::GuestFile, std::move(path));
  m.file_kind_ = kind;
  return m;
}

MicrovmError MicrovmError::http_proxy(http_proxy::HttpProxyError e) {
  MicrovmError m(Kind::HttpProxy);
  m.proxy_ = std::move(e);
  return m;
}

MicrovmError MicrovmError::io(core::IoError e) {
  MicrovmError m(Kind::Io);
  m.io_ = std::move(e);
  return m;
}

MicrovmError MicrovmError::not_ready() {
  // Built through lifecycle(), so kind() is Lifecycle and to_string gives "microVM lifecycle
  // error: KVM backend is not in Ready state".
  return lifecycle(LifecycleError::invalid_state("Ready", "not Ready", "KVM backend is not in Ready state"));
}

MicrovmError MicrovmError::destroyed() {
  return lifecycle(LifecycleError::backend_destroyed("KVM backend destroyed, cannot reuse guest state"));
}

MicrovmError MicrovmError::interrupted() {
  return lifecycle(LifecycleError::backend_destroyed("operation interrupted; KVM backend destroyed"));
}

std::string MicrovmError::to_string() const {
  switch (kind_) {
    case Kind::Unsupported: return "KVM microVM backend not supported on current platform";
    case Kind::InvalidConfig: return "invalid microVM config: " + text_;
    // The optional payloads are dereferenced without a check: the constructors are private, so a
    // Lifecycle, GuestFile, HttpProxy or Io value can only come from the factory that sets its
    // payload.
    case Kind::Lifecycle: return "microVM lifecycle error: " + lifecycle_->to_string();
    case Kind::Backend: return "KVM backend error: " + text_;
    case Kind::GuestFile: return "guest file error: " + text_ + ": " + file_kind_->to_string();
    // The proxy error's own text is used with no prefix.
    case Kind::HttpProxy: return proxy_->to_string();
    case Kind::Snapshot: return "invalid snapshot format: " + text_;
    case Kind::Io: return "I/O error: " + io_->to_string();
  }
  return {};
}

core::SandboxError MicrovmError::to_sandbox_error() const {
  switch (kind_) {
    case Kind::Unsupported: return core::SandboxError::unsupported_platform();
    case Kind::InvalidConfig:
    case Kind::Backend:
    // These pass only the bare payload text, without the prefix that to_string adds.
    case Kind::Snapshot: return core::SandboxError::execution_failed(text_);
    case Kind::Lifecycle: return core::SandboxError::execution_failed(lifecycle_->to_string());
    // The full to_string is used so that both the path and the file error survive.
    case Kind::GuestFile: return core::SandboxError::execution_failed(to_string());
    case Kind::HttpProxy:
      // An Internal proxy error passes its bare payload; every other proxy kind passes its full
      // text.
      return core::SandboxError::execution_failed(
          proxy_->kind() == http_proxy::HttpProxyError::Kind::Internal ? proxy_->payload() : proxy_->to_string());
    case Kind::Io: return core::SandboxError::io(*io_);
  }
  // Reached only for a kind outside the enumerators.
  return core::SandboxError::execution_failed(to_string());
}

}  // namespace quorrel::vm
