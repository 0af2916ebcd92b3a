#pragma once

#include <array>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace pictures_helper {

using Rgb = std::array<float, 3>;

// The tone and colour settings of an edit stack, as one pixel's law reads
// them. These are the photo editor's laws, not the video grade's: every
// setting keeps the order of tones and spreads them over many levels even at
// its ends, so that a photo pushed to a slider's end still shows its detail.
// Amounts are -1..1 (exposure in stops, hues in degrees).
struct ToneLaw {
  float exposure = 0, temperature = 0, tint = 0;
  float contrast = 0, highlights = 0, shadows = 0, saturation = 0, vibrance = 0;
  bool curve = false;
  std::array<float, 1025> curve_table{};  // output at input i / 1024
  bool bands = false;
  std::array<float, 24> band_values{};  // red, orange, …, magenta; each hue, sat, lum
  bool wheels = false;
  std::array<std::array<float, 3>, 3> wheel_values{};  // shadows, midtones, highlights; each hue, sat, lum
  float balance = 0;

  bool neutral() const;
};
static_assert(std::is_trivially_copyable_v<ToneLaw>);

ToneLaw tone_law(const nlohmann::json& stack);

// The law applied to one sRGB-encoded pixel (0..1; values past the ends, as
// exposure may make them, are carried on, not clamped).
Rgb tone_pixel(Rgb c, const ToneLaw& law);

// RGB of a hue on the colour circle (degrees: red 0, green 120, blue 240) at
// full saturation and value.
Rgb hue_colour(float degrees);

}  // namespace pictures_helper
