/*
 * Turns a finished proxied HTTP response into the reply frames for one request id: a compact JSON
 * HEADERS frame, the body cut into BODY frames, and an END frame. A failed exchange gets a single
 * ERROR frame instead. build_reply_frames builds the JSON first, so a serialisation failure yields
 * no frames at all.
 */
#include "vm/http_proxy/reply_frames.h"

#include <nlohmann/json.hpp>

#include "protocol/encode.h"

namespace quorrel::vm::http_proxy {

std::expected<std::string, std::string> build_reply_headers_json(const HttpProxyResponse& response) {
  // ordered_json keeps insertion order, so the keys below are inserted alphabetically to get the
  // documented key order, and the headers keep the map's order.
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  // std::map iterates in ascending byte order of the names.
  for (const auto& [name, value] : response.headers) headers[name] = value;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["body_len"] = static_cast<std::uint64_t>(response.body.size());
  doc["headers"] = std::move(headers);
  doc["status"] = response.status;
  doc["truncated"] = false;
  try {
    // dump() throws when a string is not valid UTF-8, which becomes the error text here.
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string build_reply_error_frame(std::uint32_t id, const HttpProxyError& error) {
  return protocol::encode_http_error(id, error.code(), error.to_string());
}

std::expected<std::vector<std::string>, std::string> build_reply_frames(std::uint32_t id,
                                                                        const HttpProxyResponse& response) {
  auto json = build_reply_headers_json(response);
  if (!json) return std::unexpected(json.error());
  std::vector<std::string> frames;
  frames.push_back(protocol::encode_http_headers(id, *json));
  const std::string_view body = response.body;
  // The last frame takes whatever is left: a body two and a half chunks long gives two full BODY
  // frames and one half-chunk frame, and an empty body skips the loop.
  for (std::size_t at = 0; at < body.size(); at += protocol::kHttpBodyChunk) {
    frames.push_back(protocol::encode_http_body(id, body.substr(at, protocol::kHttpBodyChunk)));
  }
  frames.push_back(protocol::encode_http_end(id));
  return frames;
}

}  // namespace quorrel::vm::http_proxy
