// The host's reader of guest serial output on arbitrary bytes: everything a
// guest transmits is hostile input.
//
// The first input byte picks what the running operation waits for (a
// command's output or a file result) and the size of the chunks the bytes
// arrive in; the rest is what the guest transmits.
//
// Invariants:
// - reading never crashes, and every outcome is a result, "keep feeding" or
//   an error;
// - the outcomes do not depend on how the bytes are chunked: the whole input
//   at once and the same bytes in chunks give the same results and errors in
//   the same order, the same console and the same collected output;
// - what the reader holds stays bounded: the console at most its limit, the
//   pending frame at most the frame limit plus one byte, collected output at
//   most its budget.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/output_limits.h"
#include "fuzz_check.h"
#include "vm/kvm/devices/serial/serial_protocol.h"

namespace {

using quorrel::fuzzing::check;
using namespace quorrel::vm;

struct Run {
  std::vector<std::string> outcomes;
  std::string console;
  bool ready = false;
  std::string stdout_data;
  std::string stderr_data;
};

ResponseCollector make_collector(bool awaits_file) {
  if (awaits_file) return AwaitFsResult{};
  return CommandCollector{};
}

// Feeds `guest` in chunks of `chunk` bytes (0: all at once). A result or an
// error ends one call of the reader; the bytes after it are fed on, as the
// next step of an operation would.
Run read_all(std::string_view guest, std::size_t chunk, bool awaits_file) {
  Run run;
  FrameBuffer frames;
  ResponseCollector collector = make_collector(awaits_file);
  std::size_t at = 0;
  while (at < guest.size()) {
    const std::size_t len = chunk == 0 ? guest.size() - at : std::min(chunk, guest.size() - at);
    std::string_view piece = guest.substr(at, len);
    while (!piece.empty()) {
      std::size_t consumed = 0;
      const SerialWriteOutcome outcome = feed_serial_bytes(run.console, run.ready, piece, frames, &collector, &consumed);
      check(consumed <= piece.size(), "consumed within the chunk");
      check(run.console.size() <= kConsoleOutputLimit, "console bounded");
      check(frames.bytes.size() <= kFrameBufferLimit + 1, "pending frame bounded");
      if (const auto* c = std::get_if<CommandCollector>(&collector)) {
        constexpr std::size_t kMax = quorrel::core::kMaxCommandOutputBytes + quorrel::core::kOutputTruncatedMarker.size();
        check(c->stdout_data.size() <= kMax && c->stderr_data.size() <= kMax, "collected output bounded");
      }
      if (!outcome) {
        run.outcomes.push_back("error: " + outcome.error().to_string());
        check(consumed > 0, "an error consumes the byte that caused it");
        frames = FrameBuffer{};  // an operation that failed starts over with a fresh buffer
      } else if (*outcome) {
        run.outcomes.push_back(debug_string(**outcome));
        check(consumed > 0, "a result consumes the byte that completed it");
      } else {
        check(consumed == piece.size(), "keep feeding takes every byte");
      }
      piece.remove_prefix(consumed);
    }
    at += len;
  }
  if (const auto* c = std::get_if<CommandCollector>(&collector)) {
    run.stdout_data = c->stdout_data;
    run.stderr_data = c->stderr_data;
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool awaits_file = (data[0] & 0x80) != 0;
  const std::size_t chunk = 1 + (data[0] & 0x0F);
  const std::string_view guest(reinterpret_cast<const char*>(data + 1), size - 1);

  const Run whole = read_all(guest, 0, awaits_file);
  const Run chunked = read_all(guest, chunk, awaits_file);
  check(whole.outcomes == chunked.outcomes, "outcomes independent of chunking");
  check(whole.console == chunked.console, "console independent of chunking");
  check(whole.ready == chunked.ready, "readiness independent of chunking");
  check(whole.stdout_data == chunked.stdout_data && whole.stderr_data == chunked.stderr_data,
        "collected output independent of chunking");
  return 0;
}
