#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vm/http_proxy/http_proxy.h"
#include "vm/kvm/guest_channel.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// The resolver and trust settings HTTP exchanges use instead of the
// system's; tests set one.
using HttpExchangeOverride = std::optional<std::pair<http_proxy::Resolver, http_proxy::ExchangeSettings>>;

// Serves one guest HTTP:REQUEST frame for the domains in `whitelist`: the
// reply frames are queued on the UART; a proxy failure is an ERROR frame,
// not an error of the operation.
std::expected<void, MicrovmError> serve_guest_http_request(GuestChannel& channel,
                                                           const std::vector<std::string>& whitelist,
                                                           const HttpExchangeOverride& exchange, std::uint32_t id,
                                                           http_proxy::ProxyResult<http_proxy::HttpRequest> request);

// Runs an HTTP request through the proxy for the domains in `whitelist`.
http_proxy::ProxyResult<http_proxy::HttpProxyResponse> execute_proxied_request(const std::vector<std::string>& whitelist,
                                                                               http_proxy::HttpRequest request,
                                                                               const HttpExchangeOverride& exchange);

}  // namespace quorrel::vm
