#include "strandel/color/curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace strandel::color {
namespace {

using Points = std::vector<model::CurvePoint>;

CurveTable constant(std::uint8_t v) {
  CurveTable t{};
  t.fill(v);
  return t;
}

bool non_decreasing(const CurveTable& t) { return std::is_sorted(t.begin(), t.end()); }

TEST(ColorCurve, TrivialCurvesGiveTheIdentity) {
  EXPECT_EQ(build_curve_lut(Points{}), identity_curve());
  EXPECT_EQ(build_curve_lut(Points{{0.3, 0.9}}), identity_curve());
  EXPECT_EQ(build_curve_lut(Points{{0, 0}, {1, 1}}), identity_curve());
  EXPECT_EQ(build_curve_lut(Points{{1, 1}, {0, 0}}), identity_curve());
  // The outer segments extrapolate: a straight line through two inner points.
  EXPECT_EQ(build_curve_lut(Points{{0.2, 0.2}, {0.8, 0.8}}), identity_curve());
}

TEST(ColorCurve, MidpointFollowsTheHermiteFormula) {
  const Points pts{{0, 0}, {0.5, 0.8}, {1, 1}};
  CurveTable t = build_curve_lut(pts);
  // Secants 1.6 and 0.4; the middle tangent is their mean and the limiter
  // leaves it alone. Entry 128 lies just inside the second segment.
  const double x = 128.0 / 255.0, h = 0.5, s = (x - 0.5) / h;
  const double m0 = 1.0f, m1 = 0.4f;
  const double v = 0.8 * (2 * s * s * s - 3 * s * s + 1) + h * m0 * (s * s * s - 2 * s * s + s) +
                   1.0 * (3 * s * s - 2 * s * s * s) + h * m1 * (s * s * s - s * s);
  EXPECT_EQ(t[128], static_cast<int>(std::floor(v * 255 + 0.5)));
  EXPECT_NEAR(t[128], 204, 1);
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[255], 255);
  EXPECT_TRUE(non_decreasing(t));
  EXPECT_EQ(build_curve_lut(Points{{1, 1}, {0.5, 0.8}, {0, 0}}), t);
}

TEST(ColorCurve, MonotoneWhereverThePointsAre) {
  const Points cases[] = {
      // Without the limiter the long flat run before the jump dips below 0.5.
      {{0, 0.5}, {0.5, 0.51}, {0.6, 1}, {1, 1}},
      {{0, 0}, {0.1, 0.9}, {0.2, 0.95}, {1, 1}},
      {{0, 0}, {0.45, 0.05}, {0.55, 0.95}, {1, 1}},
      {{0, 0.1}, {0.3, 0.1}, {0.31, 0.2}, {0.7, 0.9}, {0.71, 0.9}, {1, 0.95}},
  };
  for (const auto& pts : cases) {
    CurveTable t = build_curve_lut(pts);
    EXPECT_TRUE(non_decreasing(t)) << pts[1].x << "," << pts[1].y;
  }
  CurveTable falling = build_curve_lut(Points{{0, 1}, {0.4, 0.95}, {0.5, 0.1}, {1, 0}});
  EXPECT_TRUE(std::is_sorted(falling.rbegin(), falling.rend()));
}

TEST(ColorCurve, EqualXGivesStepsWithoutDividingByZero) {
  CurveTable step = build_curve_lut(Points{{0, 0}, {0.5, 0}, {0.5, 1}, {1, 1}});
  for (int k = 0; k < 256; ++k) EXPECT_EQ(step[k], k < 128 ? 0 : 255) << k;
  // Two points on one x: the first after the (stable) sort decides.
  EXPECT_EQ(build_curve_lut(Points{{0.5, 0.3}, {0.5, 0.9}}), constant(77));
  EXPECT_EQ(build_curve_lut(Points{{0.5, 0.9}, {0.5, 0.3}}), constant(230));
  // A width that is not zero but vanishes in single precision is a step too,
  // not a NaN that would blacken the neighbouring segment.
  CurveTable tiny = build_curve_lut(Points{{0, 0}, {1e-50, 0}, {1, 1}});
  EXPECT_TRUE(non_decreasing(tiny));
  EXPECT_EQ(tiny[255], 255);
  EXPECT_GT(tiny[128], 0);
}

TEST(ColorCurve, ValuesOutsideTheRangeAreClampedPerEntry) {
  EXPECT_EQ(build_curve_lut(Points{{0, -1}, {1, -0.5}}), constant(0));
  EXPECT_EQ(build_curve_lut(Points{{0, 1.5}, {1, 3}}), constant(255));
}

}  // namespace
}  // namespace strandel::color
