#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "core/json.h"
#include "core/sandbox.h"

namespace quorrel::core {
namespace {

using Json = nlohmann::ordered_json;

// One way of nesting containers: `open` repeated depth times, then a
// scalar, then `close` repeated depth times.
struct NestingShape {
  const char* name;
  std::string open;
  std::string close;
};

const NestingShape kShapes[] = {
    {"arrays", "[", "]"},
    {"objects", R"({"a":)", "}"},
    // A key after each nested value: the object grows while it holds the
    // deep value, which then moves.
    {"objects with a later key", R"({"a":)", R"(,"b":0})"},
    {"arrays with spaces", "[ ", " ]"},
};

std::string nested(const NestingShape& shape, std::size_t depth) {
  std::string text;
  text.reserve(depth * (shape.open.size() + shape.close.size()) + 1);
  for (std::size_t i = 0; i < depth; ++i) text += shape.open;
  text += "0";
  for (std::size_t i = 0; i < depth; ++i) text += shape.close;
  return text;
}

// How many containers deep `v` goes along its first elements.
std::size_t depth_of(const Json& v) {
  std::size_t depth = 0;
  for (const Json* at = &v; at->is_structured() && !at->empty(); at = &*at->begin()) ++depth;
  return depth;
}

TEST(JsonReader, NestingUpToTheLimitIsReadAndDeeperIsRefusedWhereItGoesTooDeep) {
  for (const auto& shape : kShapes) {
    for (std::size_t depth : {std::size_t{10}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{1000},
                              std::size_t{100000}, std::size_t{1000000}}) {
      auto parsed = parse_json(nested(shape, depth));
      if (depth <= kMaxJsonDepth) {
        ASSERT_TRUE(parsed) << shape.name << " " << depth << ": " << parsed.error();
        EXPECT_EQ(depth_of(parsed->value), depth) << shape.name;
        continue;
      }
      ASSERT_FALSE(parsed) << shape.name << " " << depth;
      // The opening bracket of level 65 is the last character read.
      const std::size_t column = kMaxJsonDepth * shape.open.size() + shape.open.find_first_of("[{") + 1;
      EXPECT_EQ(parsed.error(), "nesting deeper than 64 levels at line 1, column " + std::to_string(column))
          << shape.name << " " << depth;
    }
  }
}

TEST(JsonReader, DepthErrorCountsLinesAndMixedContainers) {
  std::string lines;
  for (int i = 0; i < 70; ++i) lines += "[\n";
  EXPECT_EQ(parse_json(lines).error(), "nesting deeper than 64 levels at line 65, column 1");

  std::string mixed;
  for (int i = 0; i < 32; ++i) mixed += R"([{"k":)";
  mixed += "[[";
  EXPECT_EQ(parse_json(mixed).error(), "nesting deeper than 64 levels at line 1, column " + std::to_string(32 * 6 + 1));

  // A syntax error before the limit is reported as such.
  EXPECT_TRUE(parse_json("[[[}" + std::string(100, '[')).error().starts_with("parse error at line 1, column 4"));
}

TEST(JsonReader, ManyShallowContainersAreNotNesting) {
  std::string wide = "[";
  for (int i = 0; i < 100000; ++i) wide += i == 0 ? "[[]]" : ",[[]]";
  wide += "]";
  auto parsed = parse_json(wide);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->value.size(), 100000u);
}

TEST(JsonReader, RepeatedKeysAreKeptPerObject) {
  auto parsed = parse_json(R"({"a":{"k":1,"k":2,"j":0},"b":{"k":3},"k":4,"a":{"z":5}})");
  ASSERT_TRUE(parsed) << parsed.error();
  const Json& v = parsed->value;
  EXPECT_EQ(v["a"]["k"], 1) << "the first value stays";
  EXPECT_FALSE(v["a"].contains("z")) << "a repeated key's value is not merged";
  EXPECT_EQ(parsed->duplicate_keys_of(v), std::vector<std::string_view>{"a"});
  EXPECT_EQ(parsed->duplicate_keys_of(v["a"]), std::vector<std::string_view>{"k"});
  EXPECT_TRUE(parsed->duplicate_keys_of(v["b"]).empty());
  EXPECT_TRUE(parsed->duplicate_keys_of(v["k"]).empty()) << "not an object";
  // Siblings added after the object make its container grow and move it.
  std::string crowded = R"({"a":[{"k":1,"k":2}],"b":{"k":1,"k":2})";
  for (int i = 0; i < 1000; ++i) crowded += ",\"s" + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  crowded += R"(,"a":{"k":1,"k":2}})";
  auto grown = parse_json(crowded);
  ASSERT_TRUE(grown) << grown.error();
  EXPECT_EQ(grown->duplicate_keys_of(grown->value), std::vector<std::string_view>{"a"});
  EXPECT_EQ(grown->duplicate_keys_of(grown->value["a"][0]), std::vector<std::string_view>{"k"});
  EXPECT_EQ(grown->duplicate_keys_of(grown->value["b"]), std::vector<std::string_view>{"k"});
  EXPECT_EQ(grown->duplicates.size(), 3u) << "keys repeated inside a dropped value are not the document's";
  // Moving the document keeps the objects it holds, and their record.
  ParsedJson moved = std::move(*parsed);
  EXPECT_EQ(moved.duplicate_keys_of(moved.value["a"]), std::vector<std::string_view>{"k"});
}

TEST(JsonReader, DeepValuesInsideRecordsAreRefusedByTheReader) {
  std::string text = SandboxConfig{}.to_json().value();
  text.insert(1, R"("extra":)" + nested(kShapes[0], 1000000) + ",");
  EXPECT_EQ(SandboxConfig::from_json(text).error(), "nesting deeper than 64 levels at line 1, column 73");
}

}  // namespace
}  // namespace quorrel::core
