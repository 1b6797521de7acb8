#include "core/utf8.h"

#include <cstdint>

namespace quorrel::core {

namespace {

// What the bytes at one position hold: a valid sequence of `length` bytes,
// or (length 0) an invalid one whose maximal invalid subpart is `bad`
// bytes long, `truncated` when the input ends inside a sequence that was
// valid so far.
struct Sequence {
  std::size_t length = 0;
  std::size_t bad = 1;
  bool truncated = false;
};

Sequence sequence_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  Sequence seq;
  if (c < 0x80) {
    seq.length = 1;
    return seq;
  }
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return seq;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      seq.truncated = true;
      return seq;
    }
    const std::uint8_t t = b(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80;
    const std::uint8_t h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return seq;
    seq.bad = k + 1;
  }
  seq.length = need + 1;
  return seq;
}

}  // namespace

int utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const Sequence seq = sequence_at(text, 0);
  if (seq.length > 0) return static_cast<int>(seq.length);
  return seq.truncated ? -1 : 0;
}

bool is_valid_utf8(std::string_view bytes) { return !describe_utf8_error(bytes); }

std::optional<std::string> describe_utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Sequence seq = sequence_at(bytes, i);
    if (seq.length == 0) {
      if (seq.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(seq.bad) + " bytes from index " + std::to_string(i);
    }
    i += seq.length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Sequence seq = sequence_at(bytes, i);
    if (seq.length == 0) {
      out += "\xEF\xBF\xBD";
      i += seq.bad;
    } else {
      out.append(bytes.substr(i, seq.length));
      i += seq.length;
    }
  }
  return out;
}

}  // namespace quorrel::core
