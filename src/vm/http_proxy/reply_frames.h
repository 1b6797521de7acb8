#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vm/http_proxy/http_proxy_error.h"
#include "vm/http_proxy/http_response.h"

namespace quorrel::vm::http_proxy {

// The compact JSON of the HEADERS frame:
// {"body_len":N,"headers":{...},"status":S,"truncated":false}, header names
// in ascending byte order. Fails with the serialiser's text when a header
// is not valid UTF-8.
std::expected<std::string, std::string> build_reply_headers_json(const HttpProxyResponse& response);

// "HTTPRESP:ERROR:{id}:{code}:{msg_len}:{message}\n" with the error's code
// and display text.
std::string build_reply_error_frame(std::uint32_t id, const HttpProxyError& error);

// The whole reply to a successful exchange, one element per frame: HEADERS,
// BODY frames of at most protocol::kHttpBodyChunk bytes (none for an empty
// body), END. The frames are the protocol module's encoders.
std::expected<std::vector<std::string>, std::string> build_reply_frames(std::uint32_t id,
                                                                        const HttpProxyResponse& response);

}  // namespace quorrel::vm::http_proxy
