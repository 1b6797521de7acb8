/*
 * Turns one parsed JSON value into a fixed, ordered list of named fields. read_json_record parses
 * text with parse_json and hands the document to the JsonValueRef form, which chooses the array or
 * object layout. For each matched value it calls read_field with the field's index, and it records
 * which fields it has seen so it can report the missing ones. Repeated keys can only be found
 * through the ParsedJson, because the parsed value keeps just the first value of each key.
 */
#include "core/json_record.h"

#include <vector>

#include "core/json.h"

namespace quorrel::core {

using Json = nlohmann::ordered_json;

std::string json_invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::expected<std::uint64_t, std::string> read_json_unsigned(const Json& value, std::uint64_t max,
                                                             std::string_view type_name) {
  // The message renders the offending number with dump(). For example, 300 read against max 255 as
  // "u8" gives "invalid value: integer `300`, expected u8".
  auto out_of_range = [&] {
    return std::unexpected("invalid value: integer `" + value.dump() + "`, expected " + std::string(type_name));
  };
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max) return out_of_range();
    return n;
  }
  // Unsigned values were handled above, so this branch only sees values stored as signed. Floats
  // are not integers here, so 1.0 falls through to the invalid-type error.
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // The sign is tested before the cast so that -1 is rejected instead of wrapping to UINT64_MAX.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return out_of_range();
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(json_invalid_type(value, type_name));
}

std::expected<void, std::string> read_json_record(std::string_view text, std::string_view record_name,
                                                  std::span<const std::string_view> fields,
                                                  const JsonFieldReader& read_field, std::uint64_t optional_mask) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  return read_json_record(JsonValueRef{*parsed, parsed->value}, record_name, fields, read_field, optional_mask);
}

std::expected<void, std::string> read_json_record(const JsonValueRef& record, std::string_view record_name,
                                                  std::span<const std::string_view> fields,
                                                  const JsonFieldReader& read_field, std::uint64_t optional_mask) {
  const Json& root = record.value;

  // Element i feeds field i, and the first failing field ends the read.
  if (root.is_array()) {
    if (root.size() != fields.size()) {
      return std::unexpected("invalid length " + std::to_string(root.size()) + ", expected struct " +
                             std::string(record_name) + " with " + std::to_string(fields.size()) + " elements");
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (auto r = read_field(i, root[i]); !r) return r;
    }
    return {};
  }
  if (!root.is_object()) return std::unexpected(json_invalid_type(root, "struct " + std::string(record_name)));

  // Runs before any field is read, so a repeated known key fails even when both values are valid.
  // Without it, the later values would be dropped silently. Repeated unknown keys pass.
  for (std::string_view key : record.document.duplicate_keys_of(root)) {
    for (auto f : fields) {
      if (f == key) return std::unexpected("duplicate field `" + std::string(key) + "`");
    }
  }
  std::vector<bool> seen(fields.size(), false);
  for (auto it = root.begin(); it != root.end(); ++it) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] != it.key()) continue;
      if (auto r = read_field(i, it.value()); !r) return r;
      seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A shift by 64 or more is undefined, so fields at index 64 and above are always required. For
    // example, a mask of 0b101 makes fields 0 and 2 optional.
    const bool optional = i < 64 && ((optional_mask >> i) & 1) != 0;
    if (!seen[i] && !optional) return std::unexpected("missing field `" + std::string(fields[i]) + "`");
  }
  return {};
}

}  // namespace quorrel::core
