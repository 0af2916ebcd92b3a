#include "strandel/text/raster.h"

#include <gtest/gtest.h>

#include <cmath>

#include "text_raster_shapes.h"

namespace strandel::text {
namespace {

using testing::cov_at;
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
  const Path fits[] = {square(0, 0, 7998)};  // box 8,000 × 8,000 = the limit
  EXPECT_TRUE(Cov::rasterize(fits, nullptr, 0));
}

}  // namespace
}  // namespace strandel::text
