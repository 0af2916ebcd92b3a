/*
 * Parses JSON text into an ordered document while refusing non-finite numbers, nesting beyond a
 * limit and, if asked to, repeated keys. parse_strict runs nlohmann's SAX parser over
 * StrictBuilder, whose handlers grow the tree in place; a handler that returns false ends the
 * parse, and its reason is left in error_. The tree is taken out once, after a successful run.
 * line_column turns an error offset into a position a reader can find, and record_fields reads a
 * parsed value, array or object, as one list of fields.
 */
#include "strandel/strict_json.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

namespace strandel::json {
namespace {

using Json = nlohmann::ordered_json;

// Builds the document from SAX events, refusing what the DOM parser allows.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(const ParseOptions& options)
      : max_depth_(options.max_depth), refuse_duplicates_(options.duplicates == Duplicates::refuse) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) {
      error_ = ParseError{ParseError::Kind::bad_number, 0, "number out of range"};
      return false;
    }
    return put(Json(v));
  }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  // JSON text has no binary values. Returning false without setting error_ would surface as the
  // general "invalid JSON" error.
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (!open(Json::object())) return false;
    keys_.emplace_back();
    return true;
  }
  // The set takes a copy of k, which leaves k intact for the error or for the move below. With
  // duplicates allowed, a later value replaces the earlier one in its original place:
  // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
  bool key(string_t& k) override {
    if (refuse_duplicates_ && !keys_.back().insert(k).second) {
      error_ = ParseError{ParseError::Kind::duplicate_key, 0, k};
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!open(Json::array())) return false;
    // Arrays have no keys, yet they push an empty set so that keys_ and stack_ keep the same
    // height and keys_.back() belongs to the innermost open container.
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // 406 is the lexer's "number overflow" (for example 1e400).
    const auto kind = ex.id == 406 ? ParseError::Kind::bad_number : ParseError::Kind::syntax;
    // The lexer counts the bytes it has read, the offending one included.
    if (!error_) error_ = ParseError{kind, position > 0 ? position - 1 : 0, ex.what()};
    return false;
  }

  Json take() { return std::move(root_); }
  std::optional<ParseError> error_;

 private:
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_object()) {
      auto& slot = parent[pending_key_];
      slot = std::move(v);
      return &slot;
    }
    parent.push_back(std::move(v));
    return &parent.back();
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    // With max_depth 2, "[[[" fails at the third bracket because 2 + 1 > 2; scalars do not count.
    // The event carries no position, so parse_strict works out the offset afterwards.
    if (stack_.size() + 1 > max_depth_) {
      error_ = ParseError{ParseError::Kind::too_deep, 0, "recursion limit exceeded"};
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }

  std::size_t max_depth_;
  bool refuse_duplicates_;
  Json root_;
  // Addresses of the open containers, outermost first. They stay valid because a parent gains no
  // member while its child is open, so its storage is not reallocated under the child.
  std::vector<Json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
};

// Where the first container deeper than `max_depth` opens. The reader stopped
// there, so everything before it is well-formed; only strings need skipping.
std::size_t offset_past_depth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

}  // namespace

std::expected<Json, ParseError> parse_strict(std::string_view text, std::size_t max_depth) {
  return parse_strict(text, ParseOptions{max_depth, Duplicates::refuse});
}

std::expected<Json, ParseError> parse_strict(std::string_view text, const ParseOptions& options) {
  StrictBuilder builder(options);
  bool ok = false;
  try {
    // The last argument makes anything but whitespace after the value an error.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    if (!builder.error_) builder.error_ = ParseError{ParseError::Kind::syntax, 0, ex.what()};
  }
  if (!ok || builder.error_) {
    if (builder.error_) {
      auto error = *builder.error_;
      if (error.kind == ParseError::Kind::too_deep) error.offset = offset_past_depth(text, options.max_depth);
      return std::unexpected(std::move(error));
    }
    return std::unexpected(ParseError{ParseError::Kind::syntax, 0, "invalid JSON"});
  }
  return builder.take();
}

LineColumn line_column(std::string_view text, std::size_t offset) {
  LineColumn at{1, 1};
  const std::size_t end = offset < text.size() ? offset : text.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
  }
  return at;
}

// Takes values by position from an array or by name from an object. The pointers lead into
// `value`, which must outlive them, and an absent optional field stays null. `required` must not
// exceed names.size().
std::optional<std::vector<const nlohmann::ordered_json*>> record_fields(const nlohmann::ordered_json& value,
                                                                        std::span<const std::string_view> names,
                                                                        std::size_t required) {
  std::vector<const nlohmann::ordered_json*> fields(names.size(), nullptr);
  if (value.is_array()) {
    if (value.size() < required || value.size() > names.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    return fields;
  }
  if (!value.is_object()) return std::nullopt;
  for (const auto& [key, member] : value.items()) {
    auto it = std::find(names.begin(), names.end(), key);
    if (it == names.end()) return std::nullopt;
    fields[static_cast<std::size_t>(it - names.begin())] = &member;
  }
  for (std::size_t i = 0; i < required; ++i)
    if (!fields[i]) return std::nullopt;
  return fields;
}

}  // namespace strandel::json
