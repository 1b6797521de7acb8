#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quorrel::core {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  const char* error;  // nullptr: valid
  std::string lossy;
};

// One decoder answers all three questions; each row checks that they agree.
TEST(Utf8, ValidityErrorTextAndLossyDecodingAgree) {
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
    EXPECT_EQ(is_valid_utf8(c.bytes), c.error == nullptr);
    if (c.error == nullptr) {
      EXPECT_FALSE(error) << *error;
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(*error, c.error);
    }
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

}  // namespace
}  // namespace quorrel::core
