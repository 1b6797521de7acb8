/*
 * Checks the UTF-8 helpers against shared tables of byte strings. In the first table, validity,
 * the error text and the lossy decoding must agree for every row. The second table pins the length
 * classifier's outcomes: a width from 1 to 4, -1 for a sequence cut short, and 0 for bytes that
 * cannot form a sequence, including empty input.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quorrel::core {
namespace {

// One row of the agreement table: error is the exact text describe_utf8_error must return, and
// lossy is the exact utf8_lossy output.
struct Utf8Case {
  const char* name;
  std::string bytes;
  const char* error;  // nullptr: valid
  std::string lossy;
};

// One decoder answers all three questions; each row checks that they agree.
TEST(Utf8, ValidityErrorTextAndLossyDecodingAgree) {
  // U+FFFD in UTF-8. A sequence rejected at its lead byte costs one replacement per byte, so
  // \xF5\x80\x80\x80 gives four. A lead whose valid continuations end early collapses into one, so
  // \xE4\xB8z gives fffd + z.
  const std::string fffd = "\xEF\xBF\xBD";
  const Utf8Case cases[] = {
      {"empty", "", nullptr, ""},
      {"ascii", "plain", nullptr, "plain"},
      {"every_width", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", nullptr, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"largest_scalar", "\xF4\x8F\xBF\xBF", nullptr, "\xF4\x8F\xBF\xBF"},
      {"lone_continuation", "ab\x80", "invalid utf-8 sequence of 1 bytes from index 2", "ab" + fffd},
      {"overlong_two_byte_lead", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", fffd + fffd},
      {"lead_above_f4", "\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       fffd + fffd + fffd + fffd},
      {"overlong_three_byte", "\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", fffd + fffd + fffd},
      {"surrogate", "x\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1", "x" + fffd + fffd + fffd},
      {"above_u10ffff", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       fffd + fffd + fffd + fffd},
      {"third_byte_not_continuation", "\xE4\xB8z", "invalid utf-8 sequence of 2 bytes from index 0", fffd + "z"},
      {"fourth_byte_not_continuation", "\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 0", fffd + "z"},
      {"truncated_after_lead", "ok\xE4", "incomplete utf-8 byte sequence from index 2", "ok" + fffd},
      {"truncated_four_byte", "\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0", fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = describe_utf8_error(c.bytes);
    // Validity must be exactly the absence of an error message.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.error == nullptr);
    if (c.error == nullptr) {
      // The streamed *error is evaluated only when the expectation fails, that is only when error
      // holds a message.
      EXPECT_FALSE(error) << *error;
    } else {
      // ASSERT returns from the whole test body, so *error below is never read from an empty
      // optional; the remaining rows are skipped in that case.
      ASSERT_TRUE(error);
      EXPECT_EQ(*error, c.error);
    }
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

TEST(Utf8SequenceLength, ClassifiesSequences) {
  const struct {
    std::string bytes;
    int length;
  } cases[] = {
      {"a", 1},
      {"\xc3\xa9", 2},
      {"\xe2\x82\xac", 3},
      {"\xf0\x9f\x98\x80", 4},
      {"\xc3", -1},              // unfinished
      {"\xf0\x9f\x98", -1},      // unfinished
      {"\x80", 0},               // lone continuation byte
      {"\xc0\xaf", 0},           // overlong
      {"\xe0\x80\xaf", 0},       // overlong
      {"\xed\xa0\x80", 0},       // surrogate
      {"\xf4\x90\x80\x80", 0},   // above U+10FFFF
      {"\xf5\x80\x80\x80", 0},   // invalid lead byte
      {"\xc3(", 0},              // continuation missing
      {"", 0},                   // nothing
  };
  for (const auto& c : cases) {
    // The bytes are mostly unprintable, so the failure message reports only their count.
    EXPECT_EQ(utf8_sequence_length(c.bytes), c.length) << "bytes of length " << c.bytes.size();
  }
}

}  // namespace
}  // namespace quorrel::core
