/*
 * Checks how a clip's own effects and those of the adjustments above it are merged into one grade:
 * a set of numeric parameters, an optional tone curve and a list of LUTs. The parameters are often
 * read through their flat array, so these tests also fix the position of each value in it. Order
 * does not matter for products and sums, but curves are applied clip first, and LUTs keep the same
 * order.
 */
#include "strandel/color/grade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace strandel::color {
namespace {

using model::Effects;

// The list holds plain pointers, so the adjustments passed in must outlive the call.
Grade grade_of(const Effects& own, std::initializer_list<const Effects*> adjustments = {}) {
  std::vector<const Effects*> list(adjustments);
  return grade(own, list);
}

// Sets one optional field through a member pointer and leaves the others unset, which is different
// from setting them to zero.
Effects with(std::optional<double> Effects::*field, double value) {
  Effects e;
  e.*field = value;
  return e;
}

TEST(ColorGrade, NoSettingsGiveTheNeutralGrade) {
  Grade g = grade_of(Effects{});
  EXPECT_EQ(g.params, GradeParams{});
  EXPECT_FALSE(g.curve.has_value());
  EXPECT_TRUE(g.luts.empty());
  // Brightness and saturation are plain factors, so neutral is 1. Contrast, at 26, is stored as an
  // offset from 1, so its neutral value is 0 like the rest.
  std::array<float, kGradeParamCount> neutral{};
  neutral[25] = 1;  // brightness
  neutral[27] = 1;  // saturate
  EXPECT_EQ(g.params.to_array(), neutral);
}

TEST(ColorGrade, ScalarsCombineOverClipAndAdjustments) {
  // Percent settings multiply, and some then have 1 subtracted: contrast 150 and 120 give 1.5 *
  // 1.2 - 1 = 0.8. Others add up first: exposure 25 + 25 gives 50 / 50 = 1, hue 90 + 90 degrees
  // becomes pi, and temperature 30 - 10 becomes 0.2. The vignette sum is divided by 100 and
  // limited to 0 to 1.
  struct Case {
    std::optional<double> Effects::*field;
    double own, adjustment;
    std::size_t position;
    float expected;
  } cases[] = {
      {&Effects::brightness, 50, 200, 25, 1.0f},
      {&Effects::brightness, 50, 50, 25, 0.25f},
      {&Effects::contrast, 150, 120, 26, 0.8f},
      {&Effects::contrast, 0, 120, 26, -1.0f},
      {&Effects::saturate, 200, 150, 27, 3.0f},
      {&Effects::vibrance, 50, 100, 28, -0.5f},
      {&Effects::highlights, 120, 100, 32, 0.2f},
      {&Effects::shadows, 80, 50, 33, -0.6f},
      {&Effects::exposure, 25, 25, 24, 1.0f},
      {&Effects::hue, 90, 90, 29, static_cast<float>(std::numbers::pi)},
      {&Effects::temperature, 30, -10, 30, 0.2f},
      {&Effects::tint, -5, -5, 31, -0.1f},
      {&Effects::vignette, 100, 50, 34, 1.0f},
      {&Effects::vignette, -10, -10, 34, 0.0f},
      {&Effects::vignette, 20, 10, 34, 0.3f},
  };
  for (const auto& c : cases) {
    Effects own = with(c.field, c.own);
    Effects adj = with(c.field, c.adjustment);
    auto values = grade_of(own, {&adj}).params.to_array();
    EXPECT_NEAR(values[c.position], c.expected, 1e-6) << "position " << c.position;
  }
  // A single effect, and an adjustment that sets nothing, leave the rest neutral.
  Effects v150 = with(&Effects::vignette, 150);
  Effects empty;
  // The vignette limit holds without a second contribution too.
  EXPECT_EQ(grade_of(v150, {&empty}).params.vignette, 1.0f);
  EXPECT_EQ(grade_of(with(&Effects::vignette, -20)).params.vignette, 0.0f);
  Effects c150 = with(&Effects::contrast, 150);
  GradeParams only = grade_of(c150, {&empty}).params;
  EXPECT_FLOAT_EQ(only.contrast, 0.5f);
  EXPECT_EQ(only.brightness, 1.0f);
}

Effects with_bands(std::vector<model::HslBand> bands) {
  Effects e;
  e.hsl = std::move(bands);
  return e;
}

TEST(ColorGrade, HslBandsAreKeptOnlyWhenOneIsNoticeable) {
  Effects tiny = with_bands({{0.0002, 0, 0}});
  Effects tiny_again = with_bands({{0.0002, 0, 0}, {0, 0.0001, 0}});
  std::array<float, 24> zeros{};
  // The sums 0.0004 and 0.0001 are both too small to notice, so the whole set is zeroed.
  EXPECT_EQ(grade_of(tiny, {&tiny_again}).params.hsl, zeros);

  Effects big = with_bands({{0.002, 0, 0}});
  auto kept = grade_of(big, {&tiny_again}).params.hsl;
  // Bands take three values each, so index 0 is the first value of band 0, here 0.002 + 0.0002,
  // and index 4 is the second value of band 1.
  EXPECT_FLOAT_EQ(kept[0], 0.0022f);
  EXPECT_FLOAT_EQ(kept[4], 0.0001f);  // band 1 alone would not pass, but stays

  std::vector<model::HslBand> ten(10, {0.0001, 0, 0});
  ten[8] = {50, 50, 50};
  ten[9] = {50, 50, 50};
  EXPECT_EQ(grade_of(with_bands(ten)).params.hsl, zeros);  // bands past the eighth are not read
  // The last band that is read puts its third value at 7 * 3 + 2 = 23. A negative value counts by
  // its size, so -5 is enough to keep the set.
  ten[7] = {0, 0, -5};
  auto eight = grade_of(with_bands(ten)).params.to_array();
  EXPECT_FLOAT_EQ(eight[23], -5.0f);
  EXPECT_FLOAT_EQ(eight[24], 0.0f);  // exposure right after the bands is untouched
}

Effects with_grading(model::GradeZone shadows, double balance = 0) {
  Effects e;
  e.grading.emplace();
  e.grading->shadows = shadows;
  e.grading->balance = balance;
  return e;
}

TEST(ColorGrade, WheelsAreVectorSums) {
  Effects warm = with_grading({0, 50, 0}, 0.25);
  Effects cool = with_grading({180, 50, 2}, 0.5);
  // Equal strengths at 0 and 180 degrees cancel. The angle is then reported as exactly 0, although
  // rounding may leave a tiny strength. The third wheel value and the balance are simply added.
  GradeParams cancel = grade_of(warm, {&cool}).params;
  EXPECT_EQ(cancel.shadows_wheel[0], 0.0f);
  EXPECT_NEAR(cancel.shadows_wheel[1], 0.0f, 1e-5);
  EXPECT_EQ(cancel.shadows_wheel[2], 2.0f);
  EXPECT_FLOAT_EQ(cancel.balance, 0.75f);

  GradeParams single = grade_of(with_grading({-90, 10, 5})).params;
  // Angles are brought into the range from 0 to 360, so -90 becomes 270.
  EXPECT_FLOAT_EQ(single.shadows_wheel[0], 270.0f);
  EXPECT_FLOAT_EQ(single.shadows_wheel[1], 10.0f);
  EXPECT_FLOAT_EQ(single.shadows_wheel[2], 5.0f);
  EXPECT_EQ(single.midtones_wheel, (std::array<float, 3>{0, 0, 0}));

  // Two equal pushes at 0° and 90° meet at 45° with √2 the strength.
  Effects a;
  a.grading.emplace().highlights = {0, 10, 0};
  Effects b;
  b.grading.emplace().highlights = {90, 10, 0};
  Effects none;
  // The adjustment without grading in between adds nothing. Positions 41 and 42 are the angle and
  // strength of the highlights wheel.
  auto values = grade_of(a, {&none, &b}).params.to_array();
  EXPECT_FLOAT_EQ(values[41], 45.0f);
  EXPECT_FLOAT_EQ(values[42], static_cast<float>(10 * std::numbers::sqrt2));
}

Effects with_curve(std::vector<model::CurvePoint> points) {
  Effects e;
  e.curve = model::ToneCurve{std::move(points)};
  return e;
}

TEST(ColorGrade, CurvesComposeClipFirst) {
  // The plain diagonal in this point order counts as no curve. The same points reversed, or a
  // single point, do produce a table, though its content is the identity.
  EXPECT_FALSE(grade_of(with_curve({{0, 0}, {1, 1}})).curve.has_value());
  auto reversed = grade_of(with_curve({{1, 1}, {0, 0}})).curve;
  ASSERT_TRUE(reversed.has_value());
  EXPECT_EQ(*reversed, identity_curve());
  auto single = grade_of(with_curve({{0.5, 0.2}})).curve;
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(*single, identity_curve());

  Effects all_white = with_curve({{0, 1}, {1, 1}});
  Effects white_to_black = with_curve({{0, 1}, {0.99, 1}, {1, 0}});
  Effects identity = with_curve({{0, 0}, {1, 1}});
  // The clip's curve sends each input to 255, the identity keeps it there, and the last curve maps
  // 255 to 0.
  auto zeros = grade_of(all_white, {&identity, &white_to_black}).curve;
  ASSERT_TRUE(zeros.has_value());
  CurveTable expected{};
  EXPECT_EQ(*zeros, expected);
  // In the other order the white curve wins.
  auto whites = grade_of(white_to_black, {&all_white}).curve;
  ASSERT_TRUE(whites.has_value());
  expected.fill(255);
  EXPECT_EQ(*whites, expected);
}

Effects with_lut(model::LutAsset lut) {
  Effects e;
  e.lut = std::move(lut);
  return e;
}

TEST(ColorGrade, LutListKeepsSharedTextsInOrder) {
  auto first = std::make_shared<const std::string>("LUT_3D_SIZE 2\n");
  auto second = std::make_shared<const std::string>("");
  Effects own = with_lut({first, std::nullopt});
  Effects no_text = with_lut({nullptr, 30.0});
  Effects half = with_lut({second, 50.0});
  Effects over = with_lut({first, 150.0});
  Grade g = grade_of(own, {&no_text, &half, &over});
  // The entry with a null text is dropped, which leaves three of four. A missing intensity means
  // 1, and 150 becomes 1.5 without an upper limit.
  ASSERT_EQ(g.luts.size(), 3u);
  EXPECT_EQ(g.luts[0].text.get(), first.get());  // shared, not copied
  EXPECT_EQ(g.luts[0].intensity, 1.0f);
  EXPECT_EQ(g.luts[1].text.get(), second.get());  // an empty text still counts
  EXPECT_EQ(g.luts[1].intensity, 0.5f);
  EXPECT_EQ(g.luts[2].intensity, 1.5f);
}

}  // namespace
}  // namespace strandel::color
