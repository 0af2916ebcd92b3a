/*
 * Builds a table that remaps glyph coverage for one text colour, so that plain blending looks like
 * blending in linear light against a backdrop of opposite brightness.
 */
#include "strandel/text/raster.h"

#include <algorithm>
#include <cmath>

namespace strandel::text {
namespace {

std::uint8_t round_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

}  // namespace

CoverageTable mask_gamma_lut(const Color& color, float contrast, float gamma) {
  const double g = gamma;
  double lum;
  if (g == 1.0) {
    lum = 0.2126 * color.r + 0.7152 * color.g + 0.0722 * color.b;
  } else {
    lum = std::pow(0.2126 * std::pow(color.r, g) + 0.7152 * std::pow(color.g, g) + 0.0722 * std::pow(color.b, g), 1 / g);
  }
  const int l = static_cast<int>(std::clamp(std::round(lum * 255), 0.0, 255.0));
  const int v = l / 32;
  // Repeats the top three bits to fill a byte: luminance 200 gives step 6 and then 219, and 255
  // stays 255.
  const int widened = v * 32 + v * 4 + v / 2;
  const double src = widened / 255.0, dst = 1 - src;
  const double lin_src = g == 1.0 ? src : std::pow(src, g);
  const double lin_dst = g == 1.0 ? dst : std::pow(dst, g);
  const double adjusted = contrast * lin_dst;
  CoverageTable table{};
  for (int i = 0; i < 256; ++i) {
    const double a = i / 255.0;
    // The boost vanishes at no and full coverage and is strongest for dark text.
    const double a2 = a + a * (1 - a) * adjusted;
    if (std::fabs(src - dst) < 1.0 / 256) {
      table[static_cast<std::size_t>(i)] = round_byte(255 * a2);
    } else {
      const double lin = lin_src * a2 + lin_dst * (1 - a2);
      const double out = g == 1.0 ? lin : std::pow(lin, 1 / g);
      // Solves the plain blend for the coverage that would give this output.
      table[static_cast<std::size_t>(i)] = round_byte(255 * (out - dst) / (src - dst));
    }
  }
  return table;
}

}  // namespace strandel::text
