/*
 * Converts vector paths into a grid of pixel coverage from 0 to 1 with smooth edges.
 * Cov::rasterize checks and measures the paths, sizes the grid to hold them plus a margin, and
 * gives each path an Accumulator of its own. feed walks the path's verbs and sends closed contours
 * into it, with curves cut into lines. Those lines leave signed changes of coverage that next()
 * adds up, so the whole path must be fed before the first next() call. The result is then merged
 * into the grid.
 */
#include "strandel/text/raster.h"

#include <algorithm>
#include <cmath>

namespace strandel::text {
namespace {

// Far beyond any frame, small enough that boxes stay exact integers.
constexpr float kMaxCoordinate = 1e9f;

// Signed-area accumulation of one path inside its own pixel box.
class Accumulator {
 public:
  Accumulator(std::uint32_t w, std::uint32_t h) : w_(w), h_(h), a_(std::size_t{w} * h + 4, 0.0f) {}

  // For each pixel row an edge adds changes that total its height there, so the running sum to its
  // right shifts by that amount. A downward vertical edge at x = 2.25 adds 0.75 to pixel 2 and
  // 0.25 to pixel 3: the sums are 0.75, then 1.
  void line(Point p0, Point p1) {
    // Level edges change no coverage, and the slope below would divide by almost zero.
    if (std::fabs(p0.y - p1.y) <= 1e-7f) return;
    float dir = 1;
    if (p0.y > p1.y) {
      std::swap(p0, p1);
      // The edge is walked downwards either way; the sign keeps its direction so that opposite
      // sides of a contour cancel.
      dir = -1;
    }
    const float dxdy = (p1.x - p0.x) / (p1.y - p0.y);
    float x = p0.x;
    // The part above the box is skipped by moving x to where the edge crosses y = 0.
    if (p0.y < 0) x -= p0.y * dxdy;
    const auto y_begin = static_cast<std::int64_t>(std::max(p0.y, 0.0f));
    const auto y_end = std::min<std::int64_t>(h_, static_cast<std::int64_t>(std::ceil(p1.y)));
    for (std::int64_t y = y_begin; y < y_end; ++y) {
      const std::int64_t row = y * w_;
      const float dy = std::min(static_cast<float>(y + 1), p1.y) - std::max(static_cast<float>(y), p0.y);
      const float xnext = x + dxdy * dy;
      const float d = dy * dir;
      const float xa = std::min(x, xnext), xb = std::max(x, xnext);
      const float xa_floor = std::floor(xa);
      const auto xai = static_cast<std::int64_t>(xa_floor);
      const float xb_ceil = std::ceil(xb);
      const auto xbi = static_cast<std::int64_t>(xb_ceil);
      if (xbi <= xai + 1) {
        const float xm = 0.5f * (x + xnext) - xa_floor;
        add(row + xai, d - d * xm);
        add(row + xai + 1, d * xm);
      } else {
        // The edge crosses several pixels in this row, and s is its height per pixel of width. The
        // end pixels get triangles and the inner ones the rest: from 0.5 to 2.5 with d = 1 the
        // four changes are 0.0625, 0.4375, 0.4375 and 0.0625, which total 1.
        const float s = 1 / (xb - xa);
        const float xaf = xa - xa_floor;
        const float a0 = 0.5f * s * (1 - xaf) * (1 - xaf);
        const float xbf = xb - xb_ceil + 1;
        const float am = 0.5f * s * xbf * xbf;
        add(row + xai, d * a0);
        if (xbi == xai + 2) {
          add(row + xai + 1, d * (1 - a0 - am));
        } else {
          const float a1 = s * (1.5f - xaf);
          add(row + xai + 1, d * (a1 - a0));
          for (std::int64_t xi = xai + 2; xi < xbi - 1; ++xi) add(row + xi, d * s);
          const float a2 = a1 + static_cast<float>(xbi - xai - 3) * s;
          add(row + xbi - 1, d * (1 - a2 - am));
        }
        add(row + xbi, d * am);
      }
      x = xnext;
    }
  }

  void quad(Point p0, Point p1, Point p2) {
    const float dev = std::hypot(p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y);
    // dev / 4 bounds the distance between a quadratic curve and its chord; for the cubic the
    // matching bound is 0.75 of the larger second difference.
    const int n = pieces(dev / 4);
    Point p = p0;
    for (int i = 1; i <= n; ++i) {
      const float t = static_cast<float>(i) / static_cast<float>(n);
      const float mt = 1 - t;
      const Point next{mt * mt * p0.x + 2 * mt * t * p1.x + t * t * p2.x, mt * mt * p0.y + 2 * mt * t * p1.y + t * t * p2.y};
      line(p, next);
      p = next;
    }
  }

  void cubic(Point p0, Point p1, Point p2, Point p3) {
    const float d1 = std::hypot(p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y);
    const float d2 = std::hypot(p1.x - 2 * p2.x + p3.x, p1.y - 2 * p2.y + p3.y);
    const float dev = std::max(d1, d2);
    const int n = pieces(dev * 0.75f);
    Point p = p0;
    for (int i = 1; i <= n; ++i) {
      const float t = static_cast<float>(i) / static_cast<float>(n);
      const float mt = 1 - t;
      const float a = mt * mt * mt, b = 3 * mt * mt * t, c = 3 * mt * t * t, e = t * t * t;
      const Point next{a * p0.x + b * p1.x + c * p2.x + e * p3.x, a * p0.y + b * p1.y + c * p2.y + e * p3.y};
      line(p, next);
      p = next;
    }
  }

  // Line pieces keeping a curve within kTolerance pixels, given the bound
  // `k` of its chord error for a single piece (error ≈ k / n²).
  static int pieces(float k) {
    constexpr float kTolerance = 0.03f;
    if (!(k > 0)) return 1;
    // Solves k / n² <= kTolerance for n: k = 3 needs sqrt(100) = 10 pieces. The cap limits the
    // work on huge curves.
    return static_cast<int>(std::clamp(std::ceil(std::sqrt(k / kTolerance)), 1.0f, 512.0f));
  }

  // Coverage of pixel i, in row-major order, when called for i = 0, 1, ...
  float next(std::size_t i) {
    // The sum runs on from row to row. This works because a closed contour's changes cancel within
    // each row, bringing it back to about zero at the row's end.
    sum_ += a_[i];
    // Either winding direction fills, and overlapping contours of the same direction are capped at
    // 1; an opposite inner contour cancels out and leaves a hole.
    return std::min(std::fabs(sum_), 1.0f);
  }

 private:
  void add(std::int64_t i, float v) {
    if (i >= 0 && static_cast<std::size_t>(i) < a_.size()) a_[static_cast<std::size_t>(i)] += v;
  }
  std::uint32_t w_, h_;
  std::vector<float> a_;
  float sum_ = 0;
};

void feed(Accumulator& acc, const Path& path, float ox, float oy) {
  std::size_t pi = 0;
  Point pen{}, start{};
  bool open = false;
  auto at = [&](std::size_t i) { return Point{path.points[i].x - ox, path.points[i].y - oy}; };
  // Adds the missing edge back to the start. An open contour would leave the running sum off zero
  // and smear coverage over the pixels that follow, so this also runs before a move and at the
  // end.
  auto close = [&] {
    if (open && !(pen == start)) acc.line(pen, start);
    pen = start;
    open = false;
  };
  for (const Verb v : path.verbs) {
    switch (v) {
      case Verb::move:
        close();
        pen = start = at(pi++);
        open = true;
        break;
      case Verb::line: {
        const Point p = at(pi++);
        acc.line(pen, p);
        pen = p;
        open = true;
        break;
      }
      case Verb::quad: {
        const Point c = at(pi), p = at(pi + 1);
        pi += 2;
        acc.quad(pen, c, p);
        pen = p;
        open = true;
        break;
      }
      case Verb::cubic: {
        const Point c1 = at(pi), c2 = at(pi + 1), p = at(pi + 2);
        pi += 3;
        acc.cubic(pen, c1, c2, p);
        pen = p;
        open = true;
        break;
      }
      case Verb::close:
        close();
        break;
    }
  }
  close();
}

}  // namespace

std::optional<Cov> Cov::rasterize(std::span<const Path> paths, const CoverageTable* table, std::int32_t margin) {
  // A negative margin would shrink the area below the boxes drawn into it.
  if (paths.empty() || margin < 0) return std::nullopt;
  struct Box {
    std::int64_t l, t, r, b;
  };
  std::vector<Box> boxes;
  Box all{0, 0, 0, 0};
  for (const Path& p : paths) {
    // Bounds skip a NaN that is not the first point, so every point is
    // checked: a non-finite one would reach the float-to-integer steps.
    const bool finite = std::all_of(p.points.begin(), p.points.end(), [](const Point& q) {
      return std::isfinite(q.x) && std::isfinite(q.y) && std::fabs(q.x) <= kMaxCoordinate &&
             std::fabs(q.y) <= kMaxCoordinate;
    });
    if (!finite) return std::nullopt;
    const Rect r = p.bounds();
    // One spare pixel on each side keeps edges, and the change written just right of them, inside
    // the box: bounds of 2.3 to 5.6 become 1 to 7, end exclusive.
    const Box b{static_cast<std::int64_t>(std::floor(r.left)) - 1, static_cast<std::int64_t>(std::floor(r.top)) - 1,
                static_cast<std::int64_t>(std::ceil(r.right)) + 1, static_cast<std::int64_t>(std::ceil(r.bottom)) + 1};
    if (boxes.empty()) {
      all = b;
    } else {
      all = {std::min(all.l, b.l), std::min(all.t, b.t), std::max(all.r, b.r), std::max(all.b, b.b)};
    }
    boxes.push_back(b);
  }
  const std::int64_t ox = all.l - margin, oy = all.t - margin;
  const std::int64_t w = all.r - all.l + 2 * std::int64_t{margin}, h = all.b - all.t + 2 * std::int64_t{margin};
  std::int64_t area = 0;
  // Checked before anything is allocated, since a large margin or distant paths can make the area
  // huge or overflow the product.
  if (w <= 0 || h <= 0 || __builtin_mul_overflow(w, h, &area) || static_cast<std::uint64_t>(area) > kMaxArea) {
    return std::nullopt;
  }
  if (ox < INT32_MIN || oy < INT32_MIN || ox > INT32_MAX || oy > INT32_MAX) return std::nullopt;
  Cov cov;
  cov.x0 = static_cast<std::int32_t>(ox);
  cov.y0 = static_cast<std::int32_t>(oy);
  cov.width = static_cast<std::uint32_t>(w);
  cov.height = static_cast<std::uint32_t>(h);
  cov.values.assign(static_cast<std::size_t>(area), 0.0f);
  for (std::size_t k = 0; k < paths.size(); ++k) {
    const Box& b = boxes[k];
    const auto bw = static_cast<std::uint32_t>(b.r - b.l), bh = static_cast<std::uint32_t>(b.b - b.t);
    // A separate accumulator per path keeps overlapping glyphs from adding to or cancelling each
    // other's winding.
    Accumulator acc(bw, bh);
    feed(acc, paths[k], static_cast<float>(b.l), static_cast<float>(b.t));
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < bh; ++y) {
      float* row = &cov.values[static_cast<std::size_t>((b.t - oy + y) * w + (b.l - ox))];
      for (std::uint32_t x = 0; x < bw; ++x, ++i) {
        float c = acc.next(i);
        // next() stays within 0 to 1, so the index stays within 0 to 255; a coverage of 0.5 reads
        // entry 128.
        if (table != nullptr) c = static_cast<float>((*table)[static_cast<std::size_t>(std::lround(c * 255.0f))]) / 255.0f;
        // Merges as a union that cannot exceed 1: 0.5 over 0.5 gives 0.75.
        if (c > 0) row[x] = c + row[x] * (1 - c);
      }
    }
  }
  return cov;
}

}  // namespace strandel::text
