#pragma once

#include <cstddef>
#include <string>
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

// One output stream's share of kMaxCommandOutputBytes (or of a smaller
// limit), at both isolation levels: everything while under the limit, the
// head of the chunk that crosses it and then the marker, nothing after.
class OutputBudget {
 public:
  OutputBudget() = default;
  explicit OutputBudget(std::size_t limit) : limit_(limit) {}

  // How many of the next `size` bytes to keep, and whether the marker
  // follows them (once, on the chunk that crosses the limit).
  struct Share {
    std::size_t keep = 0;
    bool marker = false;
  };
  Share admit_size(std::size_t size) {
    if (truncated_) return {};
    const std::size_t room = limit_ - used_;
    if (size <= room) {
      used_ += size;
      return {size, false};
    }
    used_ = limit_;
    truncated_ = true;
    return {room, true};
  }

  // The kept part of `bytes`, the marker appended where it belongs.
  std::string admit(std::string bytes) {
    const Share share = admit_size(bytes.size());
    bytes.resize(share.keep);
    if (share.marker) bytes.append(kOutputTruncatedMarker);
    return bytes;
  }

  bool truncated() const { return truncated_; }

 private:
  std::size_t limit_ = kMaxCommandOutputBytes;
  std::size_t used_ = 0;
  bool truncated_ = false;
};

}  // namespace quorrel::core
