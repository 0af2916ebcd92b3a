#include "strandel/text/raster.h"

#include <gtest/gtest.h>

#include <cmath>

#include "text_raster_shapes.h"

namespace strandel::text {
namespace {

using testing::cov_at;
using testing::square;
using testing::sum;

TEST(TextPath, StrokeAndDash) {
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
