#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorrel::core {

// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Nullopt for valid UTF-8; otherwise where and how decoding fails, e.g.
// "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 5".
std::optional<std::string> describe_utf8_error(std::string_view bytes);

// Length of the UTF-8 sequence starting at text[0]: 1 to 4 for a valid
// sequence, 0 for an invalid one (or empty text), -1 when the text ends
// inside a sequence that is valid so far.
int utf8_sequence_length(std::string_view text);

// Decodes bytes as UTF-8, replacing every maximal invalid subpart by U+FFFD
// (the WHATWG / Unicode "substitution of maximal subparts" practice).
std::string utf8_lossy(std::string_view bytes);

}  // namespace quorrel::core
