/*
 * Checks the strict JSON parser and two helpers that stand beside it. `parse_strict` returns the
 * parsed value, or an error with a kind and a byte offset; `line_column` turns such an offset into
 * a position for people. `record_fields` takes a parsed value and lines its members up with a list
 * of field names.
 */
#include "strandel/strict_json.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace strandel::json {
namespace {

using Kind = ParseError::Kind;

TEST(StrictJson, RefusesWhatTheDomParserWouldAccept) {
  // Duplicates are found at inner levels too, and also when other keys stand between them. `1e400`
  // is well-formed JSON but too large for a double, hence its own kind.
  struct Case {
    std::string text;
    Kind kind;
  } cases[] = {
      {R"({"a":1,"a":2})", Kind::duplicate_key},
      {R"({"x":{"a":1,"b":2,"a":3}})", Kind::duplicate_key},
      {R"([1e400])", Kind::bad_number},
      {R"({"a":1} x)", Kind::syntax},
      {R"({"a":)", Kind::syntax},
      {"", Kind::syntax},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
}

TEST(StrictJson, DepthLimitCountsNestedContainers) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The default limit allows 128 levels and refuses the 129th; the second argument moves that
  // limit.
  EXPECT_TRUE(parse_strict(nested(128)).has_value());
  auto deep = parse_strict(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, Kind::too_deep);
  EXPECT_FALSE(parse_strict(nested(128), 127).has_value());
  // A huge depth must fail cleanly rather than recurse.
  EXPECT_FALSE(parse_strict(nested(200000)).has_value());
}

TEST(StrictJson, KeepsDocumentOrderAndValues) {
  // `b` stays before `a`, so members are not sorted. The long number is the largest unsigned
  // 64-bit value, which a double could not hold exactly.
  auto r = parse_strict(R"( {"b":[1,-2,3.5,true,null],"a":{"z":"s","y":18446744073709551615}} )");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), R"({"b":[1,-2,3.5,true,null],"a":{"z":"s","y":18446744073709551615}})");
}

TEST(StrictJson, LineColumnOfOffset) {
  // Offsets count from 0, lines and columns from 1. Offset 7 is the `f`, second on the third line.
  auto at = line_column("ab\ncd\nef", 7);
  EXPECT_EQ(at.line, 3u);
  EXPECT_EQ(at.column, 2u);
}

}  // namespace
}  // namespace strandel::json

namespace strandel::json {
namespace {

TEST(StrictJson, KeepLastOptionAndErrorOffsets) {
  const ParseOptions last{128, Duplicates::keep_last};
  auto r = parse_strict(R"({"a":1,"b":2,"a":{"c":3}})", last);
  ASSERT_TRUE(r.has_value());
  // The last value replaces the first but keeps its place, so `a` still comes before `b`.
  EXPECT_EQ(r->dump(), R"({"a":{"c":3},"b":2})");
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})").has_value());

  // Offsets point at the offending byte, also for nesting past the limit.
  auto deep = parse_strict(R"({"s":"[[[[","x":[[[1]]]})", ParseOptions{3, Duplicates::refuse});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, ParseError::Kind::too_deep);
  EXPECT_EQ(deep.error().offset, 18u);
  auto trailing = parse_strict("[1] x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().offset, 4u);
}

// An absent field is a null pointer, while a JSON null is a field that is present. The first
// `required` names must be there.
TEST(StrictJson, RecordFieldsReadsAnObjectOrAnArrayInFieldOrder) {
  static constexpr std::array<std::string_view, 3> kNames{"id", "name", "size"};
  struct Case {
    std::string text;
    std::size_t required;
    // What each field holds, "-" for absent; empty: the shape is refused.
    std::vector<std::string> fields;
  } cases[] = {
      {R"({"size":3,"id":"a"})", 1, {R"("a")", "-", "3"}},
      {R"(["a",null])", 2, {R"("a")", "null", "-"}},
      {R"({})", 0, {"-", "-", "-"}},
      {R"([])", 0, {"-", "-", "-"}},
      {R"({"name":"b"})", 1, {}},        // a required field absent
      {R"(["a"])", 2, {}},               // too few for the required
      {R"(["a","b",3,4])", 0, {}},       // more than there are fields
      {R"({"id":"a","other":1})", 0, {}},  // a member of no field
      {R"("a")", 0, {}},
      {R"(null)", 0, {}},
  };
  for (const auto& c : cases) {
    const auto value = parse_strict(c.text);
    ASSERT_TRUE(value) << c.text;
    const auto fields = record_fields(*value, kNames, c.required);
    // An accepted record has three entries here, so an empty list can stand for a refusal.
    if (c.fields.empty()) {
      EXPECT_FALSE(fields) << c.text;
      continue;
    }
    ASSERT_TRUE(fields) << c.text;
    std::vector<std::string> got;
    for (const auto* field : *fields) got.push_back(field ? field->dump() : "-");
    EXPECT_EQ(got, c.fields) << c.text;
  }
}

}  // namespace
}  // namespace strandel::json
