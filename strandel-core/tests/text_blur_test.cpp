#include "strandel/text/raster.h"

#include <gtest/gtest.h>

#include <cmath>

#include "text_raster_shapes.h"

namespace strandel::text {
namespace {

using testing::cov_at;
using testing::square;
using testing::sum;

TEST(TextBlur, BlurBoxesAndSpread) {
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
  EXPECT_EQ(blur_box_size(1e30f), 1 << 24);
  auto wide = *Cov::rasterize(dot, nullptr, 10);
  Cov::blur(wide, 1e30f);
  EXPECT_LT(sum(wide), 1e-3f);  // spread far beyond the area
  // σ = 1: boxes 2, 2, 3 spread a point over 2 + 2 + 3 - 2 = 5 pixels a side.
  auto c = *Cov::rasterize(dot, nullptr, 10);
  Cov::blur(c, 1);
  EXPECT_GT(cov_at(c, 8, 10), 0.0f);
  EXPECT_EQ(cov_at(c, 7, 10), 0.0f);
}

}  // namespace
}  // namespace strandel::text
