#include "strandel/text/raster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace strandel::text {
namespace {

Path square(float x, float y, float side) {
  PathBuilder b;
  b.move_to(x, y);
  b.line_to(x + side, y);
  b.line_to(x + side, y + side);
  b.line_to(x, y + side);
  b.close();
  return *std::move(b).finish();
}

float sum(const Cov& c) { return std::accumulate(c.values.begin(), c.values.end(), 0.0f); }

// Coverage at frame pixel (x, y), 0 outside the area.
float cov_at(const Cov& c, int x, int y) {
  const int lx = x - c.x0, ly = y - c.y0;
  if (lx < 0 || ly < 0 || lx >= static_cast<int>(c.width) || ly >= static_cast<int>(c.height)) return 0;
  return c.at(static_cast<std::uint32_t>(lx), static_cast<std::uint32_t>(ly));
}

TEST(TextRaster, SquareCoverageAreaAndValues) {
  const Path paths[] = {square(5, 5, 10)};
  auto cov = Cov::rasterize(paths, nullptr, 3);
  ASSERT_TRUE(cov);
  EXPECT_EQ(cov->x0, 1);
  EXPECT_EQ(cov->y0, 1);
  EXPECT_EQ(cov->width, 18u);
  EXPECT_EQ(cov->height, 18u);
  EXPECT_NEAR(sum(*cov), 100.0f, 1e-3f);
  EXPECT_NEAR(cov_at(*cov, 5, 5), 1.0f, 1e-5f);
  EXPECT_NEAR(cov_at(*cov, 14, 14), 1.0f, 1e-5f);
  EXPECT_EQ(cov_at(*cov, 4, 10), 0.0f);
  EXPECT_EQ(cov_at(*cov, 15, 10), 0.0f);
  // Half-pixel edges give half coverage.
  const Path half[] = {square(0.5f, 0, 4)};
  auto h = Cov::rasterize(half, nullptr, 0);
  ASSERT_TRUE(h);
  EXPECT_NEAR(cov_at(*h, 0, 2), 0.5f, 1e-5f);
  EXPECT_NEAR(cov_at(*h, 4, 2), 0.5f, 1e-5f);
  EXPECT_NEAR(cov_at(*h, 2, 2), 1.0f, 1e-5f);
}

TEST(TextRaster, CurvesAreCoveredUnchanged) {
  // A circle of radius 20 from four cubics covers about π·r² pixels.
  auto circle = round_rect_path(0, 0, 40, 40, 20);
  ASSERT_TRUE(circle);
  const Path paths[] = {*circle};
  auto cov = Cov::rasterize(paths, nullptr, 0);
  ASSERT_TRUE(cov);
  EXPECT_NEAR(sum(*cov), 3.14159f * 400, 4.0f);
  // Quadratic pieces too: a parabola closed by its chord covers 2/3 of its box.
  PathBuilder b;
  b.move_to(0, 0);
  b.quad_to(10, 20, 20, 0);
  b.close();
  const Path q[] = {*std::move(b).finish()};
  auto qc = Cov::rasterize(q, nullptr, 0);
  ASSERT_TRUE(qc);
  EXPECT_NEAR(sum(*qc), 20.0f * 10 * 2 / 3, 1.0f);
}

TEST(TextRaster, OverlapsUniteAndTheTableApplies) {
  const Path two[] = {square(0, 0, 4), square(2.5f, 0, 4)};
  auto cov = Cov::rasterize(two, nullptr, 0);
  ASSERT_TRUE(cov);
  EXPECT_NEAR(cov_at(*cov, 3, 1), 1.0f, 1e-5f);          // 1 + v(1-1)
  EXPECT_NEAR(cov_at(*cov, 2, 1), 1.0f, 1e-5f);          // inside the first, half of the second
  EXPECT_NEAR(cov_at(*cov, 6, 1), 0.5f, 1e-5f);          // the second's right edge
  CoverageTable zero{};
  auto none = Cov::rasterize(two, &zero, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(sum(*none), 0.0f);
}

TEST(TextRaster, RefusesEmptyAndHugeAreas) {
  EXPECT_FALSE(Cov::rasterize({}, nullptr, 0));
  const Path huge[] = {square(0, 0, 9998)};  // box 10,000 × 10,000
  EXPECT_FALSE(Cov::rasterize(huge, nullptr, 0));
  const Path fits[] = {square(0, 0, 7998)};  // box 8,000 × 8,000 = the limit
  EXPECT_TRUE(Cov::rasterize(fits, nullptr, 0));
}

TEST(TextRaster, BlurBoxesAndSpread) {
  EXPECT_EQ(blur_box_size(1), 2);
  EXPECT_EQ(blur_box_size(4), 8);
  const Path dot[] = {square(10, 10, 1)};
  auto cov = Cov::rasterize(dot, nullptr, 10);
  ASSERT_TRUE(cov);
  const auto before = cov->values;
  Cov::blur(*cov, 0.04f);
  EXPECT_EQ(cov->values, before);
  for (float sigma : {1.0f, 1.5f, 4.0f}) {
    auto c = *Cov::rasterize(dot, nullptr, 10);
    Cov::blur(c, sigma);
    EXPECT_NEAR(sum(c), 1.0f, 1e-4f) << sigma;  // the margin keeps every value inside
    // Symmetric about the dot, highest at it.
    EXPECT_NEAR(cov_at(c, 8, 10), cov_at(c, 12, 10), 1e-6f) << sigma;
    EXPECT_NEAR(cov_at(c, 10, 7), cov_at(c, 10, 13), 1e-6f) << sigma;
    EXPECT_GT(cov_at(c, 10, 10), cov_at(c, 11, 10));
  }
  // σ = 1: boxes 2, 2, 3 spread a point over 2 + 2 + 3 - 2 = 5 pixels a side.
  auto c = *Cov::rasterize(dot, nullptr, 10);
  Cov::blur(c, 1);
  EXPECT_GT(cov_at(c, 8, 10), 0.0f);
  EXPECT_EQ(cov_at(c, 7, 10), 0.0f);
}

TEST(TextRaster, PaintBlendsPremultipliedAndTracksBounds) {
  Canvas canvas(4, 4);
  Cov cov;
  cov.x0 = -1;
  cov.y0 = 1;
  cov.width = 3;
  cov.height = 2;
  cov.values.assign(6, 0.5f);
  const Color white{1, 1, 1, 1};
  Canvas::paint(canvas, cov, white, 1);
  const std::uint8_t* px = &canvas.pixels[(1 * 4 + 0) * 4];
  EXPECT_EQ(px[0], 128);
  EXPECT_EQ(px[3], 128);
  Canvas::paint(canvas, cov, white, 1);
  EXPECT_EQ(px[0], 192);
  EXPECT_EQ(px[3], 192);
  EXPECT_TRUE(canvas.painted);
  EXPECT_EQ(canvas.x0, 0u);
  EXPECT_EQ(canvas.y0, 1u);
  EXPECT_EQ(canvas.x1, 2u);
  EXPECT_EQ(canvas.y1, 3u);
  // Off the canvas, or with zero alpha, nothing changes.
  Canvas other(4, 4);
  cov.x0 = 10;
  Canvas::paint(other, cov, white, 1);
  cov.x0 = 0;
  Canvas::paint(other, cov, {1, 0, 0, 0}, 1);
  EXPECT_FALSE(other.painted);
  Canvas::fill_rect(other, {1, 0, 0, 0.5f});
  EXPECT_EQ(other.pixels[0], 128);
  EXPECT_EQ(other.pixels[1], 0);
  EXPECT_EQ(other.pixels[3], 128);
  EXPECT_EQ(other.x1, 4u);
  EXPECT_EQ(other.y1, 4u);
}

TEST(TextRaster, GammaTable) {
  const auto white = mask_gamma_lut({1, 1, 1, 1}, 0.2f, 1.2f);
  EXPECT_EQ(white[0], 0);
  EXPECT_EQ(white[128], 144);
  EXPECT_EQ(white[255], 255);
  const auto black = mask_gamma_lut({0, 0, 0, 1}, 0.2f, 1.2f);
  EXPECT_EQ(black[0], 0);
  EXPECT_EQ(black[128], 124);
  EXPECT_EQ(black[255], 255);
  // Mid grey (top bits 011 widen to 109) with gamma 1 and no contrast is the identity.
  const auto grey = mask_gamma_lut({0.5f, 0.5f, 0.5f, 1}, 0, 1);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(grey[static_cast<std::size_t>(i)], i);
}

TEST(TextRaster, RoundRectangles) {
  EXPECT_FALSE(round_rect_path(0, 0, 0, 10, 2));
  EXPECT_FALSE(round_rect_path(0, 0, 10, -1, 2));
  // Radius above half the height: fully round ends, area of a stadium.
  const Path stadium[] = {*round_rect_path(0, 0, 40, 10, 30)};
  auto cov = Cov::rasterize(stadium, nullptr, 0);
  ASSERT_TRUE(cov);
  EXPECT_NEAR(sum(*cov), 30 * 10 + 3.14159f * 25, 1.0f);
  // A negative radius gives square corners.
  const Path sharp[] = {*round_rect_path(0, 0, 10, 10, -3)};
  auto sc = Cov::rasterize(sharp, nullptr, 0);
  ASSERT_TRUE(sc);
  EXPECT_NEAR(cov_at(*sc, 0, 0), 1.0f, 1e-5f);
  EXPECT_NEAR(sum(*sc), 100.0f, 1e-3f);
}

TEST(TextRaster, EmboldenPushesContoursOutward) {
  for (bool clockwise : {false, true}) {
    PathBuilder b;
    b.move_to(0, 0);
    if (clockwise) {
      b.line_to(0, 10), b.line_to(10, 10), b.line_to(10, 0), b.line_to(0, 0);
    } else {
      b.line_to(10, 0), b.line_to(10, 10), b.line_to(0, 10), b.line_to(0, 0);
    }
    b.close();
    auto bold = embolden(*std::move(b).finish(), 2);
    ASSERT_TRUE(bold);
    const Rect r = bold->bounds();
    EXPECT_FLOAT_EQ(r.left, -1);
    EXPECT_FLOAT_EQ(r.top, -1);
    EXPECT_FLOAT_EQ(r.right, 11);
    EXPECT_FLOAT_EQ(r.bottom, 11);
    // The repeated closing point follows the moved first point.
    EXPECT_EQ(bold->points.back(), bold->points.front());
  }
  PathBuilder two;
  two.move_to(0, 0);
  two.line_to(5, 5);
  const Path line = *std::move(two).finish();
  auto same = embolden(line, 2);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->points, line.points);
}

TEST(TextRaster, StrokeAndDash) {
  PathBuilder b;
  b.move_to(2, 10);
  b.line_to(22, 10);
  const Path line = *std::move(b).finish();
  auto stroked = stroke(line, {4, 2, LineCap::butt, LineJoin::round});
  ASSERT_TRUE(stroked);
  const Path one[] = {*stroked};
  auto cov = Cov::rasterize(one, nullptr, 0);
  ASSERT_TRUE(cov);
  // Butt caps: 20 × 4, plus nothing at the ends.
  EXPECT_NEAR(sum(*cov), 80.0f, 0.5f);
  EXPECT_FALSE(stroke(line, {0, 2, LineCap::butt, LineJoin::round}));
  // A closed square with miter joins covers the full outer square minus the inner one.
  auto ring = stroke(square(10, 10, 20), {4, 4, LineCap::butt, LineJoin::miter});
  ASSERT_TRUE(ring);
  const Path rp[] = {*ring};
  auto rc = Cov::rasterize(rp, nullptr, 0);
  ASSERT_TRUE(rc);
  EXPECT_NEAR(sum(*rc), 24.0f * 24 - 16 * 16, 1.0f);
  EXPECT_NEAR(cov_at(*rc, 8, 8), 1.0f, 1e-4f);  // the mitred corner
  // Dashes 5 on, 5 off along 20 pixels: two dashes of 5.
  const float pattern[] = {5, 5};
  auto dashed = dash(line, pattern, 0);
  ASSERT_TRUE(dashed);
  auto ds = stroke(*dashed, {2, 2, LineCap::butt, LineJoin::miter});
  const Path dp[] = {*ds};
  auto dc = Cov::rasterize(dp, nullptr, 0);
  ASSERT_TRUE(dc);
  EXPECT_NEAR(sum(*dc), 2 * 5 * 2, 0.5f);
  const float odd[] = {5};
  EXPECT_FALSE(dash(line, odd, 0));
  const float zero[] = {0, 0};
  EXPECT_FALSE(dash(line, zero, 0));
}

}  // namespace
}  // namespace strandel::text
