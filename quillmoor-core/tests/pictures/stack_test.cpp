/*
 * Feeds edit stacks written as JSON text to the validator and compares the outcome with one
 * expected message, then tests the check for objects of named numbers on its own. Many rows hold a
 * single fault and mark the edge of a limit. Others hold several, and the message they expect
 * settles which fault is reported first, so the order of the checks is as much under test as the
 * limits.
 */
#include <gtest/gtest.h>

#include "quillmoor/pictures/stack.h"

namespace quillmoor {
namespace {

using nlohmann::json;

// Each stack as the page would send it, and the answer: "" for a valid one.
struct Case {
  const char* stack;
  const char* error;
};

// Unknown section names are found before any section is looked into: `zoom` wins over an exposure
// of 9. Sections are then taken by name and not by their place in the text. With a vignette amount
// of "x" written first and an exposure of 9 second, the answer is the range error from `basic`,
// where the vignette would have given "Expected a number".
TEST(PictureStack, TableOfStacks) {
  // Limits include their ends: exposure 5 passes and 5.01 does not. A crop may overrun the right
  // edge by a rounding error only, so 0.5 + 0.5000005 passes and 0.5 + 0.500002 fails. Orientation
  // must be written as an integer; 90.0 and 9e1 parse as floating point and are refused although
  // they equal 90. A curve with one point is refused, and so are two points at the same x.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"basic":{}})", ""},
      {R"({"basic":null})", "Expected edit settings"},
      {R"([])", "Expected edit settings"},
      {R"({"Basic":{}})", "Unknown edit setting"},
      // Names first, then sections in name order.
      {R"({"zoom":1,"basic":{"exposure":9}})", "Unknown edit setting"},
      {R"({"vignette":{"amount":101},"basic":{"exposure":9}})", "Number out of range"},
      {R"({"vignette":{"amount":"x"},"basic":{"exposure":9}})", "Number out of range"},
      {R"({"basic":{"exposure":5,"contrast":-100,"saturation":100}})", ""},
      {R"({"basic":{"exposure":5.01}})", "Number out of range"},
      {R"({"basic":{"exposure":"5"}})", "Expected a number"},
      {R"({"basic":{"exposure":"5","brightness":1}})", "Unknown edit setting"},
      {R"({"detail":{"sharpening":-1}})", "Number out of range"},
      {R"({"detail":{"clarity":-1,"luminanceNR":100,"colorNR":0}})", ""},
      {R"({"vignette":{"midpoint":-1}})", "Number out of range"},
      {R"({"vignette":{"roundness":-100,"feather":100}})", ""},
      // Curves.
      {R"({"curve":{}})", ""},
      {R"({"curve":{"rgb":[{"x":0,"y":0.2},{"x":1,"y":1}]}})", ""},
      {R"({"curve":{"rgb":[{"x":0,"y":0}]}})", "Invalid curve"},
      {R"({"curve":{"rgb":{"x":0}}})", "Invalid curve"},
      {R"({"curve":{"rgb":[{"x":0.5,"y":0},{"x":0.5,"y":1}]}})", "Invalid curve"},
      {R"({"curve":{"rgb":[{"x":0,"y":0},{"x":1}]}})", "Invalid curve"},
      {R"({"curve":{"rgb":[{"x":0,"y":2},{"x":1,"y":1}]}})", "Number out of range"},
      {R"({"curve":{"rgb":[{"x":0,"y":0,"z":1},{"x":1,"y":1}]}})", "Unknown edit setting"},
      {R"({"curve":{"rgb":[1,{"x":1,"y":1}]}})", "Expected edit settings"},
      {R"({"curve":{"points":[]}})", "Unknown edit setting"},
      // Geometry.
      {R"({"geometry":{"crop":{"x":0,"y":0,"w":1,"h":1}}})", ""},
      {R"({"geometry":{"crop":{"x":0.5,"y":0,"w":0.5000005,"h":1}}})", ""},
      {R"({"geometry":{"crop":{"x":0.5,"y":0,"w":0.500002,"h":1}}})", "Invalid crop"},
      {R"({"geometry":{"crop":{"x":0,"y":0,"w":0,"h":1}}})", "Invalid crop"},
      {R"({"geometry":{"crop":{"x":0,"y":0,"w":1}}})", "Invalid crop"},
      {R"({"geometry":{"crop":{"x":0,"y":0,"w":1.5,"h":1}}})", "Number out of range"},
      {R"({"geometry":{"orientation":270}})", ""},
      {R"({"geometry":{"orientation":0}})", ""},
      {R"({"geometry":{"orientation":90.0}})", "Invalid orientation"},
      {R"({"geometry":{"orientation":9e1}})", "Invalid orientation"},
      {R"({"geometry":{"orientation":-90}})", "Invalid orientation"},
      {R"({"geometry":{"orientation":45}})", "Invalid orientation"},
      {R"({"geometry":{"orientation":"90"}})", "Invalid orientation"},
      {R"({"geometry":{"rotation":-45}})", ""},
      {R"({"geometry":{"rotation":45.5}})", "Number out of range"},
      {R"({"geometry":{"rotation":true}})", "Expected a number"},
      {R"({"geometry":{"aspect":"16:9","flipH":true,"flipV":false,"constrain":true}})", ""},
      {R"({"geometry":{"aspect":"Original"}})", "Invalid aspect"},
      {R"({"geometry":{"aspect":169}})", "Invalid aspect"},
      {R"({"geometry":{"flipH":1}})", "Invalid geometry flag"},
      // Colour.
      {R"({"colorGrading":{"shadows":{"hue":360,"sat":0,"lum":-100},"balance":-100}})", ""},
      {R"({"colorGrading":{"midtones":{"hue":-1}}})", "Number out of range"},
      {R"({"colorGrading":{"highlights":{"sat":-1}}})", "Number out of range"},
      {R"({"colorGrading":{"balance":101}})", "Number out of range"},
      {R"({"colorGrading":{"shadows":[]}})", "Expected edit settings"},
      {R"({"hsl":{"red":{"hue":100,"sat":-100}}})", ""},
      {R"({"hsl":{"red":{"hue":100,"tone":1}}})", "Unknown edit setting"},
      {R"({"hsl":{"pink":{}}})", "Unknown edit setting"},
      {R"({"hsl":{"blue":{"lum":-101}}})", "Number out of range"},
  };
  for (const auto& c : cases) {
    const auto result = picture_stack::validate(json::parse(c.stack));
    if (*c.error == '\0') {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(result) << c.stack << ": " << result.error().message;
    } else {
      // Has to be ASSERT: the next lines read error(), which a valid result does not have.
      ASSERT_FALSE(result) << c.stack;
      EXPECT_EQ(result.error().message, c.error) << c.stack;
      EXPECT_EQ(result.error().status, 400);
    }
  }
}

TEST(PictureStack, NumsLooksAtEveryNameBeforeAnyValue) {
  // "a" comes first and has a bad value, yet the unknown name "z" is what gets reported.
  EXPECT_EQ(picture_stack::nums(json::parse(R"({"a":"x","z":1})"), {"a", "b"}, 0, 1).error().message,
            "Unknown edit setting");
  // Both names are known here, so the values decide: the text in "a" is met before the 2 in "b",
  // which is above the limit of 1.
  EXPECT_EQ(picture_stack::nums(json::parse(R"({"a":"x","b":2})"), {"a", "b"}, 0, 1).error().message,
            "Expected a number");
  EXPECT_EQ(picture_stack::nums(json(nullptr), {"a", "b"}, 0, 1).error().message, "Expected edit settings");
  // JSON text cannot express infinity, so the value is built in code. It must fail even against
  // limits close to the largest double.
  EXPECT_EQ(picture_stack::nums(json{{"a", std::numeric_limits<double>::infinity()}}, {"a", "b"}, -1e308, 1e308)
                .error()
                .message,
            "Number out of range");
  // The listed names are allowed, not required, so an empty object passes.
  EXPECT_TRUE(picture_stack::nums(json::object(), {"a", "b"}, 0, 1));
}

}  // namespace
}  // namespace quillmoor
