#include "strandel/text/raster.h"

#include <gtest/gtest.h>

#include <cmath>

#include "text_raster_shapes.h"

namespace strandel::text {
namespace {

using testing::cov_at;
using testing::square;
using testing::sum;

TEST(TextRoundRect, RoundRectangles) {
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

}  // namespace
}  // namespace strandel::text
