/*
 * Thickens a glyph outline by pushing its points outwards along the bisector of their neighbouring
 * edges. Contours are first found as index ranges, then their summed area tells which side is
 * outside, and the moved points are replayed through a PathBuilder with the same verbs. Curve
 * control points are moved like corners, so the result approximates a true offset.
 */
#include "strandel/text/raster.h"

#include <algorithm>
#include <cmath>

namespace strandel::text {

std::optional<Path> embolden(const Path& path, float strength) {
  // Contours as index ranges into the one point list.
  struct Contour {
    std::size_t begin, end;
  };
  std::vector<Contour> contours;
  std::size_t pi = 0;
  for (const Verb v : path.verbs) {
    switch (v) {
      case Verb::move:
        if (!contours.empty()) contours.back().end = pi;
        contours.push_back({pi, path.points.size()});
        pi += 1;
        break;
      case Verb::line: pi += 1; break;
      case Verb::quad: pi += 2; break;
      case Verb::cubic: pi += 3; break;
      case Verb::close: break;
    }
  }
  std::erase_if(contours, [](const Contour& c) { return c.end <= c.begin; });
  const auto& pts = path.points;
  // Twice the signed area of all contours together. One sign serves the whole glyph, so a counter
  // wound against its outer contour shrinks while the outer one grows.
  double orientation = 0;
  for (const auto& c : contours) {
    for (std::size_t k = c.begin; k < c.end; ++k) {
      const std::size_t f = k + 1 < c.end ? k + 1 : c.begin;
      orientation += double{pts[k].x} * pts[f].y - double{pts[f].x} * pts[k].y;
    }
  }
  const bool negative = orientation < 0;
  const float h = strength / 2;
  std::vector<Point> moved = pts;
  for (const auto& c : contours) {
    // Trailing copies of the start point are left out here, so the corner there sees its real
    // neighbours.
    std::size_t end = c.end;
    while (end > c.begin + 1 && pts[end - 1] == pts[c.begin]) --end;
    const std::size_t n = end - c.begin;
    if (n < 3) continue;
    for (std::size_t i = 0; i < n; ++i) {
      const Point p = pts[c.begin + i];
      Point b = p, a = p;
      for (std::size_t s = 1; s <= n; ++s) {
        const Point q = pts[c.begin + (i + n - s % n) % n];
        if (!(q == p)) { b = q; break; }
      }
      for (std::size_t s = 1; s <= n; ++s) {
        const Point q = pts[c.begin + (i + s) % n];
        if (!(q == p)) { a = q; break; }
      }
      const Point in{p.x - b.x, p.y - b.y}, out{a.x - p.x, a.y - p.y};
      const float lin = std::hypot(in.x, in.y), lout = std::hypot(out.x, out.y);
      if (lin == 0 || lout == 0) continue;
      const Point ni{in.x / lin, in.y / lin}, no{out.x / lout, out.y / lout};
      const float d = ni.x * no.x + ni.y * no.y + 1;
      // A turn beyond about 159 degrees would send the mitre towards infinity, so the point stays
      // put.
      if (d < 1.0f / 16) continue;
      // For a right-angle corner going (1,0) then (0,1), d is 1 and the shift is (h, -h): both
      // edges move by h.
      Point shift{(ni.y + no.y) * h / d, -(ni.x + no.x) * h / d};
      if (negative) shift = {-shift.x, -shift.y};
      const float len = std::hypot(shift.x, shift.y);
      // Keeps a point from travelling past a short neighbouring edge.
      const float limit = std::max(std::min(lin, lout), h);
      if (len > limit) shift = {shift.x * limit / len, shift.y * limit / len};
      moved[c.begin + i] = {p.x + shift.x, p.y + shift.y};
    }
    // The copies follow the start point, or the contour would come apart.
    for (std::size_t k = end; k < c.end; ++k) moved[k] = moved[c.begin];
  }
  PathBuilder rebuilt;
  pi = 0;
  for (const Verb v : path.verbs) {
    switch (v) {
      case Verb::move: rebuilt.move_to(moved[pi].x, moved[pi].y); pi += 1; break;
      case Verb::line: rebuilt.line_to(moved[pi].x, moved[pi].y); pi += 1; break;
      case Verb::quad:
        rebuilt.quad_to(moved[pi].x, moved[pi].y, moved[pi + 1].x, moved[pi + 1].y);
        pi += 2;
        break;
      case Verb::cubic:
        rebuilt.cubic_to(moved[pi].x, moved[pi].y, moved[pi + 1].x, moved[pi + 1].y, moved[pi + 2].x, moved[pi + 2].y);
        pi += 3;
        break;
      case Verb::close: rebuilt.close(); break;
    }
  }
  return std::move(rebuilt).finish();
}

}  // namespace strandel::text
