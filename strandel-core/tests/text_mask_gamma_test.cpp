#include "strandel/text/raster.h"

#include <gtest/gtest.h>

#include <cmath>

#include "text_raster_shapes.h"

namespace strandel::text {
namespace {

using testing::cov_at;
using testing::square;
using testing::sum;

TEST(TextMaskGamma, GammaTable) {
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

}  // namespace
}  // namespace strandel::text
