#pragma once

#include <cstddef>
#include <string_view>

namespace quorrel::core {

// The most a single command may hand the host of each of its output
// streams (standard output and standard error counted apart), at both
// isolation levels. Bytes past it are read and dropped, so the command is
// never blocked by a full pipe, and the kept text ends with the marker
// below. Holds for one-shot results; a stream delivers at most this much
// per output stream too.
inline constexpr std::size_t kMaxCommandOutputBytes = 16 * 1024 * 1024;

// Appended once to a stream whose output went past kMaxCommandOutputBytes.
inline constexpr std::string_view kOutputTruncatedMarker = "\n[quorrel: output truncated at 16 MiB]\n";

}  // namespace quorrel::core
