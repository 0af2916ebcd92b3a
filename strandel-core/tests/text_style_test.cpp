/*
 * Feeds small JSON style maps through Style::of and checks the resolved values when keys are
 * absent, wrongly typed, out of range or oddly spelled. Most cases go in through style_of, which
 * wraps the JSON in a clip; Style::of_map is also called directly with a null pointer and a list.
 * The last three tests call the CSS colour, hex colour and number readers on their own, and their
 * rules match results seen earlier at clip level, such as "0x4" giving an outline width of 4. No
 * state is shared, so the tests can run in any order.
 */
#include "strandel/text/style.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace strandel::text {
namespace {

using Json = model::JsonValue;

// The argument must be valid JSON text. Colours written with parentheses need the R"j(...)j" form
// at the call, because the )" that ends such a colour would close a plain raw string early.
Style style_of(const char* json) {
  model::Clip clip;
  clip.style = Json::parse(json);
  return Style::of(clip);
}

void expect_color(const std::optional<Color>& c, float r, float g, float b, float a) {
  // A fatal failure here leaves only this helper, before the empty optional is dereferenced; the
  // calling test carries on with its next check.
  ASSERT_TRUE(c.has_value());
  EXPECT_FLOAT_EQ(c->r, r);
  EXPECT_FLOAT_EQ(c->g, g);
  EXPECT_FLOAT_EQ(c->b, b);
  EXPECT_FLOAT_EQ(c->a, a);
}

TEST(TextStyle, ClipWithoutStyleGetsEveryDefault) {
  const Style st = Style::of(model::Clip{});
  EXPECT_EQ(st.family, "Inter");
  EXPECT_EQ(st.size, 48.0f);
  EXPECT_EQ(st.weight, 700);
  expect_color(st.color, 1, 1, 1, 1);
  EXPECT_EQ(st.align, "center");
  EXPECT_EQ(st.x, 50);
  EXPECT_EQ(st.y, 90);
  EXPECT_EQ(st.anim, EntryAnim::none);
  expect_color(st.highlight_color, 1, 230.0f / 255, 0, 1);
  expect_color(st.highlight_text_color, 0, 0, 0, 1);
  EXPECT_FALSE(st.box);
  EXPECT_FALSE(st.outline);
  ASSERT_TRUE(st.shadow);
  // One sum covers three channels: it is 0 for black, provided no channel is negative.
  EXPECT_EQ(st.shadow->r + st.shadow->g + st.shadow->b, 0.0f);
  EXPECT_FLOAT_EQ(st.shadow->opacity, 0.7f);
  EXPECT_EQ(st.shadow->blur, 8.0f);
  EXPECT_EQ(st.shadow->dx, 0.0f);
  EXPECT_EQ(st.shadow->dy, 2.0f);
}

// Here the JSON type matters, not whether the text could be converted: "60" as a string leaves the
// size at 48. Contrast outlineWidth and boxOpacity, which accept numeric strings.
TEST(TextStyle, WrongTypesFallBackToDefaults) {
  const Style st = style_of(
      R"({"fontFamily":7,"fontSize":"60","textAlign":null,"x":"10","y":true,"entryAnim":"WaveUp","color":5})");
  EXPECT_EQ(st.family, "Inter");
  EXPECT_EQ(st.size, 48.0f);
  EXPECT_EQ(st.align, "center");
  EXPECT_EQ(st.x, 50);
  EXPECT_EQ(st.y, 90);
  EXPECT_EQ(st.anim, EntryAnim::none);
  expect_color(st.color, 1, 1, 1, 1);
  // Zero is a number and so is kept; the default of 48 replaces a missing or wrongly typed size,
  // not a small one.
  EXPECT_EQ(style_of(R"({"fontSize":0})").size, 0.0f);
  EXPECT_EQ(style_of(R"({"fontFamily":""})").family, "");
  EXPECT_EQ(style_of(R"({"entryAnim":"highlight"})").anim, EntryAnim::highlight);
  // An unreadable text colour is absent, not the default.
  EXPECT_FALSE(style_of(R"j({"color":"hsl(0,0%,0%)"})j").color);
}

TEST(TextStyle, EveryKeyToleratesEveryJsonType) {
  const char* keys[] = {"fontFamily", "fontSize", "fontWeight", "color", "textAlign", "x", "y", "entryAnim",
                        "highlightColor", "highlightTextColor", "boxColor", "boxOpacity", "outlineWidth",
                        "outlineColor", "shadowOpacity", "shadowBlur", "shadowOffsetX", "shadowOffsetY",
                        "shadowColor"};
  // With 19 keys and 7 values this makes 133 maps. -1e308 is finite as a double but far outside
  // the range of float, so it also exercises narrowing.
  const char* values[] = {"null", "true", "-1e308", "[1,[2]]", R"({"a":{"b":"\u00ff"}})", R"("")", R"("\u0000")"};
  for (const char* key : keys) {
    for (const char* value : values) {
      Json map = Json::object();
      map[key] = Json::parse(value);
      model::Clip clip;
      clip.style = map;
      EXPECT_NO_THROW((void)Style::of(clip)) << key << " " << value;
    }
  }
  // A non-object style reads as empty.
  EXPECT_EQ(Style::of_map(nullptr).weight, 700);
  const Json list = Json::parse("[1]");
  EXPECT_EQ(Style::of_map(&list).family, "Inter");
}

TEST(TextStyle, FontWeightWords) {
  struct Case {
    const char* json;
    int weight;
  };
  // Words are trimmed and matched without regard to case. Numeric text is rounded, 650.5 to 651,
  // and numbers outside the range, such as 0 and 1001, give 400. An explicit null acts like a
  // missing key and gives 700, while false or an unknown word gives 400.
  const Case cases[] = {
      {R"({"fontWeight":650})", 650},      {R"({"fontWeight":"  Bold "})", 700},
      {R"({"fontWeight":"650.5"})", 651},  {R"({"fontWeight":0})", 400},
      {R"({"fontWeight":1001})", 400},     {R"({"fontWeight":"semibold"})", 400},
      {R"({"fontWeight":false})", 400},    {R"({"fontWeight":null})", 700},
      {R"({"fontWeight":"normal"})", 400}, {R"({"fontWeight":"LIGHTER"})", 100},
      {R"({"fontWeight":"bolder"})", 700}, {R"({"fontWeight":1000})", 1000},
      {R"({"fontWeight":600.0})", 600},
  };
  for (const auto& c : cases) EXPECT_EQ(style_of(c.json).weight, c.weight) << c.json;
}

TEST(TextStyle, Outline) {
  auto st = style_of(R"({"outlineWidth":20})");
  ASSERT_TRUE(st.outline);
  // The requested 20 is capped at 12.
  EXPECT_EQ(st.outline->width, 12.0f);
  expect_color(st.outline->color, 0, 0, 0, 1);
  // "3px" is not a number as a whole, so there is no outline; the leading 3 is not salvaged.
  EXPECT_FALSE(style_of(R"({"outlineWidth":"3px"})").outline);
  EXPECT_FALSE(style_of(R"({"outlineWidth":-2})").outline);
  EXPECT_FALSE(style_of(R"({"outlineWidth":0})").outline);
  st = style_of(R"({"outlineWidth":"0x4","outlineColor":"red"})");
  ASSERT_TRUE(st.outline);
  EXPECT_EQ(st.outline->width, 4.0f);
  expect_color(st.outline->color, 1, 0, 0, 1);
  // An unreadable outline colour is opaque black.
  st = style_of(R"({"outlineWidth":2,"outlineColor":"nope"})");
  ASSERT_TRUE(st.outline);
  expect_color(st.outline->color, 0, 0, 0, 1);
}

TEST(TextStyle, Shadow) {
  // Shadow colours follow the hex_to_rgba rules, not the CSS ones: an rgba() text turns black, and
  // "red" removes the shadow although outlineColor accepts it.
  auto st = style_of(R"j({"shadowColor":"rgba(255,0,0,1)"})j");
  ASSERT_TRUE(st.shadow);
  EXPECT_EQ(st.shadow->r, 0.0f);
  EXPECT_FALSE(style_of(R"({"shadowColor":"red"})").shadow);
  st = style_of(R"({"shadowColor":"#abc"})");
  ASSERT_TRUE(st.shadow);
  EXPECT_FLOAT_EQ(st.shadow->r, 0xaa / 255.0f);
  EXPECT_FLOAT_EQ(st.shadow->b, 0xcc / 255.0f);
  // Opacity is given in percent, so 150 is held at 100 and stored as 1. A null counts as 0 and
  // removes the shadow.
  EXPECT_EQ(style_of(R"({"shadowOpacity":150})").shadow->opacity, 1.0f);
  EXPECT_FALSE(style_of(R"({"shadowOpacity":null})").shadow);
  // With no blur and both offsets at 0 the shadow is dropped; shadowOffsetY must be given here
  // because its default is 2.
  EXPECT_FALSE(style_of(R"({"shadowBlur":0,"shadowOffsetY":0})").shadow);
  st = style_of(R"({"shadowBlur":0,"shadowOffsetY":"x"})");  // NaN dy counts as non-zero
  ASSERT_TRUE(st.shadow);
  // The NaN keeps the shadow alive but is stored as 0, so the drawn offset stays finite.
  EXPECT_EQ(st.shadow->dy, 0.0f);
  // An infinite blur is stored as 0, yet the shadow remains through its offsets: -3 across and the
  // default 2 down.
  st = style_of(R"({"shadowBlur":"Infinity","shadowOffsetX":"-3"})");
  ASSERT_TRUE(st.shadow);
  EXPECT_EQ(st.shadow->blur, 0.0f);
  EXPECT_EQ(st.shadow->dx, -3.0f);
}

TEST(TextStyle, Box) {
  EXPECT_FALSE(style_of(R"({"boxColor":"   "})").box);
  auto st = style_of(R"({"boxColor":"#000"})");
  ASSERT_TRUE(st.box);
  expect_color(st.box->color, 0, 0, 0, 1);
  EXPECT_EQ(st.box->opacity, 1.0f);
  // The box keeps two separate factors: boxOpacity 50 becomes 0.5 here, while the colour's own
  // alpha, 0x88 / 255, stays in the colour as the next check shows.
  EXPECT_FLOAT_EQ(style_of(R"({"boxColor":" #0008 ","boxOpacity":"50"})").box->opacity, 0.5f);
  EXPECT_FLOAT_EQ(style_of(R"({"boxColor":"#0008"})").box->color.a, 0x88 / 255.0f);
  EXPECT_FALSE(style_of(R"({"boxColor":"#000","boxOpacity":0})").box);
  // An array reads as NaN, which removes the box just as 0 does.
  EXPECT_FALSE(style_of(R"({"boxColor":"#000","boxOpacity":[]})").box);
  EXPECT_FALSE(style_of(R"({"boxColor":"bad"})").box);
}

TEST(TextStyle, CssColors) {
  expect_color(parse_css_color("#FFF"), 1, 1, 1, 1);
  expect_color(parse_css_color("#ffff"), 1, 1, 1, 1);
  EXPECT_FALSE(parse_css_color("#fffff"));
  EXPECT_FALSE(parse_css_color("#ggg"));
  EXPECT_FALSE(parse_css_color(""));
  expect_color(parse_css_color("#11223380"), 0x11 / 255.0f, 0x22 / 255.0f, 0x33 / 255.0f, 0x80 / 255.0f);
  // Half of 255 is 127.5, which rounds up to 128.
  expect_color(parse_css_color("rgb(50%, 0, 0)"), 128 / 255.0f, 0, 0, 1);
  expect_color(parse_css_color("RGBA(0 0 0 / 50%)"), 0, 0, 0, 0.5f);
  // Channels are clamped rather than refused: 300 becomes 255 and -5 becomes 0. Alpha is clamped
  // too, so 2 reads as 1 below.
  expect_color(parse_css_color("rgb(300,-5,0)"), 1, 0, 0, 1);
  expect_color(parse_css_color("rgba(10,20,30)"), 10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 1);
  expect_color(parse_css_color("rgb(0,0,0,2)"), 0, 0, 0, 1);
  EXPECT_FALSE(parse_css_color("rgb(1,2)"));
  EXPECT_FALSE(parse_css_color("rgb(1,2,x)"));
  EXPECT_FALSE(parse_css_color("hsl(0, 100%, 50%)"));
  expect_color(parse_css_color("  Teal "), 0, 128 / 255.0f, 128 / 255.0f, 1);
  expect_color(parse_css_color("transparent"), 0, 0, 0, 0);
  expect_color(parse_css_color("lightgrey"), 0xd3 / 255.0f, 0xd3 / 255.0f, 0xd3 / 255.0f, 1);
  // Indigo is a CSS colour name, but the parser knows a smaller set of names and returns nothing
  // for the rest.
  EXPECT_FALSE(parse_css_color("indigo"));
}

TEST(TextStyle, HexToRgb) {
  auto c = hex_to_rgba("#abc");
  ASSERT_TRUE(c);
  EXPECT_FLOAT_EQ(c->g, 0xbb / 255.0f);
  c = hex_to_rgba("rgba(1,2,3)");  // wrong length: black
  ASSERT_TRUE(c);
  EXPECT_EQ(c->r + c->g + c->b, 0.0f);
  EXPECT_FALSE(hex_to_rgba("red"));
  // Dropping the # leaves ff00ff, hence full red and blue.
  c = hex_to_rgba("ff#00ff");  // the first # may stand anywhere
  ASSERT_TRUE(c);
  EXPECT_FLOAT_EQ(c->r, 1);
  EXPECT_FLOAT_EQ(c->b, 1);
  // The pair "fz" stops at the z and yields 15, not 0 and not a failure.
  c = hex_to_rgba("#fz0000");  // only the leading digit of a pair counts
  ASSERT_TRUE(c);
  EXPECT_FLOAT_EQ(c->r, 15 / 255.0f);
}

TEST(TextStyle, JsNumber) {
  // The argument is JSON text, so a string value carries its own quotes inside the raw literal.
  auto num = [](const char* json) {
    const Json v = Json::parse(json);
    return js_number(&v);
  };
  // A null pointer means an absent value and gives NaN, whereas a JSON null gives 0.
  EXPECT_TRUE(std::isnan(js_number(nullptr)));
  EXPECT_EQ(num("null"), 0);
  EXPECT_EQ(num("true"), 1);
  EXPECT_EQ(num("false"), 0);
  EXPECT_EQ(num("12.5"), 12.5);
  EXPECT_TRUE(std::isnan(num("[]")));
  EXPECT_TRUE(std::isnan(num("{}")));
  EXPECT_EQ(num(R"("")"), 0);
  // The no-break space counts as white space, so this text is blank after trimming and reads as 0.
  EXPECT_EQ(num(R"(" \u00a0 ")"), 0);
  EXPECT_EQ(num(R"("  1e3 ")"), 1000);
  // A sign may follow the 0x prefix, but at least one digit must come after it, so "0x+" is NaN.
  EXPECT_EQ(num(R"("0x-10")"), -16);
  EXPECT_EQ(num(R"("0XfF")"), 255);
  EXPECT_TRUE(std::isnan(num(R"("0x")")));
  EXPECT_TRUE(std::isnan(num(R"("0x+")")));
  EXPECT_TRUE(std::isnan(num(R"("0x1g")")));
  // Seventeen hex digits make 2^64, one more than 64 unsigned bits hold, and the result is NaN
  // instead of a rounded double.
  EXPECT_TRUE(std::isnan(num(R"("0x10000000000000000")")));
  EXPECT_TRUE(std::isnan(num(R"("1,5")")));
  EXPECT_TRUE(std::isnan(num(R"("1e")")));
  EXPECT_TRUE(std::isnan(num(R"("--1")")));
  EXPECT_EQ(num(R"(".5")"), 0.5);
  // Infinity is matched with its exact capital and an optional sign; the lower-case spelling is
  // NaN.
  EXPECT_EQ(num(R"("-Infinity")"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(num(R"("+Infinity")"), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(num(R"("infinity")")));
}

}  // namespace
}  // namespace strandel::text
