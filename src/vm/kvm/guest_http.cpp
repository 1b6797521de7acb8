// HTTPS requests through the host proxy: the guest's HTTP:REQUEST frames,
// served in the middle of an operation, and the host caller's requests.
#include "vm/http_proxy/reply_frames.h"
#include "vm/kvm/guest_http.h"
#include "vm/kvm/kvm_backend.h"

namespace quorrel::vm {

// With an override set, the request goes through its resolver and exchange settings; otherwise
// execute_http_request uses its defaults. The whitelist applies in both cases.
http_proxy::ProxyResult<http_proxy::HttpProxyResponse> execute_proxied_request(const std::vector<std::string>& whitelist,
                                                                               http_proxy::HttpRequest request,
                                                                               const HttpExchangeOverride& exchange) {
  if (exchange) return http_proxy::execute_http_request(whitelist, std::move(request), exchange->first, exchange->second);
  return http_proxy::execute_http_request(whitelist, std::move(request));
}

// Replaces any earlier override; http_request below then uses it for every host request.
void KvmBackend::set_http_exchange_for_testing(http_proxy::Resolver resolver, http_proxy::ExchangeSettings settings) {
  http_exchange_override_.emplace(std::move(resolver), std::move(settings));
}

std::expected<void, MicrovmError> serve_guest_http_request(GuestChannel& channel,
                                                           const std::vector<std::string>& whitelist,
                                                           const HttpExchangeOverride& exchange, std::uint32_t id,
                                                           http_proxy::ProxyResult<http_proxy::HttpRequest> request) {
  // A request the parser rejected still gets an ERROR frame under its id, so the guest is answered
  // and the operation goes on.
  if (!request) {
    channel.serial().queue_input(http_proxy::build_reply_error_frame(id, request.error()));
    return {};
  }
  // A proxy failure is likewise answered in band; only a failure to serialize a successful
  // response fails the operation.
  auto response = execute_proxied_request(whitelist, std::move(*request), exchange);
  if (!response) {
    channel.serial().queue_input(http_proxy::build_reply_error_frame(id, response.error()));
    return {};
  }
  auto frames = http_proxy::build_reply_frames(id, *response);
  if (!frames) return std::unexpected(MicrovmError::backend("failed to serialize HTTP response headers: " + frames.error()));
  // Reply frames are queued in the order build_reply_frames returns them.
  for (const auto& f : *frames) channel.serial().queue_input(f);
  return {};
}

// Runs entirely on the host: it needs the Ready state but neither calls ensure_guest_ready nor
// opens an operation scope, and a proxy failure is wrapped as an http_proxy error.
std::expected<http_proxy::HttpProxyResponse, MicrovmError> KvmBackend::http_request(http_proxy::HttpRequest request) {
  if (status_.state != BackendState::Ready) return std::unexpected(MicrovmError::not_ready());
  auto response = execute_proxied_request(sandbox_config_.allowed_http_domains, std::move(request), http_exchange_override_);
  if (!response) return std::unexpected(MicrovmError::http_proxy(std::move(response.error())));
  return std::move(*response);
}

}  // namespace quorrel::vm
