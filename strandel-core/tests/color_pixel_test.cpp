#include "strandel/color/pixel.h"

#include <gtest/gtest.h>

#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace strandel::color {
namespace {

void expect_rgb(const Rgb& got, const Rgb& want, const char* what) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 2e-5f) << what << ", channel " << k;
}

CurveTable identity_table() {
  CurveTable t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i);
  return t;
}

// The steps whose values differ from the neutral grade's, as the layer
// shader keeps them in its variant.
Steps running(const GradeParams& p, const Tables& t = {}) {
  const GradeParams n;
  Steps on = bit(Step::finish);
  const auto when = [&](bool differs, Step step) {
    if (differs) on |= bit(step);
  };
  when(p.temperature != n.temperature || p.tint != n.tint, Step::balance);
  when(p.exposure != n.exposure, Step::exposure);
  when(p.brightness != n.brightness, Step::brightness);
  when(p.contrast != n.contrast, Step::contrast);
  when(p.highlights != n.highlights, Step::highlights);
  when(p.shadows != n.shadows, Step::shadows);
  when(p.saturate != n.saturate, Step::saturate);
  when(p.vibrance != n.vibrance, Step::vibrance);
  when(t.curve != nullptr, Step::curve);
  when(p.hsl != n.hsl, Step::bands);
  when(p.shadows_wheel != n.shadows_wheel || p.midtones_wheel != n.midtones_wheel ||
           p.highlights_wheel != n.highlights_wheel || p.balance != n.balance,
       Step::wheels);
  when(p.hue != n.hue, Step::hue);
  when(p.vignette != n.vignette, Step::vignette);
  return on;
}

// `c` through a fold's map, then the steps it left from the first it did not fold.
Rgb folded_then_graded(const Fold& fold, const Rgb& c, const GradeParams& p, const Tables& t = {},
                       std::array<float, 2> canvas = {0.5f, 0.5f}) {
  int first = 0;
  for (int s = 0; s <= static_cast<int>(Step::finish); ++s)
    if ((fold.steps & bit(static_cast<Step>(s))) != 0) first = s + 1;
  return grade_pixel(apply(fold, c), p, t, canvas, static_cast<Step>(first));
}

// Each value below is worked by hand from the laws, the arithmetic beside it.
TEST(ColorPixel, StepsGiveTheirHandWorkedValues) {
  struct Case {
    const char* name;
    Rgb in;
    std::function<void(GradeParams&)> set;
    Rgb out;
    std::array<float, 2> canvas = {0.5f, 0.5f};
  };
  const std::vector<Case> cases = {
      // r × (1 + 0.3·0.5), g × (1 − 0.3·0.5), b × (1 − 0.3·0.5)
      {"white balance", {0.5f, 0.5f, 0.5f}, [](GradeParams& p) { p.temperature = 0.5f, p.tint = 0.5f; },
       {0.575f, 0.425f, 0.425f}},
      // 0.2 × 2¹
      {"exposure", {0.2f, 0.2f, 0.2f}, [](GradeParams& p) { p.exposure = 1; }, {0.4f, 0.4f, 0.4f}},
      // 0.8 × 0.5
      {"brightness", {0.8f, 0.8f, 0.8f}, [](GradeParams& p) { p.brightness = 0.5f; }, {0.4f, 0.4f, 0.4f}},
      // 0.5 + (0.8 − 0.5)·1.5 = 0.95, 0.5 + (0.3 − 0.5)·1.5 = 0.2
      {"contrast", {0.8f, 0.3f, 0.5f}, [](GradeParams& p) { p.contrast = 0.5f; }, {0.95f, 0.2f, 0.5f}},
      // exposure first: 0.3·2 = 0.6, then 0.5 + 0.1·2 = 0.7 (the other order gives 0.2)
      {"exposure before contrast", {0.3f, 0.3f, 0.3f}, [](GradeParams& p) { p.exposure = 1, p.contrast = 1; },
       {0.7f, 0.7f, 0.7f}},
      // luma 1: smooth01(0.5, 1, 1) = 1, × (1 − 1·1·0.7)
      {"highlights", {1, 1, 1}, [](GradeParams& p) { p.highlights = -1; }, {0.3f, 0.3f, 0.3f}},
      // luma 0.2: t = 0.4, smooth01 = 0.16·2.2 = 0.352, × (1 + 0.648·0.7) = 1.4536
      {"shadows", {0.2f, 0.2f, 0.2f}, [](GradeParams& p) { p.shadows = 1; }, {0.29072f, 0.29072f, 0.29072f}},
      // luma of red is 0.2126
      {"saturate", {1, 0, 0}, [](GradeParams& p) { p.saturate = 0; }, {0.2126f, 0.2126f, 0.2126f}},
      // y = 0.2126·0.6 + 0.7874·0.4 = 0.44252; chroma 0.2: smooth01 = 0.04·2.6 = 0.104,
      // k = 1 + 1·0.896 = 1.896; r = y + 0.15748k = 0.741102, g = b = y − 0.04252k = 0.361902
      {"vibrance", {0.6f, 0.4f, 0.4f}, [](GradeParams& p) { p.vibrance = 1; }, {0.741102f, 0.361902f, 0.361902f}},
      // red: H 0, S 1, L 0.5. Band 0 (centre 0) weighs 1, band 1 (30) 1 − smooth01(0, 60, 30) = 0.5,
      // the rest 0: sum_w = 1.5001, sat_w = 1·0 + 0.5·1 = 0.5. S' = 1 + (0.5/1.5001 − 1)·1 = 0.333311,
      // C = S', X = 0, m = 0.5 − C/2 = 0.333344: (C + m, m, m)
      {"red band desaturated", {1, 0, 0}, [](GradeParams& p) { p.hsl[1] = -100; }, {0.666656f, 0.333344f, 0.333344f}},
      // grey 0.5: midtones weight 1; hsv(60°) = red, (1 − 0.5, 0 − 0.5, 0 − 0.5)·0.5, × 0.6 = ±0.15
      {"midtones wheel at 60°", {0.5f, 0.5f, 0.5f}, [](GradeParams& p) { p.midtones_wheel = {60, 50, 0}; },
       {0.65f, 0.35f, 0.35f}},
      // hsv(0°) = magenta (1, 0, 1)
      {"midtones wheel at 0°", {0.5f, 0.5f, 0.5f}, [](GradeParams& p) { p.midtones_wheel = {0, 50, 0}; },
       {0.65f, 0.35f, 0.65f}},
      // black: shadows weight 1, + 0.5·50/100
      {"shadows lightness", {0, 0, 0}, [](GradeParams& p) { p.shadows_wheel = {0, 0, 50}; }, {0.25f, 0.25f, 0.25f}},
      // balance 100 moves black's weighing luma to 0.5: midtones weight 1, + 0.5·50/100
      {"balance", {0, 0, 0}, [](GradeParams& p) { p.midtones_wheel = {0, 0, 50}, p.balance = 100; },
       {0.25f, 0.25f, 0.25f}},
      // cos π = −1: R' = 0.213 − 0.787 = −0.574 (clamped to 0), G' = B' = 0.213 + 0.213
      {"hue by π", {1, 0, 0}, [](GradeParams& p) { p.hue = std::numbers::pi_v<float>; }, {0, 0.426f, 0.426f}},
      // corner: d = √0.5 = 0.707107, t = (d − 0.3)/0.65 = 0.626318, t²(3 − 2t) = 0.685445,
      // × (1 − 0.685445·0.85) = 0.417372
      {"vignette at a corner", {1, 1, 1}, [](GradeParams& p) { p.vignette = 1; }, {0.417372f, 0.417372f, 0.417372f},
       {0, 0}},
      {"vignette at the centre", {1, 1, 1}, [](GradeParams& p) { p.vignette = 1; }, {1, 1, 1}},
      {"clamped at the end", {1.5f, -0.2f, 0.5f}, [](GradeParams&) {}, {1, 0, 0.5f}},
  };
  // The affine steps' one-map form gives the same values.
  std::vector<std::string> folded;
  for (const auto& c : cases) {
    GradeParams p;
    c.set(p);
    expect_rgb(grade_pixel(c.in, p, {}, c.canvas), c.out, c.name);
    const Fold fold = fold_steps(p, running(p));
    if (fold.steps == 0) continue;
    folded.push_back(c.name);
    expect_rgb(folded_then_graded(fold, c.in, p, {}, c.canvas), c.out, (std::string(c.name) + ", folded").c_str());
  }
  EXPECT_EQ(folded, (std::vector<std::string>{"white balance", "exposure", "brightness", "contrast",
                                              "exposure before contrast", "saturate", "hue by π"}));
}

TEST(ColorPixel, AFoldTakesTheLeadingAffineStepsAndStopsAtTheFirstOtherStep) {
  GradeParams p;
  p.temperature = 0.4f;
  p.tint = -0.2f;
  p.exposure = 0.5f;
  p.brightness = 0.9f;
  p.contrast = 0.3f;
  p.saturate = 1.4f;
  p.hue = 0.7f;
  const std::vector<Rgb> colours = {{0.1f, 0.5f, 0.9f}, {0.8f, 0.2f, 0.3f}, {0, 0, 0}, {1, 1, 1}};
  const auto same_as_grade = [&](const GradeParams& q, const Fold& fold, const char* what) {
    for (const Rgb& c : colours) expect_rgb(folded_then_graded(fold, c, q), grade_pixel(c, q), what);
  };

  const Fold whole = fold_steps(p, running(p));
  EXPECT_EQ(whole.steps, bit(Step::balance) | bit(Step::exposure) | bit(Step::brightness) | bit(Step::contrast) |
                             bit(Step::saturate) | bit(Step::hue));
  EXPECT_TRUE(whole.mixes);
  same_as_grade(p, whole, "all six folded");

  // Highlights are not affine: what runs after them stays a step of its own.
  GradeParams lit = p;
  lit.highlights = 0.5f;
  const Fold front = fold_steps(lit, running(lit));
  EXPECT_EQ(front.steps, bit(Step::balance) | bit(Step::exposure) | bit(Step::brightness) | bit(Step::contrast));
  EXPECT_FALSE(front.mixes);
  same_as_grade(lit, front, "up to the highlights");

  // Vibrance stops only the hue, which comes after it.
  GradeParams vivid = p;
  vivid.vibrance = 0.5f;
  EXPECT_EQ(fold_steps(vivid, running(vivid)).steps, whole.steps & ~bit(Step::hue));

  // A map a float cannot carry folds nothing.
  GradeParams bright = p;
  bright.exposure = 200;
  EXPECT_EQ(fold_steps(bright, running(bright)).steps, 0u);
}

TEST(ColorPixel, TablesAreReadAtTexelCentres) {
  // Entry i of the identity curve sits at (i + 0.5)/256: 0.25 reads
  // (0.25·256 − 0.5)/255 = 63.5/255; within half a texel of an end, the end entry.
  const CurveTable curve = identity_table();
  expect_rgb(grade_pixel({0.001f, 0.25f, 0.999f}, {}, {&curve, nullptr}), {0, 63.5f / 255, 1}, "identity curve");

  // An identity LUT of edge 2 has its entries at 0.25 and 0.75: 0.2 is below
  // the first (0), 0.6 is 0.7 of the way (0.6·2 − 0.5), 0.9 beyond the last (1).
  const Lut3d lut{2, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1}};
  expect_rgb(grade_pixel({0.2f, 0.6f, 0.9f}, {}, {nullptr, &lut}), {0, 0.7f, 1}, "identity LUT of edge 2");
}

TEST(ColorPixel, OnlyTheChosenStepsRun) {
  GradeParams p;
  p.exposure = 1;
  p.brightness = 0.5f;
  // 0.2·2·0.5, then each step alone.
  expect_rgb(grade_pixel({0.2f, 0.2f, 0.2f}, p), {0.2f, 0.2f, 0.2f}, "all");
  expect_rgb(grade_pixel({0.2f, 0.2f, 0.2f}, p, {}, {}, Step::brightness, Step::finish), {0.1f, 0.1f, 0.1f},
             "from brightness");
  expect_rgb(grade_pixel({0.2f, 0.2f, 0.2f}, p, {}, {}, Step::balance, Step::exposure), {0.4f, 0.4f, 0.4f},
             "up to exposure");
  // Without the finishing step nothing is clamped.
  expect_rgb(grade_pixel({0.8f, 0.8f, 0.8f}, p, {}, {}, Step::exposure, Step::exposure), {1.6f, 1.6f, 1.6f},
             "unclamped");
}

TEST(ColorPixel, WheelHuesRunASixthOfATurnBehindTheColourCircle) {
  struct Case {
    float h, s, v;
    Rgb out;
  };
  for (const auto& c : {Case{0, 1, 1, {1, 0, 1}}, Case{1.0f / 6, 1, 1, {1, 0, 0}}, Case{1.0f / 3, 1, 1, {1, 1, 0}},
                        Case{0.5f, 1, 1, {0, 1, 0}}, Case{1.0f / 6, 0.5f, 0.8f, {0.8f, 0.4f, 0.4f}}}) {
    expect_rgb(hsv(c.h, c.s, c.v), c.out, "hsv");
  }
}

}  // namespace
}  // namespace strandel::color
