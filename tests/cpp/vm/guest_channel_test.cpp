// The host's end of the serial line, without a VM: transmitted bytes wait
// until parsed, a parsed result leaves the bytes after it for the next
// parse, and only transmissions (not register writes) reach the parser.
#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "vm/kvm/guest_channel.h"

namespace quorrel::vm {
namespace {

void transmit(GuestChannel& channel, std::string_view bytes) {
  channel.accept_serial_write(kSerialPortBase,
                              std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(GuestChannel, ResultKeepsTheBytesAfterItForTheNextParse) {
  GuestChannel channel;
  bool guest_ready = false;
  transmit(channel, "boot text\nREADY\nPONG\nPONG\nhalf");
  ResponseCollector collector = CommandCollector{};
  FrameBuffer frames;

  auto first = channel.parse_pending_output(frames, &collector, guest_ready);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(std::holds_alternative<frame::PingPong>(**first));
  EXPECT_TRUE(guest_ready) << "READY before the first result sets the flag";
  EXPECT_EQ(channel.pending_output(), "PONG\nhalf");

  auto second = channel.parse_pending_output(frames, &collector, guest_ready);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(channel.pending_output(), "half");

  auto rest = channel.parse_pending_output(frames, &collector, guest_ready);
  ASSERT_TRUE(rest);
  EXPECT_FALSE(rest->has_value()) << "an unfinished line is no result";
  EXPECT_EQ(channel.pending_output(), "");
}

TEST(GuestChannel, OnlyTransmittedBytesWaitForTheParser) {
  GuestChannel channel;
  constexpr std::uint16_t kLineControl = kSerialPortBase + 3;
  constexpr std::uint8_t kDivisorLatch = 0x80;
  const std::uint8_t dlab_on[] = {kDivisorLatch};
  const std::uint8_t dlab_off[] = {0x03};
  channel.accept_serial_write(kLineControl, dlab_on);
  transmit(channel, "\x01");  // the divisor's low byte, not data
  channel.accept_serial_write(kLineControl, dlab_off);
  transmit(channel, "ok");
  EXPECT_EQ(channel.pending_output(), "ok");
  EXPECT_FALSE(channel.output_coalesced()) << "no ring without a VM";
}

}  // namespace
}  // namespace quorrel::vm
