/*
 * Checks that emboldening grows a closed outline whatever its winding and leaves a two-point path
 * alone.
 */
#include "strandel/text/raster.h"

#include <gtest/gtest.h>

#include <cmath>

#include "text_raster_shapes.h"

namespace strandel::text {
namespace {

using testing::cov_at;
using testing::square;
using testing::sum;

TEST(TextEmbolden, EmboldenPushesContoursOutward) {
  // A strength of 2 moves each edge out by 1, so 0..10 becomes -1..11; both windings must grow,
  // not shrink.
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
  // Two points enclose no area and so have no outward side; the points come back unchanged.
  auto same = embolden(line, 2);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->points, line.points);
}

}  // namespace
}  // namespace strandel::text
