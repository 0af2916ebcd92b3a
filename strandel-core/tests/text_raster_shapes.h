#pragma once

// Small shapes and coverage readers shared by the raster tests.

#include <numeric>

#include "strandel/text/raster.h"

namespace strandel::text::testing {

inline Path rect(float x, float y, float w, float h) {
  PathBuilder b;
  b.move_to(x, y);
  b.line_to(x + w, y);
  b.line_to(x + w, y + h);
  b.line_to(x, y + h);
  b.close();
  return *std::move(b).finish();
}

inline Path square(float x, float y, float side) { return rect(x, y, side, side); }

inline float sum(const Cov& c) { return std::accumulate(c.values.begin(), c.values.end(), 0.0f); }

// Coverage at frame pixel (x, y), 0 outside the area.
inline float cov_at(const Cov& c, int x, int y) {
  const int lx = x - c.x0, ly = y - c.y0;
  if (lx < 0 || ly < 0 || lx >= static_cast<int>(c.width) || ly >= static_cast<int>(c.height)) return 0;
  return c.at(static_cast<std::uint32_t>(lx), static_cast<std::uint32_t>(ly));
}

}  // namespace strandel::text::testing
