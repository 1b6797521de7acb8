/*
 * Accepts guest program connections on a non-blocking Unix socket, collects each request until the
 * program shuts down its writing side, checks the JSON and its base64 body, then forwards it to
 * the host under a fresh id and relays the host's answer frames back as lines. A connection lives
 * in incoming_ while its request is being read, which is the only time it is polled. Once
 * forwarded it moves to waiting_, keyed by id and switched to blocking. deliver and fail_pending
 * end it by erasing it from waiting_.
 */
#include "http_bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "frame_reader.h"
#include "protocol/encode.h"

namespace quorrel::agent {
namespace {

// Limit on the decoded request body in bytes. The raw request text has its own limit,
// protocol::kHttpRequestLimit, which read_request checks while reading.
constexpr std::size_t kMaxRequestBody = 1048576;

// Builds the ERROR line the client parses: code, message length, then the message. For example,
// INVALID_URL with message "bad" gives "ERROR:INVALID_URL:3:bad\n". The length prefix lets the
// message hold colons or newlines.
std::string client_error_line(std::string_view code, std::string_view message) {
  std::string line = "ERROR:";
  line.append(code);
  line += ':';
  line += std::to_string(message.size());
  line += ':';
  line.append(message);
  line += '\n';
  return line;
}

// Writes until everything is sent or the peer fails. MSG_NOSIGNAL keeps a closed peer from raising
// SIGPIPE. Errors end the loop without being reported, so a partial write looks the same to
// callers as a full one.
void send_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // the program went away or stopped reading
    }
    done += static_cast<std::size_t>(n);
  }
}

// Frames a payload as head, byte length, colon, bytes, newline. For example, head "BODY:" with
// data "hi" gives "BODY:2:hi\n", so binary data passes through unchanged.
std::string payload_line(std::string_view head, std::string_view data) {
  std::string line(head);
  line += std::to_string(data.size());
  line += ':';
  line.append(data);
  line += '\n';
  return line;
}

// Maps a standard base64 alphabet character to its 6-bit value, or -1 for anything else, including
// '=', which check_base64 handles separately.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Every JSON shape problem is reported under the INVALID_URL code, with the detail appended to a
// fixed prefix.
std::string invalid_json(std::string_view detail) {
  return client_error_line("INVALID_URL", "invalid URL: invalid HTTP request JSON: " + std::string(detail));
}

}  // namespace

// Validates without decoding: length a multiple of four, only alphabet characters before the
// padding, and zero bits under the padding. The decoded size is three bytes per group minus one
// per '='. For example, "aGk=" gives 4/4*3-1 = 2. Empty text passes and yields 0.
std::expected<std::size_t, std::string> check_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected("length is not a multiple of 4");
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // Only the last two characters are treated as padding. A third '=' further left is caught by
    // the character loop, since base64_value rejects '='.
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  }
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (base64_value(text[i]) < 0) {
      return std::unexpected("invalid character at offset " + std::to_string(i));
    }
  }
  if (padding > 0) {
    // The bits that the padding leaves unused must be zero.
    const int last = base64_value(text[text.size() - padding - 1]);
    // One '=' leaves 2 unused low bits in the last data character, and two leave 4. For example,
    // 'k' in "aGk=" is 36 (binary 100100), whose low two bits are zero, so it passes.
    if ((padding == 1 && (last & 0x03) != 0) || (padding == 2 && (last & 0x0F) != 0)) {
      return std::unexpected("non-canonical padding");
    }
  }
  return text.size() / 4 * 3 - padding;
}

// Checks in order: a JSON object, string method and url, optional headers object of strings,
// optional unsigned timeout_ms and max_response_bytes (null allowed), and an optional base64 body
// within kMaxRequestBody. The first failure becomes the ERROR line. On success the parsed JSON is
// dumped compactly, so any extra fields go to the host too.
CheckedHttpRequest check_http_request(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return {false, invalid_json(e.what())};
  }
  if (!j.is_object()) {
    return {false, invalid_json("expected an object")};
  }
  for (const char* key : {"method", "url"}) {
    if (!j.contains(key)) {
      return {false, invalid_json(std::string("missing field `") + key + "`")};
    }
    // contains is checked first, so the non-const operator[] here never adds a key.
    if (!j[key].is_string()) {
      return {false, invalid_json(std::string("`") + key + "` must be a string")};
    }
  }
  if (j.contains("headers")) {
    const auto& headers = j["headers"];
    if (!headers.is_object() ||
        !std::all_of(headers.begin(), headers.end(), [](const nlohmann::json& v) { return v.is_string(); })) {
      return {false, invalid_json("`headers` must be an object of strings")};
    }
  }
  for (const char* key : {"timeout_ms", "max_response_bytes"}) {
    // is_number_unsigned rejects negatives and fractions, so a timeout of -1 or 1.5 fails here.
    if (j.contains(key) && !j[key].is_null() && !j[key].is_number_unsigned()) {
      return {false, invalid_json(std::string("`") + key + "` must be an unsigned integer")};
    }
  }
  if (j.contains("body_b64") && !j["body_b64"].is_null()) {
    if (!j["body_b64"].is_string()) {
      return {false, invalid_json("`body_b64` must be a string")};
    }
    const auto decoded = check_base64(j["body_b64"].get_ref<const std::string&>());
    if (!decoded) {
      return {false, client_error_line("INVALID_URL", "invalid URL: body_b64 is not valid base64: " + decoded.error())};
    }
    // The limit applies to decoded bytes: a body of exactly 1048576 bytes passes, and one byte
    // more fails.
    if (*decoded > kMaxRequestBody) {
      return {false, client_error_line("BODY_TOO_LARGE", "HTTP body exceeds size limit")};
    }
  }
  try {
    // dump can throw on strings that are not valid UTF-8; this is reported like a parse error.
    return {true, j.dump()};
  } catch (const nlohmann::json::exception& e) {
    return {false, invalid_json(e.what())};
  }
}

// The path must fit sun_path together with its terminating NUL. Any existing file at the path is
// unlinked before bind. The socket is non-blocking so accept_all can drain it, and chmod 0666,
// whose result is ignored, lets programs of any user connect.
std::expected<HttpBridge, std::string> HttpBridge::listen(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    return std::unexpected("socket path too long: " + socket_path);
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    return std::unexpected(std::string("socket: ") + std::strerror(errno));
  }
  ::unlink(socket_path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return std::unexpected("bind " + socket_path + ": " + std::strerror(errno));
  }
  ::chmod(socket_path.c_str(), 0666);
  if (::listen(fd.get(), 64) != 0) {
    return std::unexpected(std::string("listen: ") + std::strerror(errno));
  }
  return HttpBridge(std::move(fd));
}

// Adds the listener first, then each connection still sending its request. Waiting connections are
// not polled, since they only receive what deliver sends.
void HttpBridge::add_poll_fds(std::vector<pollfd>& fds) const {
  fds.push_back({listener_.get(), POLLIN, 0});
  for (const auto& in : incoming_) {
    fds.push_back({in.fd.get(), POLLIN, 0});
  }
}

// Accepts until accept4 fails, normally with EAGAIN on the non-blocking listener; any other error
// also ends the loop quietly. The 5-second send timeout still applies after read_request makes the
// socket blocking, bounding how long one stalled program can hold send_all.
void HttpBridge::accept_all() {
  for (;;) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      return;
    }
    timeval send_timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
    incoming_.push_back({core::UniqueFd(fd), {}});
  }
}

// Drains whatever is readable, and recv returning 0 marks the end of the request. Returning true
// keeps the connection in incoming_ for the next poll. Every other outcome returns false so
// on_poll erases the entry: an oversized request, a recv error, a failed check, or a successful
// forward after the descriptor has moved into waiting_.
bool HttpBridge::read_request(core::UniqueFd& fd, std::string& buffer, Transport& transport) {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), chunk, sizeof(chunk), 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      // Checked after each append, so the request is refused as soon as the buffer passes the
      // limit, without waiting for EOF.
      if (buffer.size() > protocol::kHttpRequestLimit) {
        send_all(fd.get(), client_error_line("BODY_TOO_LARGE", "HTTP body exceeds size limit"));
        return false;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;  // more to come
    }
    if (n < 0) {
      return false;
    }
    break;  // end of the request
  }
  const CheckedHttpRequest checked = check_http_request(buffer);
  if (!checked.ok) {
    send_all(fd.get(), checked.json_or_error);
    return false;
  }
  // Ids start at 1 and skip 0 on wraparound, so the id after 4294967295 is 1.
  const std::uint32_t id = next_id_++;
  if (next_id_ == 0) {
    next_id_ = 1;
  }
  // The connection now only receives; a blocking socket keeps relaying simple.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // From here the connection is reached only by id, through deliver and fail_pending.
  waiting_[id] = std::move(fd);
  transport.write_all(protocol::encode_http_request(id, checked.json_or_error));
  return false;
}

// Splits poll results into the listener and other descriptors, reads each ready incoming
// connection, erasing those read_request finishes with, and accepts new connections last. Any
// nonzero revents, including POLLHUP or POLLERR, counts as ready; recv then reports the EOF or
// error.
void HttpBridge::on_poll(const std::vector<pollfd>& fds, Transport& transport) {
  bool listener_ready = false;
  std::vector<int> ready;
  for (const auto& p : fds) {
    if (p.revents == 0) {
      continue;
    }
    if (p.fd == listener_.get()) {
      listener_ready = true;
    } else {
      ready.push_back(p.fd);
    }
  }
  for (auto it = incoming_.begin(); it != incoming_.end();) {
    if (std::find(ready.begin(), ready.end(), it->fd.get()) != ready.end() &&
        !read_request(it->fd, it->buffer, transport)) {
      it = incoming_.erase(it);
    } else {
      ++it;
    }
  }
  if (listener_ready) {
    accept_all();
  }
}

// Routes an answer frame by id. END and ERROR are final and erase the entry, which ends the
// connection. Frames for unknown ids are dropped, and so are other frame kinds, including a
// malformed HTTPRESP frame.
void HttpBridge::deliver(const HostFrame& frame) {
  auto route = [&](std::uint32_t id, std::string_view line, bool last) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) {
      return;  // not ours, or the program gave up
    }
    send_all(it->second.get(), line);
    if (last) {
      waiting_.erase(it);
    }
  };
  if (const auto* h = std::get_if<HttpHeadersFrame>(&frame)) {
    route(h->id, payload_line("HEADERS:", h->json), false);
  } else if (const auto* b = std::get_if<HttpBodyFrame>(&frame)) {
    route(b->id, payload_line("BODY:", b->data), false);
  } else if (const auto* e = std::get_if<HttpEndFrame>(&frame)) {
    route(e->id, "END\n", true);
  } else if (const auto* err = std::get_if<HttpErrorFrame>(&frame)) {
    route(err->id, client_error_line(err->code, err->message), true);
  }
}

// Sends the same error line to every waiting program and drops them all. Connections still sending
// their request stay in incoming_.
void HttpBridge::fail_pending(std::string_view code, std::string_view message) {
  for (auto& [id, fd] : waiting_) {
    send_all(fd.get(), client_error_line(code, message));
  }
  waiting_.clear();
}

}  // namespace quorrel::agent
