/*
 * Turns vector outlines into antialiased coverage, softens that coverage and blends it into a
 * premultiplied 8-bit RGBA canvas. Cov::rasterize gives each path its own Accumulator, feed
 * flattens the path's verbs into signed edge contributions, and a running sum over the cells
 * yields the coverage that is merged into one shared buffer. Cov::blur changes that buffer in
 * place, so it has to run before Canvas::paint, which clips, blends and grows the canvas's painted
 * box. The other functions prepare inputs: a coverage table for a given colour, a rounded
 * rectangle and a thickened outline.
 */
#include "strandel/text/raster.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace strandel::text {
namespace {

// Signed-area accumulation of one path inside its own pixel box.
class Accumulator {
 public:
  // The four spare cells take contributions that spill to the right of the very last pixel.
  Accumulator(std::uint32_t w, std::uint32_t h) : w_(w), h_(h), a_(std::size_t{w} * h + 4, 0.0f) {}

  // Stores, for each row the edge crosses, how much coverage changes from one pixel to the next,
  // not the coverage itself. The contributions of one row add up to d, the signed height of the
  // edge within that row, so everything to the right of the edge is filled once next() sums the
  // cells. Edges going down count as positive and edges going up as negative.
  void line(Point p0, Point p1) {
    // A horizontal edge encloses nothing by itself, and skipping it avoids dividing by a height
    // near zero.
    if (std::fabs(p0.y - p1.y) <= 1e-7f) return;
    float dir = 1;
    if (p0.y > p1.y) {
      std::swap(p0, p1);
      dir = -1;
    }
    const float dxdy = (p1.x - p0.x) / (p1.y - p0.y);
    float x = p0.x;
    // The part above the box is cut off, so x is moved along the edge to where it meets y = 0.
    if (p0.y < 0) x -= p0.y * dxdy;
    const auto y_begin = static_cast<std::int64_t>(std::max(p0.y, 0.0f));
    const auto y_end = std::min<std::int64_t>(h_, static_cast<std::int64_t>(std::ceil(p1.y)));
    for (std::int64_t y = y_begin; y < y_end; ++y) {
      const std::int64_t row = y * w_;
      // The share of this row the edge spans, below 1 in the rows where it starts or ends.
      const float dy = std::min(static_cast<float>(y + 1), p1.y) - std::max(static_cast<float>(y), p0.y);
      const float xnext = x + dxdy * dy;
      const float d = dy * dir;
      const float xa = std::min(x, xnext), xb = std::max(x, xnext);
      const float xa_floor = std::floor(xa);
      const auto xai = static_cast<std::int64_t>(xa_floor);
      const float xb_ceil = std::ceil(xb);
      const auto xbi = static_cast<std::int64_t>(xb_ceil);
      // The edge stays within one pixel column here, so its mean x decides the split. A vertical
      // edge at x = 3.25 through a full row adds 0.75 to cell 3 and 0.25 to cell 4, which sums to
      // coverage 0.75 and then 1.
      if (xbi <= xai + 1) {
        const float xm = 0.5f * (x + xnext) - xa_floor;
        add(row + xai, d - d * xm);
        add(row + xai + 1, d * xm);
      } else {
        // The edge crosses several columns, and each gets the change in area it causes. From x = 0
        // to 2 over a full row, s = 0.5 and a0 = am = 0.25, so the cells receive 0.25, 0.5 and
        // 0.25 and the sums run 0.25, 0.75, 1.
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

  // The distance of a quadratic from its chord is at most a quarter of the length of p0 - 2 p1 +
  // p2, which is the bound handed to pieces(). With a length of 4 the bound is 1, and sqrt(1 /
  // 0.03) rounds up to 6 lines.
  void quad(Point p0, Point p1, Point p2) {
    const float dev = std::hypot(p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y);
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

  // The larger of the two second differences bounds the bend of the whole cubic, and 0.75 of it
  // bounds the chord error.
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
    // Written as a negation so that NaN also ends up as one piece.
    if (!(k > 0)) return 1;
    // The cap of 512 limits the work for huge curves, which may then exceed the tolerance.
    return static_cast<int>(std::clamp(std::ceil(std::sqrt(k / kTolerance)), 1.0f, 512.0f));
  }

  // Coverage of pixel i, in row-major order, when called for i = 0, 1, ...
  float next(std::size_t i) {
    // The sum carries over from cell to cell and from row to row, so skipping or repeating an
    // index corrupts everything after it. It returns to zero at the end of a row only because feed
    // closes every contour.
    sum_ += a_[i];
    // The absolute value makes the winding direction irrelevant, and the cap keeps contours that
    // overlap in the same direction at full coverage.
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

// Walks the verbs with one index into the shared point list: move and line consume one point, quad
// two, cubic three and close none. The offset shifts points into the accumulator's own box.
void feed(Accumulator& acc, const Path& path, float ox, float oy) {
  std::size_t pi = 0;
  Point pen{}, start{};
  bool open = false;
  auto at = [&](std::size_t i) { return Point{path.points[i].x - ox, path.points[i].y - oy}; };
  auto close = [&] {
    // An open contour is joined back to its start, since a missing edge would leave the running
    // sum nonzero and smear coverage across the following pixels.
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

// One box pass over `n` values spaced by `stride`: out[j] = sum(in[j - lo .. j + hi]) / width.
void box_pass(float* data, std::size_t n, std::size_t stride, int lo, int hi, std::vector<float>& scratch) {
  // The input is copied first because results overwrite data while the window still needs older
  // values.
  scratch.resize(n);
  for (std::size_t j = 0; j < n; ++j) scratch[j] = data[j * stride];
  const float inv = 1.0f / static_cast<float>(lo + hi + 1);
  const auto sn = static_cast<std::int64_t>(n);
  // Kept in double so that rounding errors from the repeated adding and subtracting stay small
  // along a line.
  double sum = 0;
  for (std::int64_t k = 0; k <= hi && k < sn; ++k) sum += scratch[static_cast<std::size_t>(k)];
  for (std::int64_t j = 0; j < sn; ++j) {
    data[static_cast<std::size_t>(j) * stride] = static_cast<float>(sum) * inv;
    // Sliding the window costs one addition and one subtraction whatever its width. Values beyond
    // either end count as zero while the divisor stays the same, so the result fades towards the
    // ends.
    const std::int64_t add = j + hi + 1, drop = j - lo;
    if (add < sn) sum += scratch[static_cast<std::size_t>(add)];
    if (drop >= 0) sum -= scratch[static_cast<std::size_t>(drop)];
  }
}

// Clamping comes before the cast because converting an out-of-range double to a byte is undefined.
std::uint8_t round_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

}  // namespace

// Returns nothing for an empty list, for bounds that are not finite or too large, and for a buffer
// over kMaxArea. The margin adds empty pixels on every side, which a later blur needs as room to
// spread. A null table leaves coverage unchanged.
std::optional<Cov> Cov::rasterize(std::span<const Path> paths, const CoverageTable* table, std::int32_t margin) {
  if (paths.empty()) return std::nullopt;
  struct Box {
    std::int64_t l, t, r, b;
  };
  std::vector<Box> boxes;
  Box all{0, 0, 0, 0};
  for (const Path& p : paths) {
    const Rect r = p.bounds();
    // Checked before the casts below, since converting NaN or an enormous float to an integer is
    // undefined.
    if (!std::isfinite(r.left) || !std::isfinite(r.top) || !std::isfinite(r.right) || !std::isfinite(r.bottom) ||
        std::fabs(r.left) > 1e9f || std::fabs(r.right) > 1e9f || std::fabs(r.top) > 1e9f || std::fabs(r.bottom) > 1e9f) {
      return std::nullopt;
    }
    // The extra pixel on each side keeps an edge's spill to the right inside its own row instead
    // of in the first cell of the next one.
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
  // Both factors are known to be positive before the unsigned product is formed.
  if (w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kMaxArea) return std::nullopt;
  if (ox < INT32_MIN || oy < INT32_MIN || ox > INT32_MAX || oy > INT32_MAX) return std::nullopt;
  Cov cov;
  cov.x0 = static_cast<std::int32_t>(ox);
  cov.y0 = static_cast<std::int32_t>(oy);
  cov.width = static_cast<std::uint32_t>(w);
  cov.height = static_cast<std::uint32_t>(h);
  cov.values.assign(static_cast<std::size_t>(w * h), 0.0f);
  for (std::size_t k = 0; k < paths.size(); ++k) {
    const Box& b = boxes[k];
    const auto bw = static_cast<std::uint32_t>(b.r - b.l), bh = static_cast<std::uint32_t>(b.b - b.t);
    // A separate accumulator per path keeps overlapping paths of opposite direction from
    // cancelling each other out.
    Accumulator acc(bw, bh);
    feed(acc, paths[k], static_cast<float>(b.l), static_cast<float>(b.t));
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < bh; ++y) {
      // Maps the path's own box to its place in the shared buffer, which starts at (ox, oy).
      float* row = &cov.values[static_cast<std::size_t>((b.t - oy + y) * w + (b.l - ox))];
      for (std::uint32_t x = 0; x < bw; ++x, ++i) {
        float c = acc.next(i);
        if (table != nullptr) c = static_cast<float>((*table)[static_cast<std::size_t>(std::lround(c * 255.0f))]) / 255.0f;
        // Merges coverage as a union: 0.5 over 0.5 gives 0.75, and the result cannot exceed 1.
        if (c > 0) row[x] = c + row[x] * (1 - c);
      }
    }
  }
  return cov;
}

// Width of the box whose three passes approximate a Gaussian of this sigma. Sigma 2 gives
// floor(3.76 + 0.5) = 4, and the result is at least 1.
int blur_box_size(float sigma) {
  const double d = std::floor(sigma * 3.0 * std::sqrt(2 * std::numbers::pi) / 4.0 + 0.5);
  return std::max(static_cast<int>(d), 1);
}

// Blurs rows and then columns, which equals a two-dimensional blur at far lower cost. The buffer
// keeps its size, so coverage that spreads past its border is lost.
void Cov::blur(Cov& cov, float sigma) {
  // The negated comparison also turns a NaN sigma into a no-op.
  if (!(sigma >= 0.05f) || cov.values.empty()) return;
  const int d = blur_box_size(sigma);
  struct Window {
    int lo, hi;
  };
  std::array<Window, 3> boxes{};
  if (d % 2 == 1) {
    boxes = {Window{(d - 1) / 2, (d - 1) / 2}, Window{(d - 1) / 2, (d - 1) / 2}, Window{(d - 1) / 2, (d - 1) / 2}};
  } else {
    // An even box cannot be centred on a pixel. The first two lean half a pixel in opposite
    // directions and cancel out, and the third is one wider and centred: d = 4 gives widths 4, 4
    // and 5.
    boxes = {Window{d / 2, d / 2 - 1}, Window{d / 2 - 1, d / 2}, Window{d / 2, d / 2}};
  }
  std::vector<float> scratch;
  for (std::uint32_t y = 0; y < cov.height; ++y) {
    for (const auto& b : boxes) box_pass(&cov.values[std::size_t{y} * cov.width], cov.width, 1, b.lo, b.hi, scratch);
  }
  for (std::uint32_t x = 0; x < cov.width; ++x) {
    for (const auto& b : boxes) box_pass(&cov.values[x], cov.height, cov.width, b.lo, b.hi, scratch);
  }
}

Canvas::Canvas(std::uint32_t w, std::uint32_t h) : pixels(std::size_t{w} * h * 4, 0), width(w), height(h) {}

// Blends the colour over the canvas wherever coverage is positive. The coverage may lie partly or
// wholly outside, and only the overlap is touched.
void Canvas::paint(Canvas& canvas, const Cov& cov, const Color& color, float alpha) {
  const float a = std::clamp(alpha * color.a, 0.0f, 1.0f);
  if (!(a > 0)) return;
  const std::int64_t cx0 = std::max<std::int64_t>(cov.x0, 0), cy0 = std::max<std::int64_t>(cov.y0, 0);
  const std::int64_t cx1 = std::min<std::int64_t>(std::int64_t{cov.x0} + cov.width, canvas.width);
  const std::int64_t cy1 = std::min<std::int64_t>(std::int64_t{cov.y0} + cov.height, canvas.height);
  if (cx0 >= cx1 || cy0 >= cy1) return;
  // The fourth entry of 1 lets alpha go through the same formula as the colour channels, and
  // scaling all four by t is what keeps the pixels premultiplied. White at half strength on an
  // empty pixel stores 128 in every channel.
  const std::array<float, 4> src{color.r, color.g, color.b, 1.0f};
  bool any = false;
  for (std::int64_t y = cy0; y < cy1; ++y) {
    for (std::int64_t x = cx0; x < cx1; ++x) {
      const float c = cov.values[static_cast<std::size_t>((y - cov.y0) * cov.width + (x - cov.x0))];
      if (!(c > 0)) continue;
      const float t = std::min(a * c, 1.0f);
      std::uint8_t* px = &canvas.pixels[static_cast<std::size_t>((y * canvas.width + x) * 4)];
      for (int k = 0; k < 4; ++k) {
        const float v = 255.0f * src[static_cast<std::size_t>(k)] * t + static_cast<float>(px[k]) * (1 - t);
        px[k] = static_cast<std::uint8_t>(std::min(std::round(v), 255.0f));
      }
      any = true;
    }
  }
  if (!any) return;
  // The painted box grows by the whole clipped area, not just by the pixels that changed, so it
  // can be larger than the visible marks. x1 and y1 are exclusive.
  const auto ux0 = static_cast<std::uint32_t>(cx0), uy0 = static_cast<std::uint32_t>(cy0);
  const auto ux1 = static_cast<std::uint32_t>(cx1), uy1 = static_cast<std::uint32_t>(cy1);
  if (!canvas.painted) {
    canvas.x0 = ux0, canvas.y0 = uy0, canvas.x1 = ux1, canvas.y1 = uy1;
    canvas.painted = true;
  } else {
    canvas.x0 = std::min(canvas.x0, ux0), canvas.y0 = std::min(canvas.y0, uy0);
    canvas.x1 = std::max(canvas.x1, ux1), canvas.y1 = std::max(canvas.y1, uy1);
  }
}

// Goes through paint, so a translucent colour blends with existing pixels instead of replacing
// them, and the painted box is updated too.
void Canvas::fill_rect(Canvas& canvas, const Color& color) {
  if (canvas.width == 0 || canvas.height == 0) return;
  Cov full;
  full.width = canvas.width;
  full.height = canvas.height;
  full.values.assign(std::size_t{canvas.width} * canvas.height, 1.0f);
  paint(canvas, full, color, 1.0f);
}

// Builds a table from coverage byte to adjusted coverage byte, so that ordinary blending with the
// result looks like blending done in the given gamma. The background is assumed to be the opposite
// brightness of the text, as the canvas is not consulted.
CoverageTable mask_gamma_lut(const Color& color, float contrast, float gamma) {
  const double g = gamma;
  double lum;
  if (g == 1.0) {
    lum = 0.2126 * color.r + 0.7152 * color.g + 0.0722 * color.b;
  } else {
    lum = std::pow(0.2126 * std::pow(color.r, g) + 0.7152 * std::pow(color.g, g) + 0.0722 * std::pow(color.b, g), 1 / g);
  }
  const int l = static_cast<int>(std::clamp(std::round(lum * 255), 0.0, 255.0));
  // Brightness is reduced to eight levels by keeping its top three bits, which are then repeated
  // to fill a byte: level 4 becomes 146 and level 7 becomes 255.
  const int v = l / 32;
  const int widened = v * 32 + v * 4 + v / 2;
  const double src = widened / 255.0, dst = 1 - src;
  const double lin_src = g == 1.0 ? src : std::pow(src, g);
  const double lin_dst = g == 1.0 ? dst : std::pow(dst, g);
  // Scaling by the assumed background strengthens dark text more than light text.
  const double adjusted = contrast * lin_dst;
  CoverageTable table{};
  for (int i = 0; i < 256; ++i) {
    const double a = i / 255.0;
    // The boost vanishes at a = 0 and a = 1, so empty and full pixels keep their values.
    const double a2 = a + a * (1 - a) * adjusted;
    if (std::fabs(src - dst) < 1.0 / 256) {
      table[static_cast<std::size_t>(i)] = round_byte(255 * a2);
    } else {
      const double lin = lin_src * a2 + lin_dst * (1 - a2);
      const double out = g == 1.0 ? lin : std::pow(lin, 1 / g);
      // Solves the plain blend for coverage: which share of src over dst gives the value out.
      table[static_cast<std::size_t>(i)] = round_byte(255 * (out - dst) / (src - dst));
    }
  }
  return table;
}

// Starts after the top-left corner and runs along the top edge first, with one cubic for each
// corner.
std::optional<Path> round_rect_path(float x, float y, float w, float h, float r) {
  if (!(w > 0) || !(h > 0)) return std::nullopt;
  // A radius too large for the box shrinks to half the shorter side: 10 by 4 with r = 9 gives 2. A
  // negative one becomes 0 and leaves square corners.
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

// Moves each point outward along its corner's bisector by enough to shift both adjacent edges by
// strength / 2, then rebuilds the path with the same verbs. Control points are treated as ordinary
// polygon corners.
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
        // The end is provisional and is corrected when the next contour begins.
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
  // Twice the signed area of all contours together. One shared sign is used so that holes, wound
  // against the outer shape, shrink while the outer shape grows.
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
    // Trailing points equal to the first are left out, because they would act as edges of zero
    // length.
    std::size_t end = c.end;
    while (end > c.begin + 1 && pts[end - 1] == pts[c.begin]) --end;
    const std::size_t n = end - c.begin;
    if (n < 3) continue;
    for (std::size_t i = 0; i < n; ++i) {
      const Point p = pts[c.begin + i];
      Point b = p, a = p;
      // Searches backwards, and the next loop forwards, past coinciding points for a neighbour
      // that gives a usable direction.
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
      // The edges almost double back here, and the bisector shift would become extremely long.
      if (d < 1.0f / 16) continue;
      // With strength 2, h is 1. At a corner where the path turns from (1, 0) to (0, 1), d is 1
      // and the shift is (1, -1), so both edges move out by 1.
      Point shift{(ni.y + no.y) * h / d, -(ni.x + no.x) * h / d};
      if (negative) shift = {-shift.x, -shift.y};
      const float len = std::hypot(shift.x, shift.y);
      // Keeps a point from travelling further than its shorter neighbouring edge, though never
      // limits it below h.
      const float limit = std::max(std::min(lin, lout), h);
      if (len > limit) shift = {shift.x * limit / len, shift.y * limit / len};
      moved[c.begin + i] = {p.x + shift.x, p.y + shift.y};
    }
    // The left-out duplicates follow the first point, so the contour still ends exactly where it
    // starts.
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
