#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vm/kvm/serial_output_ring.h"

namespace quorrel::vm {
namespace {

// A page laid out as KVM fills it: the head, then the entries.
struct FakeRingPage {
  alignas(8) unsigned char bytes[4096] = {};
  SerialOutputRing::Header& header() { return *reinterpret_cast<SerialOutputRing::Header*>(bytes); }
  SerialOutputRing::Entry& entry(std::uint32_t i) {
    return reinterpret_cast<SerialOutputRing::Entry*>(bytes + sizeof(SerialOutputRing::Header))[i];
  }
  // What KVM does for one guest write.
  void push(std::uint32_t capacity, std::uint16_t port, std::string_view data) {
    auto& e = entry(header().last);
    e.address = port;
    e.len = static_cast<std::uint32_t>(data.size());
    e.pio = 1;
    std::memcpy(e.data, data.data(), data.size());
    header().last = (header().last + 1) % capacity;
  }
};

std::vector<std::pair<std::uint16_t, std::string>> drain(SerialOutputRing& ring) {
  std::vector<std::pair<std::uint16_t, std::string>> out;
  ring.drain([&](std::uint16_t port, std::span<const std::uint8_t> bytes) {
    out.emplace_back(port, std::string(bytes.begin(), bytes.end()));
  });
  return out;
}

TEST(SerialOutputRing, HandsOverEveryWriteInOrderAcrossTheWrap) {
  FakeRingPage page;
  auto ring = SerialOutputRing::over(page.bytes, sizeof page.bytes);
  EXPECT_EQ(ring.capacity(), (4096u - 8) / 24) << "KVM's KVM_COALESCED_MMIO_MAX for 4 KiB pages";
  EXPECT_TRUE(drain(ring).empty());

  // Fill up to the end of the array, take it, then wrap around.
  const std::uint32_t cap = ring.capacity();
  for (std::uint32_t i = 0; i + 1 < cap; ++i) page.push(cap, 0x3F8, std::string(1, static_cast<char>('a' + i % 26)));
  auto first = drain(ring);
  ASSERT_EQ(first.size(), cap - 1);
  for (std::uint32_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i], std::make_pair(std::uint16_t{0x3F8}, std::string(1, static_cast<char>('a' + i % 26))));
  }
  EXPECT_EQ(page.header().first, page.header().last) << "the ring is empty again";

  page.push(cap, 0x3F8, "x");
  page.push(cap, 0x3F8, "y");  // lands in slot 0
  page.push(cap, 0x3F8, "abcd");  // a 4-byte write is one entry
  EXPECT_EQ(page.header().last, 2u);
  EXPECT_EQ(drain(ring), (std::vector<std::pair<std::uint16_t, std::string>>{
                             {0x3F8, "x"}, {0x3F8, "y"}, {0x3F8, "abcd"}}));
  EXPECT_EQ(page.header().first, 2u);
}

}  // namespace
}  // namespace quorrel::vm
