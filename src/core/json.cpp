#include "core/json.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <variant>

namespace quorrel::core {

namespace {

using Json = nlohmann::ordered_json;

// A character iterator over the document that records how far the parser
// has read, so that an event can be placed at a line and column.
class TrackedCharIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedCharIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}

  reference operator*() const { return *at_; }
  TrackedCharIterator& operator++() {
    ++at_;
    *reached_ = at_;
    return *this;
  }
  TrackedCharIterator operator++(int) {
    TrackedCharIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackedCharIterator& a, const TrackedCharIterator& b) { return a.at_ == b.at_; }

 private:
  const char* at_;
  const char** reached_;
};

// "line L, column C" of the last character read, counted as the library
// counts them (both from 1; a newline starts the next line).
std::string position_text(std::string_view text, std::size_t read) {
  const std::string_view before = text.substr(0, read);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(read - line_start);
}

// Builds the document like the library's own DOM parser, but records
// repeated keys instead of silently overwriting, and refuses to open a
// container deeper than kMaxJsonDepth before building anything for it.
class CheckedDomBuilder : public nlohmann::json_sax<Json> {
 public:
  CheckedDomBuilder(ParsedJson& out, std::string_view text, const char* const* reached)
      : out_(out), text_(text), reached_(reached) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(v)); }

  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    open_container(Json::object());
    return true;
  }
  bool key(string_t& k) override {
    auto& frame = stack_.back();
    if (!frame.seen.insert(k).second) {
      if (!frame.detached) repeated_.push_back({k, frame.path});
      frame.skip_next = true;
    } else {
      frame.skip_next = false;
    }
    frame.pending_key = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    open_container(Json::array());
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = error_.find("] "); pos != std::string::npos && error_.starts_with("[json.")) {
      error_ = error_.substr(pos + 2);
    }
    return false;
  }

  const std::string& error() const { return error_; }

  // Once the document is complete: records each repeated key with the
  // object that holds it. Values move while the document grows (a
  // container's storage is reallocated), so objects are found by their path
  // only now.
  void resolve_repeated_keys() {
    for (auto& r : repeated_) {
      const Json* at = &out_.value;
      for (const auto& step : r.path) {
        at = std::holds_alternative<std::size_t>(step) ? &(*at)[std::get<std::size_t>(step)]
                                                       : &*at->find(std::get<std::string>(step));
      }
      out_.duplicates.push_back({std::move(r.key), at->get_ptr<const Json::object_t*>()});
    }
  }

 private:
  // How to reach a container from the root: keys of objects, indices of arrays.
  using PathStep = std::variant<std::string, std::size_t>;
  using Path = std::vector<PathStep>;

  struct Frame {
    Json* container;
    Path path;
    // Inside the value of a repeated key, which the document does not keep.
    bool detached;
    bool is_object;
    std::string pending_key;
    std::set<std::string> seen;
    bool skip_next = false;
  };
  struct RepeatedKey {
    std::string key;
    Path path;  // of the object that holds it
  };

  void open_container(Json&& empty) {
    const bool is_object = empty.is_object();
    Path path;
    bool detached = false;
    if (!stack_.empty()) {
      const Frame& parent = stack_.back();
      path = parent.path;
      if (parent.is_object) {
        path.emplace_back(parent.pending_key);
      } else {
        path.emplace_back(parent.container->size());
      }
      detached = parent.detached || (parent.is_object && parent.skip_next);
    }
    Json* slot = place(std::move(empty));
    stack_.push_back({slot, std::move(path), detached, is_object, {}, {}});
  }

  // Called for an opening bracket, which the parser has just read.
  bool too_deep() {
    if (stack_.size() < kMaxJsonDepth) return false;
    const auto read = static_cast<std::size_t>(*reached_ - text_.data());
    error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels at " + position_text(text_, read);
    return true;
  }

  // Places a value in the current container and returns where it lives.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      out_.value = std::move(v);
      return &out_.value;
    }
    auto& frame = stack_.back();
    if (frame.is_object) {
      if (frame.skip_next) {
        scratch_.push_back(std::make_unique<Json>(std::move(v)));
        return scratch_.back().get();
      }
      auto& slot = (*frame.container)[frame.pending_key];
      slot = std::move(v);
      return &slot;
    }
    frame.container->push_back(std::move(v));
    return &frame.container->back();
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }

  ParsedJson& out_;
  std::string_view text_;
  const char* const* reached_;
  std::vector<Frame> stack_;
  std::vector<RepeatedKey> repeated_;
  std::vector<std::unique_ptr<Json>> scratch_;
  std::string error_;
};

}  // namespace

std::vector<std::string_view> ParsedJson::duplicate_keys_of(const nlohmann::ordered_json& object) const {
  std::vector<std::string_view> keys;
  const auto* identity = object.get_ptr<const Json::object_t*>();
  if (identity == nullptr) return keys;
  for (const auto& d : duplicates) {
    if (d.object == identity) keys.push_back(d.key);
  }
  return keys;
}

std::expected<ParsedJson, std::string> parse_json(std::string_view text) {
  ParsedJson out;
  const char* reached = text.data();
  CheckedDomBuilder builder(out, text, &reached);
  bool ok = false;
  try {
    ok = Json::sax_parse(TrackedCharIterator(text.data(), &reached),
                         TrackedCharIterator(text.data() + text.size(), &reached), &builder);
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  builder.resolve_repeated_keys();
  return out;
}

std::string describe_json_value(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace quorrel::core
