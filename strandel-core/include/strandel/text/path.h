#pragma once

// A small 2-D path: building, bounds, transformation, flattening, dashing
// and stroking. Stroked and dashed results are sets of closed contours that
// all wind the same way, so the coverage rasteriser unites overlaps.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace strandel::text {

struct Point {
  float x = 0;
  float y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

enum class Verb : std::uint8_t { move, line, quad, cubic, close };

struct Rect {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
};

struct Path {
  std::vector<Verb> verbs;
  std::vector<Point> points;  // one for move and line, two for quad, three for cubic

  // Bounds of every point, control points included.
  Rect bounds() const;
  // Scales by (sx, sy), then translates by (tx, ty).
  Path transformed(float sx, float sy, float tx, float ty) const;
};

class PathBuilder {
 public:
  void move_to(float x, float y);
  void line_to(float x, float y);
  void quad_to(float x1, float y1, float x, float y);
  void cubic_to(float x1, float y1, float x2, float y2, float x, float y);
  void close();
  // Nothing when no segment was added.
  std::optional<Path> finish() &&;

 private:
  void ensure_start();
  Path path_;
  Point start_{};
  bool open_ = false;  // a move-to begins the current contour
  bool has_segment_ = false;
};

// One flattened contour.
struct Polyline {
  std::vector<Point> points;
  bool closed = false;
};

// Curves become line pieces no further than `tolerance` from the curve.
std::vector<Polyline> flatten(const Path& path, float tolerance = 0.2f);

enum class LineCap : std::uint8_t { butt };
enum class LineJoin : std::uint8_t { miter, round };

struct Stroke {
  float width = 1;
  float miter_limit = 4;
  LineCap cap = LineCap::butt;
  LineJoin join = LineJoin::miter;
};

// The area the pen covers; nothing for a non-positive or non-finite width or
// when nothing is covered.
std::optional<Path> stroke(const Path& path, const Stroke& style);

// The dashed pieces of the path (open contours); nothing when the pattern is
// unusable (odd count, a negative or non-finite interval, a zero sum).
std::optional<Path> dash(const Path& path, std::span<const float> intervals, float phase);

}  // namespace strandel::text
