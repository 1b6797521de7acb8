#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorrel::core {

// The deepest nesting of arrays and objects the reader accepts. Every JSON
// the host reads (guest HTTP requests, configuration records, snapshot state
// files) is shallow; the limit keeps a hostile document from costing stack
// in any code that walks a parsed value (dump, copy, compare).
inline constexpr std::size_t kMaxJsonDepth = 64;

// A key that appeared more than once in one JSON object.
struct DuplicateJsonKey {
  std::string key;
  // The object of the document that holds the key, compared by identity
  // (see duplicate_keys_of). A key repeated inside the value of a repeated
  // key is not listed: that value is not part of the document.
  const nlohmann::ordered_json::object_t* object;
};

struct ParsedJson {
  nlohmann::ordered_json value;
  // Every repeated key, in document order; the value that stays in `value`
  // is the first one seen.
  std::vector<DuplicateJsonKey> duplicates;

  // The repeated keys of `object`, an object somewhere inside `value` (this
  // document's own, not a copy of it), in document order. Empty for
  // anything that is not an object of `value`.
  std::vector<std::string_view> duplicate_keys_of(const nlohmann::ordered_json& object) const;
};

// One value inside a parsed document, with the document, so that a record
// nested in another record is read in place, its repeated keys included.
struct JsonValueRef {
  const ParsedJson& document;
  const nlohmann::ordered_json& value;
};

// Parses one JSON document without throwing and without recursing on its
// nesting. Errors carry the parser's own position-annotated text, e.g.
// "parse error at line 1, column 3: ..."; nesting deeper than kMaxJsonDepth
// is "nesting deeper than 64 levels at line 1, column 65" (the position of
// the opening bracket that goes too deep).
std::expected<ParsedJson, std::string> parse_json(std::string_view text);

// The JSON type name used in messages: "null", "a boolean", "an integer", ...
std::string describe_json_value(const nlohmann::ordered_json& v);

}  // namespace quorrel::core
