#include "strandel/text/raster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "text_raster_shapes.h"

namespace strandel::text {
namespace {

using testing::cov_at;
using testing::rect;
using testing::square;
using testing::sum;

TEST(TextCoverage, SquareCoverageAreaAndValues) {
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

TEST(TextCoverage, CurvesAreCoveredUnchanged) {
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

TEST(TextCoverage, OverlapsUniteAndTheTableApplies) {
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

TEST(TextCoverage, RefusesEmptyAndHugeAreas) {
  EXPECT_FALSE(Cov::rasterize({}, nullptr, 0));
  const Path huge[] = {square(0, 0, 9998)};  // box 10,000 × 10,000
  EXPECT_FALSE(Cov::rasterize(huge, nullptr, 0));
  const Path fits[] = {rect(0, 0, 7998, 7998)};  // box 8,000 × 8,000 = the limit
  EXPECT_TRUE(Cov::rasterize(fits, nullptr, 0));
}

TEST(TextCoverage, RefusesNonFiniteAndOversizedInput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A triangle whose later point is replaced.
  auto with_point = [](float x, float y) {
    PathBuilder b;
    b.move_to(0, 0);
    b.line_to(10, 0);
    b.line_to(x, y);
    b.close();
    return *std::move(b).finish();
  };
  PathBuilder dot;  // a zero-width path: its box is only the one-pixel rim
  dot.move_to(3, 3);
  dot.line_to(3, 3);
  const Path zero_width = *std::move(dot).finish();
  struct Case {
    const char* what;
    Path path;
    std::int32_t margin;
  };
  const Case cases[] = {
      {"NaN as a later x", with_point(nan, 5), 0},
      {"NaN as a later y", with_point(5, nan), 0},
      {"+inf", with_point(inf, 5), 0},
      {"-inf", with_point(5, -inf), 0},
      {"1e30", with_point(1e30f, 5), 0},
      {"margin INT32_MAX on a zero-width path", zero_width, INT32_MAX},
      {"margin INT32_MAX", square(0, 0, 10), INT32_MAX},
      {"margin -1", square(0, 0, 10), -1},
      {"8,000 x 8,001 pixels", rect(0, 0, 7998, 7999), 0},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Cov::rasterize(std::span<const Path>(&c.path, 1), nullptr, c.margin)) << c.what;
  }
  // The same shapes with sound values are covered.
  const Path ok[] = {with_point(5, 5)};
  EXPECT_TRUE(Cov::rasterize(ok, nullptr, 0));
  const Path dot_paths[] = {zero_width};
  auto rim = Cov::rasterize(dot_paths, nullptr, 2);
  ASSERT_TRUE(rim);
  EXPECT_EQ(rim->width, 6u);
  EXPECT_EQ(sum(*rim), 0.0f);
}

TEST(TextCoverage, AnUnclosedContourFillsAsClosed) {
  PathBuilder open;
  open.move_to(2, 2);
  open.line_to(12, 2);
  open.line_to(12, 12);
  open.line_to(2, 12);
  // A following move-to closes the first contour too.
  open.move_to(20, 2);
  open.line_to(30, 2);
  open.line_to(30, 12);
  const Path open_paths[] = {*std::move(open).finish()};
  auto cov = Cov::rasterize(open_paths, nullptr, 0);
  ASSERT_TRUE(cov);
  EXPECT_NEAR(sum(*cov), 100.0f + 50.0f, 1e-3f);
  EXPECT_NEAR(cov_at(*cov, 6, 6), 1.0f, 1e-5f);
  EXPECT_NEAR(cov_at(*cov, 29, 4), 1.0f, 1e-5f);
  EXPECT_EQ(cov_at(*cov, 21, 10), 0.0f);  // the far side of the closing diagonal
}

}  // namespace
}  // namespace strandel::text
