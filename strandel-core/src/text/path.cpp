/*
 * Builds vector paths and derives new ones from them. PathBuilder records verbs and points under
 * the rule that every drawn segment belongs to a contour begun by a move. Both stroke and dash
 * first call flatten, which turns curves into short lines; stroke then covers those lines with
 * overlapping filled polygons, while dash cuts them into open pieces without width. Functions that
 * may end up with nothing to draw return an empty optional.
 */
#include "strandel/text/path.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace strandel::text {
namespace {

Point lerp(Point a, Point b, float t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }
float length(Point v) { return std::hypot(v.x, v.y); }
Point sub(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
Point add(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
Point mul(Point a, float k) { return {a.x * k, a.y * k}; }
float cross(Point a, Point b) { return a.x * b.y - a.y * b.x; }
float dot(Point a, Point b) { return a.x * b.x + a.y * b.y; }

// Number of line pieces for a curve whose control polygon bends by `dev`.
int pieces_for(float dev, float tolerance) {
  // Written as a negation so that NaN gives a single piece too.
  if (!(dev > 0)) return 1;
  // Splitting a quadratic into n pieces divides its error by n squared. A bend of 8 at tolerance
  // 0.1 gives the root of 20, rounded up to 5.
  const float n = std::ceil(std::sqrt(dev / (4 * tolerance)));
  return static_cast<int>(std::clamp(n, 1.0f, 256.0f));
}

float signed_area(std::span<const Point> pts) {
  float sum = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) sum += cross(pts[i], pts[(i + 1) % pts.size()]);
  return sum / 2;
}

// Adds one closed polygon, turned so every polygon winds the same way.
void add_polygon(PathBuilder& out, std::vector<Point> pts, bool& any) {
  if (pts.size() < 3) return;
  // With equal winding, overlapping pieces add up under a nonzero fill instead of cancelling out.
  if (signed_area(pts) < 0) std::reverse(pts.begin(), pts.end());
  // A polygon without area is dropped before it can set any, so the flag means that something
  // fillable was written.
  if (std::fabs(signed_area(pts)) <= 0) return;
  out.move_to(pts[0].x, pts[0].y);
  for (std::size_t i = 1; i < pts.size(); ++i) out.line_to(pts[i].x, pts[i].y);
  out.close();
  any = true;
}

void add_circle(PathBuilder& out, Point c, float r, bool& any) {
  // Aims at edges of about 0.75 units, within 8 to 128 sides: radius 5 gives 42.
  const int n = std::clamp(static_cast<int>(std::ceil(2 * std::numbers::pi_v<float> * r / 0.75f)), 8, 128);
  std::vector<Point> pts;
  pts.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float a = 2 * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(n);
    pts.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
  }
  add_polygon(out, std::move(pts), any);
}

// Fills the wedge that two segment rectangles leave open at p. Both directions must have unit
// length.
void add_join(PathBuilder& out, Point p, Point u1, Point u2, float hw, const Stroke& style, bool& any) {
  const float turn = cross(u1, u2);
  if (std::fabs(turn) < 1e-6f && dot(u1, u2) > 0) return;  // straight on
  if (style.join == LineJoin::round) {
    add_circle(out, p, hw, any);
    return;
  }
  // The outer side of the turn.
  const float side = turn > 0 ? -1.0f : 1.0f;
  const Point n1 = mul(Point{-u1.y, u1.x}, side * hw);
  const Point n2 = mul(Point{-u2.y, u2.x}, side * hw);
  // Cosine of half the turning angle. Its inverse is the mitre length over the stroke width: about
  // 1.41 for a right angle.
  const float cos_half = std::sqrt(std::max((1 + dot(u1, u2)) / 2, 0.0f));
  if (cos_half > 1e-6f && 1 / cos_half <= style.miter_limit) {
    Point mid = add(n1, n2);
    const float ml = length(mid);
    if (ml > 0) {
      const Point tip = add(p, mul(mid, hw / (ml * cos_half)));
      add_polygon(out, {p, add(p, n1), tip, add(p, n2)}, any);
      return;
    }
  }
  // The bevel, also used when a mitre would exceed its limit. On a full reversal the three points
  // lie on one line and add_polygon drops them.
  add_polygon(out, {p, add(p, n1), add(p, n2)}, any);
}

}  // namespace

// Control points are included, so the box encloses the curves but can be larger than they are.
Rect Path::bounds() const {
  if (points.empty()) return {};
  Rect r{points[0].x, points[0].y, points[0].x, points[0].y};
  for (const Point& p : points) {
    r.left = std::min(r.left, p.x);
    r.top = std::min(r.top, p.y);
    r.right = std::max(r.right, p.x);
    r.bottom = std::max(r.bottom, p.y);
  }
  return r;
}

Path Path::transformed(float sx, float sy, float tx, float ty) const {
  Path out = *this;
  for (Point& p : out.points) p = {p.x * sx + tx, p.y * sy + ty};
  return out;
}

// Drawing after a close, without a move, starts a new contour at the start point of the previous
// one.
void PathBuilder::ensure_start() {
  if (!open_) move_to(start_.x, start_.y);
}

void PathBuilder::move_to(float x, float y) {
  if (open_ && !path_.verbs.empty() && path_.verbs.back() == Verb::move) {
    path_.points.back() = {x, y};  // a move directly after a move replaces it
  } else {
    path_.verbs.push_back(Verb::move);
    path_.points.push_back({x, y});
  }
  start_ = {x, y};
  open_ = true;
}

void PathBuilder::line_to(float x, float y) {
  ensure_start();
  path_.verbs.push_back(Verb::line);
  path_.points.push_back({x, y});
  has_segment_ = true;
}

void PathBuilder::quad_to(float x1, float y1, float x, float y) {
  ensure_start();
  path_.verbs.push_back(Verb::quad);
  path_.points.push_back({x1, y1});
  path_.points.push_back({x, y});
  has_segment_ = true;
}

void PathBuilder::cubic_to(float x1, float y1, float x2, float y2, float x, float y) {
  ensure_start();
  path_.verbs.push_back(Verb::cubic);
  path_.points.push_back({x1, y1});
  path_.points.push_back({x2, y2});
  path_.points.push_back({x, y});
  has_segment_ = true;
}

void PathBuilder::close() {
  // A bare move or an already closed contour gets no close verb, but the contour still ends.
  if (open_ && !path_.verbs.empty() && path_.verbs.back() != Verb::move && path_.verbs.back() != Verb::close) {
    path_.verbs.push_back(Verb::close);
  }
  open_ = false;
}

// Uses up the builder. A trailing move with nothing drawn after it is removed along with its
// point, keeping verbs and points in step.
std::optional<Path> PathBuilder::finish() && {
  if (!has_segment_) return std::nullopt;
  if (!path_.verbs.empty() && path_.verbs.back() == Verb::move) {
    path_.verbs.pop_back();
    path_.points.pop_back();
  }
  return std::move(path_);
}

std::vector<Polyline> flatten(const Path& path, float tolerance) {
  std::vector<Polyline> out;
  std::size_t pi = 0;
  Point pen{};
  auto current = [&]() -> Polyline& {
    // After a close, the next segment needs a new polyline, starting from the pen that close put
    // back at the contour's start.
    if (out.empty() || out.back().closed) out.push_back({{pen}, false});
    return out.back();
  };
  for (const Verb v : path.verbs) {
    switch (v) {
      case Verb::move:
        pen = path.points[pi++];
        out.push_back({{pen}, false});
        break;
      case Verb::line:
        pen = path.points[pi++];
        current().points.push_back(pen);
        break;
      case Verb::quad: {
        const Point p0 = pen, p1 = path.points[pi], p2 = path.points[pi + 1];
        pi += 2;
        const int n = pieces_for(length(add(sub(p0, mul(p1, 2)), p2)), tolerance);
        auto& line = current();
        // Starts at 1 because the curve's first point is already in the polyline.
        for (int i = 1; i <= n; ++i) {
          const float t = static_cast<float>(i) / static_cast<float>(n);
          line.points.push_back(lerp(lerp(p0, p1, t), lerp(p1, p2, t), t));
        }
        pen = p2;
        break;
      }
      case Verb::cubic: {
        const Point p0 = pen, p1 = path.points[pi], p2 = path.points[pi + 1], p3 = path.points[pi + 2];
        pi += 3;
        const float dev = std::max(length(add(sub(p0, mul(p1, 2)), p2)), length(add(sub(p1, mul(p2, 2)), p3)));
        // A cubic's error bound is three times that of a quadratic with the same bend, hence the
        // factor.
        const int n = pieces_for(dev * 3, tolerance);
        auto& line = current();
        for (int i = 1; i <= n; ++i) {
          const float t = static_cast<float>(i) / static_cast<float>(n);
          const Point a = lerp(p0, p1, t), b = lerp(p1, p2, t), c = lerp(p2, p3, t);
          line.points.push_back(lerp(lerp(a, b, t), lerp(b, c, t), t));
        }
        pen = p3;
        break;
      }
      case Verb::close:
        if (!out.empty() && !out.back().closed) {
          out.back().closed = true;
          pen = out.back().points.front();
        }
        break;
    }
  }
  return out;
}

// Makes one rectangle per segment and one join per corner, and leaves the overlaps to the fill.
// Open ends are cut off square at the end point, without caps.
std::optional<Path> stroke(const Path& path, const Stroke& style) {
  if (!(style.width > 0) || !std::isfinite(style.width)) return std::nullopt;
  const float hw = style.width / 2;
  PathBuilder out;
  bool any = false;
  for (Polyline line : flatten(path, 0.1f)) {
    auto& pts = line.points;
    // Repeated points would give segments of length zero and a division by zero below.
    pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
    if (line.closed && pts.size() > 1 && pts.front() == pts.back()) pts.pop_back();
    if (pts.size() < 2) continue;
    // A closed line has an extra segment from its last point to its first: four points give four
    // segments, against three when open.
    const std::size_t segments = line.closed ? pts.size() : pts.size() - 1;
    std::vector<Point> dirs;
    for (std::size_t i = 0; i < segments; ++i) {
      const Point a = pts[i], b = pts[(i + 1) % pts.size()];
      const Point d = sub(b, a);
      const float len = length(d);
      const Point u = mul(d, 1 / len);
      dirs.push_back(u);
      const Point n = mul(Point{-u.y, u.x}, hw);
      add_polygon(out, {add(a, n), add(b, n), sub(b, n), sub(a, n)}, any);
    }
    for (std::size_t i = 0; i < segments; ++i) {
      const bool last = i + 1 == segments;
      // The last segment of an open line has no successor to join.
      if (last && !line.closed) break;
      add_join(out, pts[(i + 1) % pts.size()], dirs[i], dirs[(i + 1) % segments], hw, style, any);
    }
  }
  if (!any) return std::nullopt;
  return std::move(out).finish();
}

// Intervals alternate between drawn and skipped lengths, so their number must be even. Negative
// values and an all-zero pattern are refused; the latter would never use up any length.
std::optional<Path> dash(const Path& path, std::span<const float> intervals, float phase) {
  if (intervals.empty() || intervals.size() % 2 != 0) return std::nullopt;
  float total = 0;
  for (float v : intervals) {
    if (!(v >= 0) || !std::isfinite(v)) return std::nullopt;
    total += v;
  }
  if (!(total > 0) || !std::isfinite(phase)) return std::nullopt;
  PathBuilder out;
  bool any = false;
  for (Polyline line : flatten(path, 0.1f)) {
    auto& pts = line.points;
    if (line.closed && !pts.empty()) pts.push_back(pts.front());
    // Every contour starts the pattern afresh at the phase.
    std::size_t k = 0;
    float left = intervals[0];
    float skip = std::fmod(phase, total);
    // The remainder keeps the sign of the phase, so a negative one is moved up by a full pattern.
    // With {4, 2}, phases 5 and -1 both start in the gap with 1 left.
    if (skip < 0) skip += total;
    while (skip > 0) {
      if (skip >= left) {
        skip -= left;
        k = (k + 1) % intervals.size();
        left = intervals[k];
      } else {
        left -= skip;
        skip = 0;
      }
    }
    bool drawing = false;
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
      Point a = pts[i];
      const Point b = pts[i + 1];
      float seg = length(sub(b, a));
      while (seg > 0) {
        const bool on = k % 2 == 0;
        // Ends at the nearer of the interval's end and the segment's end, so each pass uses up one
        // of them and the loop finishes.
        const float step = std::min(left, seg);
        const Point c = lerp(a, b, step / seg);
        if (on) {
          // Only the start of a dash moves the pen, so a dash that runs round a corner stays one
          // connected line.
          if (!drawing) out.move_to(a.x, a.y);
          // A dash of length zero leaves only a move, which the builder replaces at the next move
          // or drops at the end.
          if (step > 0) {
            out.line_to(c.x, c.y);
            any = true;
          }
          drawing = true;
        }
        left -= step;
        seg -= step;
        a = c;
        if (left <= 0) {
          k = (k + 1) % intervals.size();
          left = intervals[k];
          drawing = false;
        }
      }
    }
  }
  if (!any) return std::nullopt;
  return std::move(out).finish();
}

}  // namespace strandel::text
