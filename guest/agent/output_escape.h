#pragma once

#include <string>
#include <string_view>

namespace quorrel::agent {

// Escapes output bytes for an "OUTPUT:" line: backslash, newline, carriage
// return and tab as \\ \n \r \t, other control bytes and every byte that is
// not part of valid UTF-8 as \xHH; valid UTF-8 is copied.
//
// Output arrives in arbitrary chunks, so a multi-byte character may be split
// between two of them: the escaper keeps an unfinished sequence back until
// the next chunk (or escapes it byte by byte at `finish`).
class OutputEscaper {
 public:
  std::string escape(std::string_view chunk);
  std::string finish();

 private:
  std::string held_;
};

// Escapes a complete byte string (no holding back).
std::string escape_output(std::string_view bytes);

}  // namespace quorrel::agent
