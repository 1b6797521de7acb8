// The bounded reader and the backend tail of the runtime state blob (no KVM).
#include <gtest/gtest.h>

#include "snapshot_test_support.h"
#include "vm/kvm/state/backend_tail.h"
#include "vm/kvm/state/byte_cursor.h"
#include "core/little_endian.h"
#include "vm/kvm/state/task_register.h"

namespace quorrel::vm {
namespace {

// Turns either outcome into a string so EXPECT_EQ can compare messages; a read that wrongly
// succeeds shows up as "<no error>" in the failure output.
std::string error_of(const auto& r) { return r ? "<no error>" : r.error().to_string(); }

// The blob is 17 bytes: an 8-byte u64, a 4-byte length prefix of 3, then "abcXY". read_bytes
// consumes the prefix and the three bytes it announces, leaving "XY" for read_exact.
TEST(ByteCursor, ReadsLittleEndianFieldsAndRefusesShortData) {
  std::string data;
  core::append_le<std::uint64_t>(data, 0x0102030405060708);
  core::append_le<std::uint32_t>(data, 3);
  data += "abcXY";
  ByteCursor c(data);
  EXPECT_EQ(c.read_u64(), 0x0102030405060708u);
  EXPECT_EQ(c.read_bytes(), "abc");
  // 8 + 4 + 3 = 15.
  EXPECT_EQ(c.position(), 15u);
  // Only 2 bytes remain but 8 are needed; the message reports offset, requested length and total
  // size.
  EXPECT_EQ(error_of(c.read_u64()),
            "invalid snapshot format: KVM backend error: byte range out of bounds: offset=15, len=8, total=17");
  EXPECT_EQ(c.position(), 15u) << "a failed read does not move";
  EXPECT_EQ(c.read_exact(2), "XY");
  EXPECT_TRUE(c.at_end());
  // A zero-length read at the end succeeds and returns nothing.
  EXPECT_EQ(c.read_exact(0), "");
  // 15 plus SIZE_MAX wraps around, so the cursor reports an overflow of the length calculation
  // rather than an out-of-bounds range.
  EXPECT_EQ(error_of(c.read_exact(~std::size_t{0})),
            "invalid snapshot format: KVM backend error: byte range length calculation overflow");
}

// A length prefix of 0xFFFFFFFF against a 6-byte blob is rejected from the bounds check at offset
// 4, right after the prefix, so no buffer of that size is ever built.
TEST(ByteCursor, BlockLengthIsCheckedBeforeAnyCopy) {
  std::string data;
  core::append_le<std::uint32_t>(data, 0xFFFFFFFF);
  data += "xy";
  ByteCursor c(data);
  EXPECT_EQ(error_of(c.read_bytes()),
            "invalid snapshot format: KVM backend error: byte range out of bounds: offset=4, len=4294967295, total=6");
  EXPECT_EQ(error_of(ByteCursor("abcde").read_exact(8)),
            "invalid snapshot format: KVM backend error: byte range out of bounds: offset=0, len=8, total=5");
}

TEST(BackendTail, RoundTripsEveryField) {
  const BackendTail tail = testing_support::sample_backend_tail();
  std::string blob;
  ASSERT_TRUE(append_backend_tail(tail, blob));
  // 62 fixed bytes plus the raw bytes of the three variable-length fields.
  EXPECT_EQ(blob.size(), 62 + tail.last_command.size() + tail.console_output.size() + tail.serial_input.size());
  ByteCursor c(blob);
  auto back = read_backend_tail(c);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, tail);
  // The reader consumes exactly what the writer produced, no more and no less.
  EXPECT_TRUE(c.at_end());
}

// Byte 2 of the tail holds the exit-reason code: 0 decodes to no exit, 1 to 4 to the reasons in
// the order of the decoded array, and 5 is refused. Re-encoding a decoded tail reproduces the
// patched blob byte for byte.
TEST(BackendTail, ExitReasonCodes) {
  const std::optional<KvmExitReason> decoded[] = {std::nullopt, KvmExitReason::Io, KvmExitReason::Hlt,
                                                  KvmExitReason::Shutdown, KvmExitReason::InternalError};
  for (std::uint8_t code = 0; code <= 5; ++code) {
    std::string blob;
    ASSERT_TRUE(append_backend_tail(BackendTail{}, blob));
    blob[2] = static_cast<char>(code);
    ByteCursor c(blob);
    auto tail = read_backend_tail(c);
    if (code < 5) {
      ASSERT_TRUE(tail) << int(code);
      EXPECT_EQ(tail->last_exit, decoded[code]);
      std::string again;
      ASSERT_TRUE(append_backend_tail(*tail, again));
      EXPECT_EQ(again, blob) << "code " << int(code) << " is written back unchanged";
    } else {
      // Code 5 fails with the invalid-snapshot-format error instead of being mapped to some
      // reason.
      EXPECT_EQ(error_of(tail), "invalid snapshot format: 未知 KVM 退出原因编码: 5");
    }
  }
}

// Bytes 0 and 1 are the booted and guest_ready flags. Any non-zero value reads as true, including
// 0x80, which is negative as a char wherever char is signed.
TEST(BackendTail, AnyNonZeroFlagByteIsTrue) {
  std::string blob;
  ASSERT_TRUE(append_backend_tail(BackendTail{}, blob));
  blob[0] = 7;
  blob[1] = static_cast<char>(0x80);
  ByteCursor c(blob);
  auto tail = read_backend_tail(c);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->booted);
  EXPECT_TRUE(tail->guest_ready);
}

}  // namespace
}  // namespace quorrel::vm

// restored_task_register_type changes only captured type 0xB, and only when kvm_for_amd is set;
// every other type and every other platform passes through unchanged.
TEST(TaskRegister, OnlyKvmForAmdGetsTheAvailableTypeBack) {
  struct Case {
    std::uint8_t captured;
    bool kvm_for_amd;
    std::uint8_t restored;
  };
  const Case cases[] = {
      {0xB, true, 0x9},   // busy 64-bit TSS as kvm_amd reports it: the type the processor saved
      {0xB, false, 0xB},  // Intel: VM entry requires the busy type
      {0x9, true, 0x9},
      {0x3, true, 0x3},  // a busy 16-bit TSS (no `ltr` yet) is left alone
  };
  for (const auto& c : cases) {
    // Fully qualified because this test sits outside the quorrel::vm namespace.
    EXPECT_EQ(quorrel::vm::restored_task_register_type(c.captured, c.kvm_for_amd), c.restored)
        << int(c.captured) << " on " << (c.kvm_for_amd ? "AMD" : "Intel");
  }
}
