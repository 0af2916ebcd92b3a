/*
 * Builds a closed rounded-rectangle path from four straight edges and one cubic per corner, or
 * returns nothing unless both sides are positive. The radius is limited to half the shorter side
 * so that neighbouring corners cannot overlap, and k places the control points for a near-circular
 * arc.
 */
#include "strandel/text/raster.h"

#include <algorithm>
#include <cmath>

namespace strandel::text {

std::optional<Path> round_rect_path(float x, float y, float w, float h, float r) {
  if (!(w > 0) || !(h > 0)) return std::nullopt;
  const float rr = std::min({std::max(r, 0.0f), w / 2, h / 2});
  const float k = 0.5522848f * rr;
  PathBuilder b;
  b.move_to(x + rr, y);
  b.line_to(x + w - rr, y);
  b.cubic_to(x + w - rr + k, y, x + w, y + rr - k, x + w, y + rr);
  b.line_to(x + w, y + h - rr);
  b.cubic_to(x + w, y + h - rr + k, x + w - rr + k, y + h, x + w - rr, y + h);
  b.line_to(x + rr, y + h);
  b.cubic_to(x + rr - k, y + h, x, y + h - rr + k, x, y + h - rr);
  b.line_to(x, y + rr);
  b.cubic_to(x, y + rr - k, x + rr - k, y, x + rr, y);
  b.close();
  return std::move(b).finish();
}

}  // namespace strandel::text
