/*
 * Escapes process output bytes into a printable form. ASCII control bytes and backslash become
 * backslash escapes, valid UTF-8 sequences are copied unchanged, and any other byte becomes \xHH.
 * escape_into does all the work. OutputEscaper wraps it for chunked input: it keeps an unfinished
 * trailing sequence in held_ from one escape call to the next, and finish escapes whatever is left
 * byte by byte. escape_output handles a whole buffer in one call.
 */
#include "output_escape.h"

#include <cstdint>

#include "core/utf8.h"

namespace quorrel::agent {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

// Escapes the bytes; returns how many trailing bytes were left unprocessed
// because they start an unfinished sequence (only when `hold_tail`).
std::size_t escape_into(std::string& out, std::string_view bytes, bool hold_tail) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            append_hex(out, byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++i;
      continue;
    }
    const int len = core::utf8_sequence_length(bytes.substr(i));
    if (len > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    } else if (len < 0 && hold_tail) {
      // A negative length marks a sequence cut off by the end of the input. Everything from i
      // onwards is left to the caller, so a chunk ending in the first two bytes of a three-byte
      // character returns 2.
      return bytes.size() - i;
    } else {
      append_hex(out, byte);
      ++i;
    }
  }
  return 0;
}

}  // namespace

std::string OutputEscaper::escape(std::string_view chunk) {
  std::string input = std::move(held_);
  held_.clear();
  input.append(chunk);
  std::string out;
  out.reserve(input.size() + input.size() / 8);
  const std::size_t held = escape_into(out, input, true);
  // When nothing is held, held is 0 and this substr yields an empty string.
  held_ = input.substr(input.size() - held);
  return out;
}

std::string OutputEscaper::finish() {
  std::string out;
  escape_into(out, held_, false);
  held_.clear();
  return out;
}

std::string escape_output(std::string_view bytes) {
  std::string out;
  escape_into(out, bytes, false);
  return out;
}

}  // namespace quorrel::agent
