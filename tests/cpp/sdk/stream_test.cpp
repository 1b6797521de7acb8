/*
 * Tests the SDK stream helpers: stream_from_completed_result, which replays a finished
 * SandboxResult as events, and bridge_stream. bridge_stream runs a thread that moves values from a
 * bounded source channel, converted by a callback, into a stream of capacity
 * kStreamChannelCapacity. drain reads a stream until receive returns empty. The bridge tests check
 * event order, the cap on queued events for a slow reader, and that dropping a stream joins the
 * bridge thread, counted through /proc/self/task.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "sdk/stream.h"
#include "stream_event_printer.h"
#include "support/eventually.h"

namespace quorrel::sdk {
namespace {

using core::make_bounded_channel;

using namespace std::chrono_literals;

using quorrel::test_support::eventually;

std::vector<StreamEvent> drain(StreamReceiver& rx) {
  std::vector<StreamEvent> out;
  while (auto e = rx.receive()) out.push_back(std::move(*e));
  return out;
}

TEST(CompletedResultStream, EventOrder) {
  struct Case {
    core::SandboxResult result;
    std::vector<StreamEvent> events;
  };
  using E = StreamEvent;
  // Output events come first, stdout before stderr, then TimedOut when timed_out is set, or Exit
  // otherwise. A missing exit code without a timeout becomes Exit{-1}, and the -9 row shows that a
  // timeout drops the exit code.
  const std::vector<Case> cases = {
      {{"", "", 0, {}, false}, {E{E::Exit{0}}}},
      {{"out", "err", 2, {}, false}, {E{E::Stdout{"out"}}, E{E::Stderr{"err"}}, E{E::Exit{2}}}},
      {{"", "err", 1, {}, false}, {E{E::Stderr{"err"}}, E{E::Exit{1}}}},
      {{"partial", "", std::nullopt, {}, true}, {E{E::Stdout{"partial"}}, E{E::TimedOut{}}}},
      {{"", "", -9, {}, true}, {E{E::TimedOut{}}}},
      {{"x", "", std::nullopt, {}, false}, {E{E::Stdout{"x"}}, E{E::Exit{-1}}}},
      {{"", "", -15, {}, false}, {E{E::Exit{-15}}}},
  };
  for (const auto& c : cases) {
    auto rx = stream_from_completed_result(c.result);
    EXPECT_EQ(drain(rx), c.events);
  }
}

TEST(BridgeStream, ForwardsEveryEventInOrderThenCloses) {
  auto [src_tx, src_rx] = make_bounded_channel<int>(4);
  auto stream = bridge_stream(std::move(src_rx), [](int v) { return StreamEvent{StreamEvent::Stdout{std::to_string(v)}}; });
  ASSERT_TRUE(stream.has_value());
  std::thread producer([tx = std::move(src_tx)]() mutable {
    for (int i = 0; i < 100; ++i) tx.send(i);
  });
  std::vector<StreamEvent> events = drain(*stream);
  producer.join();
  ASSERT_EQ(events.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(events[i], StreamEvent{StreamEvent::Stdout{std::to_string(i)}});
}

TEST(BridgeStream, NeverHoldsMoreThan32EventsForASlowConsumer) {
  auto [src_tx, src_rx] = make_bounded_channel<int>(64);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(src_tx.send(i));
  auto stream = bridge_stream(std::move(src_rx), [](int v) { return StreamEvent{StreamEvent::Exit{v}}; });
  ASSERT_TRUE(stream.has_value());
  // 64 values are ready at once, yet the stream fills only up to its capacity. After 20 ms it must
  // still hold exactly that many, so the bridge blocks rather than buffering more.
  ASSERT_TRUE(eventually([&] { return stream->events().queued() == kStreamChannelCapacity; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stream->events().queued(), kStreamChannelCapacity);
  // Closing the source lets the bridge finish once the reader has drained all 64 values.
  src_tx.close();
  auto events = drain(*stream);
  EXPECT_EQ(events.size(), 64u);
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(BridgeStream, DroppingAStreamHalfWayJoinsItsBridge) {
  // A source far larger than the stream's capacity: the bridge waits on the
  // full stream when the consumer walks away.
  auto [src_tx, src_rx] = make_bounded_channel<int>(1000);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(src_tx.send(i));
  src_tx.close();
  const std::size_t before = thread_count();
  auto stream = bridge_stream(std::move(src_rx), [](int v) { return StreamEvent{StreamEvent::Exit{v}}; });
  ASSERT_TRUE(stream.has_value());
  // Reading one event proves that the bridge runs; the remaining values back up behind the full
  // stream.
  ASSERT_EQ(stream->receive(), StreamEvent{StreamEvent::Exit{0}});
  // The bridge adds exactly one thread while it runs.
  EXPECT_EQ(thread_count(), before + 1);
  { auto dropped = std::move(*stream); }
  // The bridge gave up on the closed stream and was joined.
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace quorrel::sdk
