#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/output_limits.h"
#include "core/unique_fd.h"

namespace quorrel::os {

// Reads the child's standard output and standard error while it runs, so
// that a child writing more than a pipe holds never blocks on a full pipe.
// Each stream keeps its own bytes in order, at most `limit` of them (by
// default core::kMaxCommandOutputBytes): past it the pipe is still drained,
// the bytes are dropped and the kept text ends with the truncation marker,
// so the host holds a bounded amount whatever the child prints.
class OutputCollector {
 public:
  OutputCollector(core::UniqueFd stdout_read, core::UniqueFd stderr_read,
                  std::size_t limit = core::kMaxCommandOutputBytes);

  enum class Stop {
    BothClosed,  // both pipes reached their end (or a read error ended them)
    Notified,    // the watched descriptor became readable
    Deadline,    // the deadline passed
  };

  // Reads until one of the stop conditions holds. `watch_fd` (-1: none) is
  // only polled, never read. Without a watch descriptor, BothClosed ends the
  // call; with one, the call goes on waiting for it after both pipes closed.
  Stop run(int watch_fd, std::optional<std::chrono::steady_clock::time_point> deadline);

  void close_pipes();
  std::string take_stdout() { return std::move(stdout_.text); }
  std::string take_stderr() { return std::move(stderr_.text); }

 private:
  struct Stream {
    core::UniqueFd fd;
    std::string text;
    core::OutputBudget budget;
  };

  // Reads once from a readable pipe; closes it at its end or on an error.
  void read_once(Stream& stream);
  // Keeps what fits of `bytes` under the limit, marking the first overflow.
  void keep(Stream& stream, std::string_view bytes) const;

  std::size_t limit_;
  Stream stdout_;
  Stream stderr_;
};

}  // namespace quorrel::os
