#include "output_escape.h"

#include <gtest/gtest.h>

namespace quorrel::agent {
namespace {

TEST(OutputEscaper, EscapesWhatALineCannotCarry) {
  EXPECT_EQ(escape_output("a\\b\nc\rd\te"), "a\\\\b\\nc\\rd\\te");
  EXPECT_EQ(escape_output(std::string("\x00\x1f\x7f", 3)), "\\x00\\x1f\\x7f");
  EXPECT_EQ(escape_output("caf\xc3\xa9 \xff\xc3"), "caf\xc3\xa9 \\xff\\xc3");
}

TEST(OutputEscaper, HoldsBackACharacterSplitBetweenChunks) {
  OutputEscaper escaper;
  EXPECT_EQ(escaper.escape("x\xe2\x82"), "x");
  EXPECT_EQ(escaper.escape("\xac!"), "\xe2\x82\xac!");
  EXPECT_EQ(escaper.escape("\xf0\x9f"), "");
  // The stream ended inside the character: its bytes are hex.
  EXPECT_EQ(escaper.finish(), "\\xf0\\x9f");
  EXPECT_EQ(escaper.finish(), "");
}

TEST(OutputEscaper, ABrokenHeldSequenceBecomesHex) {
  OutputEscaper escaper;
  EXPECT_EQ(escaper.escape("\xc3"), "");
  EXPECT_EQ(escaper.escape("A"), "\\xc3A");
}

}  // namespace
}  // namespace quorrel::agent
