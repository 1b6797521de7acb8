/*
 * Drains the two output pipes of a child with ppoll, optionally watching a third descriptor and a
 * deadline, into per-stream strings capped by an OutputBudget. run rebuilds the poll set each
 * round from the pipes still open, read_once reads one chunk and closes a pipe at its end or on an
 * error, and keep appends only what the budget admits, adding the marker when the budget asks for
 * it. The take methods move the text out, so they come after the last run.
 */
#include "os/output_collector.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorrel::os {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
}

OutputCollector::OutputCollector(core::UniqueFd stdout_read, core::UniqueFd stderr_read, std::size_t limit)
    : limit_(limit),
      stdout_{.fd = std::move(stdout_read), .text = {}, .budget = core::OutputBudget(limit)},
      stderr_{.fd = std::move(stderr_read), .text = {}, .budget = core::OutputBudget(limit)} {}

void OutputCollector::close_pipes() {
  stdout_.fd.reset();
  stderr_.fd.reset();
}

void OutputCollector::keep(Stream& stream, std::string_view bytes) const {
  // The budget decides how many of these bytes to keep and whether the truncation marker goes
  // after them.
  const core::OutputBudget::Share share = stream.budget.admit_size(bytes.size());
  // Past the limit, with the marker already written, the bytes are dropped without touching the
  // string.
  if (share.keep == 0 && !share.marker) return;
  std::string& text = stream.text;
  const std::size_t needed = text.size() + share.keep + (share.marker ? core::kOutputTruncatedMarker.size() : 0);
  if (needed > text.capacity()) {
    // Grows geometrically like append would, but never past the most a
    // stream can hold, so a flood does not leave a doubled buffer behind.
    // (A fresh string is sized exactly; reserve() on a full one may double.)
    const std::size_t most = limit_ + core::kOutputTruncatedMarker.size();
    std::string grown;
    // Example: capacity 100 and 150 bytes needed reserve max(150, 200) = 200, but never more than
    // limit_ plus the marker's size.
    grown.reserve(std::min(std::max(needed, 2 * text.capacity()), most));
    grown.append(text);
    text.swap(grown);
  }
  text.append(bytes.substr(0, share.keep));
  if (share.marker) text.append(core::kOutputTruncatedMarker);
}

void OutputCollector::read_once(Stream& stream) {
  char buf[kReadChunk];
  const ssize_t n = ::read(stream.fd.get(), buf, sizeof buf);
  if (n > 0) {
    keep(stream, std::string_view(buf, static_cast<std::size_t>(n)));
    return;
  }
  // An interrupted or empty read leaves the pipe open for the next round.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  // End of file, or a read error: the bytes read so far stay collected.
  stream.fd.reset();
}

OutputCollector::Stop OutputCollector::run(int watch_fd,
                                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    // A closed pipe drops out of the poll set, so positions shift between rounds; -1 marks a
    // descriptor not polled this round.
    int out_i = -1, err_i = -1, watch_i = -1;
    if (stdout_.fd.valid()) {
      out_i = static_cast<int>(n);
      fds[n++] = {stdout_.fd.get(), POLLIN, 0};
    }
    if (stderr_.fd.valid()) {
      err_i = static_cast<int>(n);
      fds[n++] = {stderr_.fd.get(), POLLIN, 0};
    }
    if (watch_fd >= 0) {
      watch_i = static_cast<int>(n);
      fds[n++] = {watch_fd, POLLIN, 0};
    }
    if (n == 0) return Stop::BothClosed;

    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      // A deadline already passed becomes a zero timeout, so ppoll returns at once and the
      // deadline check below ends the loop.
      if (left < std::chrono::steady_clock::duration::zero()) left = std::chrono::steady_clock::duration::zero();
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &ts;
    }
    const int r = ::ppoll(fds, n, timeout, nullptr);
    if (r < 0 && errno != EINTR) return Stop::BothClosed;  // cannot poll: give up collecting
    if (r > 0) {
      if (out_i >= 0 && fds[out_i].revents != 0) read_once(stdout_);
      if (err_i >= 0 && fds[err_i].revents != 0) read_once(stderr_);
      // The pipes are read before Notified is returned, so output ready in the same round is kept.
      if (watch_i >= 0 && fds[watch_i].revents != 0) return Stop::Notified;
    }
    if (watch_fd < 0 && !stdout_.fd.valid() && !stderr_.fd.valid()) return Stop::BothClosed;
    // With no deadline, only a closed set or a notification ends the loop.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Stop::Deadline;
  }
}

}  // namespace quorrel::os
