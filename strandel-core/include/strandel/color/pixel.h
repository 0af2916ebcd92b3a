#pragma once

#include <array>
#include <cstdint>

#include "strandel/color/curve.h"
#include "strandel/color/grade.h"
#include "strandel/color/lut.h"

// A grade worked out on one pixel, step by step as the layer shader runs it
// and in the shader's 32-bit floats: the player's tests hold the GPU to it.
// (Photos follow laws of their own, in the pictures helper.)
namespace strandel::color {

using Rgb = std::array<float, 3>;

// BT.709 luma of gamma-encoded RGB.
float luma(const Rgb& c);
// The Hermite step from a to b: 0 below a, 1 above b.
float smooth01(float a, float b, float x);
// x − y·floor(x / y): the remainder that keeps the divisor's sign.
float gmod(float x, float y);
// The sRGB transfer curve, both ways.
float srgb_to_linear(float x);
float linear_to_srgb(float x);
// RGB of hue h (0..1 for a full turn), saturation s and value v, as the
// colour wheels take their angle: a sixth of a turn behind the usual colour
// circle, so h 0 is magenta, 1/6 red and 1/3 yellow.
Rgb hsv(float h, float s, float v);

// The tables a grade samples, read as the GPU's filtered textures give
// them: entry i of n at the texel centre (i + 0.5)/n, linear between
// centres, the end entries held beyond them (unlike `sample`, which puts
// entry i at i/(n − 1)).
struct Tables {
  const CurveTable* curve = nullptr;
  const Lut3d* lut = nullptr;
};
float curve_at(const CurveTable& curve, float u);
Rgb lut_at(const Lut3d& lut, const Rgb& c);

// The colour correction's steps, in the order they run.
enum class Step {
  balance,     // white balance
  exposure,
  brightness,
  contrast,    // around mid-grey
  highlights,
  shadows,
  saturate,
  vibrance,
  curve,       // only with a curve table
  bands,       // the eight hue bands, only when one is set
  wheels,      // only when a wheel has strength or lightness
  hue,         // rotation, only past 1e-5 radians
  vignette,    // only when above 0
  finish,      // clamp to 0..1, then the LUT when there is one, clamped again
};

// White balance: one unit of temperature scales red up and blue down by this
// share, one unit of tint green down.
inline constexpr double kWhiteBalanceGain = 0.30;

// `c` (gamma-encoded RGB) through the steps first..last of `params`.
// `canvas` is the pixel's place on the canvas, 0..1 across and down, which
// only the vignette reads.
Rgb grade_pixel(Rgb c, const GradeParams& params, const Tables& tables = {}, std::array<float, 2> canvas = {0.5f, 0.5f},
                Step first = Step::balance, Step last = Step::finish);

// A set of steps, one bit a step.
using Steps = std::uint32_t;
constexpr Steps bit(Step step) { return Steps{1} << static_cast<unsigned>(step); }

// The leading steps of `running` that are affine (balance, exposure,
// brightness, contrast, then saturate and hue while nothing that is not
// affine runs between), folded into one map c' = M·c + o, worked out once in
// doubles instead of step by step on every pixel. `rows` holds M's rows with
// o's entries as their fourth members; `steps` the folded steps, none when
// nothing folds or a value is one the map cannot carry.
struct Fold {
  Steps steps = 0;
  bool mixes = false;  // M is not diagonal
  std::array<float, 12> rows{};
};
Fold fold_steps(const GradeParams& params, Steps running);
// `c` through a fold's map.
Rgb apply(const Fold& fold, const Rgb& c);

}  // namespace strandel::color
