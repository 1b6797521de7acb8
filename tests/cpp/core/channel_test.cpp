/*
 * Tests bounded and unbounded channels: order and blocking at capacity, disconnection once every
 * sender or the receiver is gone, and a capacity of zero. Threads act as producers, and short
 * sleeps and eventually() wait for them to block.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "support/eventually.h"

namespace quorrel::core {
namespace {

using namespace std::chrono_literals;

using quorrel::test_support::eventually;

TEST(BoundedChannel, BlocksWhenFullAndKeepsOrder) {
  auto [tx, rx] = make_bounded_channel<int>(32);
  std::atomic<int> sent{0};
  std::thread producer([&sent, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(tx.send(i));
      ++sent;
    }
  });
  // Of the 40 sends, 32 should fit; the 20 ms sleep gives a non-blocking producer time to go past
  // 32, so sent still equal to 32 shows it is blocked.
  ASSERT_TRUE(eventually([&] { return rx.queued() == 32; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent.load(), 32);
  EXPECT_EQ(rx.queued(), 32u);
  std::vector<int> got;
  while (auto v = rx.receive()) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(got[i], i);
}

TEST(BoundedChannel, DisconnectsOnlyAfterEverySenderIsGone) {
  auto [tx, rx] = make_bounded_channel<std::string>(4);
  {
    Sender<std::string> copy = tx;
    // Closing one handle leaves its copy connected, so the channel stays open.
    tx.close();
    EXPECT_TRUE(copy.send("late"));
    std::thread later([copy = std::move(copy)]() mutable {
      std::this_thread::sleep_for(20ms);
      copy.send("later");
    });
    // Detached, the thread's copy is the last sender; its destruction after "later" is what ends
    // the channel.
    later.detach();
  }
  EXPECT_EQ(rx.receive(), "late");
  EXPECT_EQ(rx.receive(), "later");
  EXPECT_EQ(rx.receive(), std::nullopt);
  EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(BoundedChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::atomic<bool> blocked_send_result{true};
  std::atomic<bool> done{false};
  std::thread producer([&, tx = std::move(tx)]() mutable {
    blocked_send_result = tx.send(2);  // blocks: the channel is full
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  { auto dropped = std::move(rx); }
  producer.join();
  EXPECT_FALSE(blocked_send_result.load());
}

TEST(UnboundedChannel, NeverBlocksAndClosingEitherEndEndsIt) {
  auto [tx, rx] = make_unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.queued(), 10000u);
  tx.close();
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.receive(), i);
  EXPECT_EQ(rx.receive(), std::nullopt) << "every sender gone and nothing left";
  auto [tx2, rx2] = make_unbounded_channel<int>();
  rx2.close();
  EXPECT_FALSE(tx2.send(1)) << "receiver gone";
}

TEST(BoundedChannel, ACapacityOfZeroHoldsOneValue) {
  // Capacity 0 still takes one value with no receiver waiting, so this send does not block.
  auto [tx, rx] = make_bounded_channel<int>(0);
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(rx.queued(), 1u);
}

}  // namespace
}  // namespace quorrel::core
