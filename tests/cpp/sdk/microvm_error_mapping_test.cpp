/*
 * Checks that map_microvm_error turns each kind of MicrovmError into the SdkError a caller sees:
 * its kind, its ErrorCode, its message and its optional suggestion. Each test builds a table of
 * inputs paired with expected outputs and runs every row through expect_mapped, which labels a
 * failing row with the input's to_string text. Lifecycle, guest-file and HTTP proxy errors are
 * wrapped into a MicrovmError before they are mapped. The last test checks that map_pool_error
 * gives its own pool errors Config texts and maps a wrapped MicrovmError exactly as
 * map_microvm_error does.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "sdk/microvm_error_mapping.h"

namespace quorrel::sdk {
namespace {

using vm::GuestFileErrorKind;
using vm::LifecycleError;
using vm::MicrovmError;
using vm::http_proxy::HttpProxyError;

// The result one mapping should produce; code is compared only when kind is Coded, so rows of
// other kinds may carry any code.
struct Expected {
  SdkError::Kind kind;
  ErrorCode code;  // Coded only
  std::string message;
  std::optional<std::string> suggestion;
};

// Compares kind, code, message and suggestion in turn; SCOPED_TRACE attaches the input's text to
// every failure, so the failing table row can be found.
void expect_mapped(const MicrovmError& in, const Expected& out) {
  const SdkError e = map_microvm_error(in);
  SCOPED_TRACE(in.to_string());
  EXPECT_EQ(e.kind(), out.kind);
  if (out.kind == SdkError::Kind::Coded) {
    EXPECT_EQ(e.code(), out.code);
  }
  EXPECT_EQ(e.message(), out.message);
  EXPECT_EQ(e.suggestion(), out.suggestion);
}

TEST(MapMicrovmError, EveryVariant) {
  const auto coded = [](ErrorCode code, std::string message, std::optional<std::string> suggestion) {
    return Expected{SdkError::Kind::Coded, code, std::move(message), std::move(suggestion)};
  };
  // Suggestions shared by several rows. The empty invalid_config row shows that an empty message
  // is passed through as it is rather than replaced.
  const std::string s4 = "check microVM config, kernel/rootfs paths, and memory settings";
  const std::string s6 = "ensure KVM is available and guest runtime state is healthy";
  // A snapshot error maps to InvalidConfig rather than BackendFailure, and an io error's message
  // is the IoError text with its OS error number, here built from ENOSPC.
  const std::pair<MicrovmError, Expected> rows[] = {
      {MicrovmError::unsupported(),
       coded(ErrorCode::UnsupportedPlatform, "KVM microVM backend not supported on current platform",
             "use microVM features only on Linux with vm feature enabled")},
      {MicrovmError::invalid_config("t"), coded(ErrorCode::InvalidConfig, "t", s4)},
      {MicrovmError::invalid_config(""), coded(ErrorCode::InvalidConfig, "", s4)},
      {MicrovmError::backend("boom"), coded(ErrorCode::BackendFailure, "boom", s6)},
      {MicrovmError::snapshot("bad magic"),
       coded(ErrorCode::InvalidConfig, "bad magic", "ensure snapshot comes from a compatible quorrel microVM version")},
      {MicrovmError::io(core::IoError::from_errno(ENOSPC)),
       coded(ErrorCode::BackendFailure, "No space left on device (os error 28)",
             "check snapshot file I/O and underlying virtualization resource state")},
  };
  for (const auto& [in, out] : rows) expect_mapped(in, out);
}

TEST(MapMicrovmError, LifecycleVariants) {
  // Every lifecycle variant shares this one suggestion; only the code and the message vary, and
  // the message is the lifecycle error's own text.
  const std::string s5 = "ensure sandbox creation has completed and current state allows this operation";
  const std::tuple<LifecycleError, ErrorCode, std::string> rows[] = {
      {LifecycleError::invalid_state("Ready", "not Ready", "KVM backend is not in Ready state"), ErrorCode::SandboxNotReady,
       "KVM backend is not in Ready state"},
      {LifecycleError::invalid_state("Ready", "not Ready for execute", "microVM not ready for execute"),
       ErrorCode::SandboxNotReady, "microVM not ready for execute"},
      {LifecycleError::backend_destroyed("microVM destroyed, cannot wait for ready"), ErrorCode::SandboxDestroyed,
       "microVM destroyed, cannot wait for ready"},
      {LifecycleError::released("VM has been released"), ErrorCode::SandboxDestroyed, "VM has been released"},
      {LifecycleError::snapshot_not_ready(), ErrorCode::SandboxNotReady, "snapshot only allowed in Ready state"},
      {LifecycleError::fork_not_ready(), ErrorCode::SandboxNotReady, "fork only allowed in Ready state"},
  };
  for (const auto& [lifecycle, code, message] : rows) {
    expect_mapped(MicrovmError::lifecycle(lifecycle), {SdkError::Kind::Coded, code, message, s5});
  }
  // MicrovmError::destroyed is not built from a LifecycleError, yet it gets the same suggestion;
  // to_string joins message and suggestion with ". Suggestion: ".
  EXPECT_EQ(map_microvm_error(MicrovmError::destroyed()).to_string(),
            "KVM backend destroyed, cannot reuse guest state. Suggestion: " + s5);
}

TEST(MapMicrovmError, GuestFileKinds) {
  // Each row holds a status byte, the expected code, the kind text and the suggestion. The message
  // is "guest file error: <path>: <kind text>", and the path is also appended to each suggestion.
  // Status 9 gets the generic BackendFailure text that names the status number.
  const std::tuple<std::uint8_t, ErrorCode, std::string, std::string> rows[] = {
      {1, ErrorCode::FileNotFound, "path not found", "ensure target file exists and path is within allowed access scope: /a/b"},
      {3, ErrorCode::FilePermissionDenied, "permission denied", "check file permissions and sandbox mount policy: /a/b"},
      {2, ErrorCode::BackendFailure, "I/O error", "check guest file system state: /a/b"},
      {4, ErrorCode::BackendFailure, "out of space", "check guest file system state: /a/b"},
      {9, ErrorCode::BackendFailure, "unknown status code 9", "check guest file system state: /a/b"},
  };
  for (const auto& [status, code, kind, suggestion] : rows) {
    expect_mapped(MicrovmError::guest_file("/a/b", GuestFileErrorKind::from_status(status)),
                  {SdkError::Kind::Coded, code, "guest file error: /a/b: " + kind, suggestion});
  }
  EXPECT_EQ(map_microvm_error(MicrovmError::guest_file("/a/b", GuestFileErrorKind::from_status(1))).to_string(),
            "guest file error: /a/b: path not found. Suggestion: ensure target file exists and path is within allowed "
            "access scope: /a/b");
}

TEST(MapMicrovmError, ProxyErrorsGoThroughTheProxyMapping) {
  // Each proxy error keeps its own code and suggestion. dns_rebind shares HttpDeniedHost with
  // denied_host, and internal becomes a Config error with no suggestion, so its ErrorCode field is
  // never compared.
  const std::pair<HttpProxyError, Expected> rows[] = {
      {HttpProxyError::denied_host("h"),
       {SdkError::Kind::Coded, ErrorCode::HttpDeniedHost, "h", "ensure target domain is in allowed_http_domains whitelist"}},
      {HttpProxyError::timeout(),
       {SdkError::Kind::Coded, ErrorCode::HttpTimeout, "HTTP request timed out",
        "check target service reachability or increase timeout config"}},
      {HttpProxyError::body_too_large(),
       {SdkError::Kind::Coded, ErrorCode::HttpBodyTooLarge, "HTTP body exceeds size limit",
        "reduce request/response body size or transfer volume"}},
      {HttpProxyError::connect_failed("refused"),
       {SdkError::Kind::Coded, ErrorCode::HttpConnectFailed, "refused", "check target service connectivity and port reachability"}},
      {HttpProxyError::tls_failed("cert"),
       {SdkError::Kind::Coded, ErrorCode::HttpTlsFailed, "cert", "check target certificate chain and TLS configuration"}},
      {HttpProxyError::invalid_url("u"),
       {SdkError::Kind::Coded, ErrorCode::HttpInvalidUrl, "u", "only HTTPS URLs are supported, and direct IP access is not allowed"}},
      {HttpProxyError::dns_rebind("10.0.0.1"),
       {SdkError::Kind::Coded, ErrorCode::HttpDeniedHost, "10.0.0.1",
        "target domain resolved to private/loopback address, access denied"}},
      {HttpProxyError::internal("detail"), {SdkError::Kind::Config, ErrorCode::BackendFailure, "detail", std::nullopt}},
  };
  for (const auto& [proxy, out] : rows) expect_mapped(MicrovmError::http_proxy(proxy), out);
}

TEST(MapPoolError, ConfigTextsOrTheVmError) {
  // Pool errors of the pool's own become Config errors whose to_string is the whole text, with no
  // suggestion appended.
  const SdkError poisoned = map_pool_error(vm::PoolError::poisoned());
  EXPECT_EQ(poisoned.kind(), SdkError::Kind::Config);
  EXPECT_EQ(poisoned.to_string(), "warm pool internal state lock poisoned");
  const SdkError sizes = map_pool_error(vm::PoolError::invalid_config(5, 4));
  EXPECT_EQ(sizes.kind(), SdkError::Kind::Config);
  EXPECT_EQ(sizes.to_string(), "invalid warm pool config: min_size=5, max_size=4");
  // The backend message is non-ASCII text; the equality below shows that it reaches the SdkError
  // unchanged through the pool wrapper.
  const MicrovmError boot = MicrovmError::backend("预热 VM 后 guest 未进入 READY 状态: Hlt");
  EXPECT_EQ(map_pool_error(vm::PoolError::microvm(boot)), map_microvm_error(boot));
}

}  // namespace
}  // namespace quorrel::sdk
