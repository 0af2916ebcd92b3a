#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace strandel::json {

// Why a text was refused by `parse_strict`.
struct ParseError {
  enum class Kind {
    syntax,         // not one JSON value followed only by whitespace
    duplicate_key,  // an object names one member twice
    too_deep,       // nesting past the reader's limit
    bad_number,     // a number that does not fit a finite double
  };
  Kind kind;
  std::size_t offset;   // 0-based byte offset of the offending byte (the text's size at its end)
  std::string detail;   // the key, or the parser's own text; diagnostics only
};

// Reads exactly one JSON value (whitespace around it allowed). Unlike the DOM
// parser it refuses a repeated member name and any nesting deeper than
// `max_depth` arrays/objects, so a hostile document can neither smuggle a
// second value for a key nor blow the stack when it is later destroyed.
// Object members keep their document order.
std::expected<nlohmann::ordered_json, ParseError> parse_strict(std::string_view text,
                                                               std::size_t max_depth = 128);

// What to do with a member name that an object repeats.
enum class Duplicates {
  refuse,     // fail with `Kind::duplicate_key`
  keep_last,  // the last value wins, as formats that define it that way require
};

struct ParseOptions {
  std::size_t max_depth = 128;
  Duplicates duplicates = Duplicates::refuse;
};

// As above, with the repeated-member rule chosen by the caller.
std::expected<nlohmann::ordered_json, ParseError> parse_strict(std::string_view text,
                                                               const ParseOptions& options);

// A typed record read from a value: an object whose members are all among
// `names`, or an array of the fields in declaration order, the first
// `required` of them present. Gives each field's value, or null where it is
// absent; nothing when the shape is wrong. A strictly parsed value has no
// repeated members to choose between.
std::optional<std::vector<const nlohmann::ordered_json*>> record_fields(const nlohmann::ordered_json& value,
                                                                        std::span<const std::string_view> names,
                                                                        std::size_t required);

// 1-based line and column of a byte offset, counting columns in bytes.
struct LineColumn {
  std::size_t line;
  std::size_t column;
};
LineColumn line_column(std::string_view text, std::size_t offset);

}  // namespace strandel::json
