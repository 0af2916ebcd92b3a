/*
 * Compares vectorized exp, expm1, tanh and log, which work on two doubles at once, with the
 * standard library's scalar versions. Inputs are built as flat lists and fed in two at a time, so
 * the lists need an even length. Sweeps bound the worst error, and single values pin down the
 * edges.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "strandel/audio_fx/pair_math.h"

namespace {

namespace pm = strandel::audio_fx::pair_math;

// The in-place forms as functions of a pair.
template <void (*F)(pm::Pair&)>
pm::Pair of(pm::Pair x) {
  F(x);
  return x;
}
constexpr auto exp_of = of<pm::exp_in_place<pm::Pair>>;
constexpr auto expm1_of = of<pm::expm1_in_place<pm::Pair>>;
constexpr auto tanh_of = of<pm::tanh_in_place<pm::Pair>>;
constexpr auto log_of = of<pm::log_in_place<pm::Pair>>;

// Relative error of both lanes of f(x, y) against the library function g.
template <class F, class G>
double worst_error(const std::vector<double>& xs, F f, G g) {
  double worst = 0;
  for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
    const pm::Pair got = f(pm::Pair{xs[i], xs[i + 1]});
    for (int lane = 0; lane < 2; ++lane) {
      const double want = g(xs[i + lane]);
      // An expected value of zero has no relative error, so the result itself counts as the error
      // there.
      const double err = want == 0 ? std::abs(got[lane]) : std::abs(got[lane] / want - 1);
      worst = std::max(worst, err);
    }
  }
  return worst;
}

std::vector<double> sweep(double lo, double hi, int n, bool geometric = false) {
  std::vector<double> v;
  for (int i = 0; i <= n; ++i) {
    const double t = static_cast<double>(i) / n;
    // Geometric spacing puts equally many points in each decade, which tiny inputs need, but it
    // requires lo and hi above zero.
    v.push_back(geometric ? lo * std::pow(hi / lo, t) : lo + (hi - lo) * t);
  }
  if (v.size() % 2) v.push_back(hi);
  return v;
}

TEST(AudioFxPairMath, ExponentialsMatchTheLibrary) {
  // Within 707 of zero the results stay finite and normal. Closer to -745 they would be subnormal
  // and lose relative precision.
  const auto wide = sweep(-707, 707, 100001);
  EXPECT_LT(worst_error(wide, exp_of, [](double x) { return std::exp(x); }), 1e-15);
  // Near 0 expm1 keeps its relative precision; exp(x) - 1 would lose it.
  auto near0 = sweep(1e-300, 1e-1, 20001, true);
  // A geometric sweep cannot cross zero, so the negative side is a mirrored copy.
  for (double x : sweep(1e-300, 1e-1, 20001, true)) near0.push_back(-x);
  near0.push_back(0.0);
  near0.push_back(0.0);
  EXPECT_LT(worst_error(near0, expm1_of, [](double x) { return std::expm1(x); }), 1e-15);
  EXPECT_LT(worst_error(sweep(-40, 40, 100001), expm1_of,
                        [](double x) { return std::expm1(x); }),
            1e-15);
}

TEST(AudioFxPairMath, TanhKeepsTheScalarBranches) {
  auto xs = sweep(-25, 25, 100001);
  for (double x : sweep(1e-300, 1, 2001, true)) xs.push_back(x);
  if (xs.size() % 2) xs.push_back(0.5);
  EXPECT_LT(worst_error(xs, tanh_of, [](double x) { return std::tanh(x); }), 1e-15);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in, out;
  } edges[] = {{20.0, 1.0}, {-20.0, -1.0}, {1e300, 1.0}, {-inf, -1.0}, {inf, 1.0}, {nan, 1.0}};
  for (const auto& e : edges) {
    // The ordinary value in the second lane shows that a saturated or NaN lane does not disturb
    // its neighbour.
    const pm::Pair t = tanh_of(pm::Pair{e.in, 0.25});
    EXPECT_EQ(t[0], e.out) << e.in;
    EXPECT_NEAR(t[1], std::tanh(0.25), 1e-16);
  }
  const pm::Pair zeros = tanh_of(pm::Pair{0.0, -0.0});
  EXPECT_EQ(zeros[0], 0.0);
  // The sign bit has to be read directly, since -0.0 and 0.0 compare equal.
  EXPECT_FALSE(std::signbit(zeros[1]));  // u < 0 decides the sign, as in the scalar form
}

TEST(AudioFxPairMath, LogarithmOfNormalNumbers) {
  auto xs = sweep(std::numeric_limits<double>::min(), std::numeric_limits<double>::max(), 100001, true);
  for (double x : sweep(1 - 1e-3, 1 + 1e-3, 20001)) xs.push_back(x);
  // The first four values lie just either side of the square roots of 1/2 and 2, and the last is
  // the next double above 1.
  for (double x : {0.7071067811865475, 0.7071067811865476, 1.4142135623730950, 1.4142135623730951,
                   1.0, 2.0, 0.5, 1e-9, 1.0000000000000002}) {
    xs.push_back(x);
  }
  if (xs.size() % 2) xs.push_back(3.0);
  // Around 1 the logarithm is near 0, so compare the absolute error there.
  double worst = 0;
  for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
    const pm::Pair got = log_of(pm::Pair{xs[i], xs[i + 1]});
    for (int lane = 0; lane < 2; ++lane) {
      const double want = std::log(xs[i + lane]);
      // The divisor makes this an absolute error while the logarithm is below 1 in size and a
      // relative one beyond. For 1e-9, with a logarithm of -20.7, about 2e-14 is allowed.
      worst = std::max(worst, std::abs(got[lane] - want) / std::max(std::abs(want), 1.0));
    }
  }
  EXPECT_LT(worst, 1e-15);
  EXPECT_EQ(log_of(pm::Pair{1.0, 1.0})[0], 0.0);
}

}  // namespace
