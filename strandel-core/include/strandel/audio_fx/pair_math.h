#pragma once

// Two doubles side by side (left and right, or two neighbouring values) and
// the exponential, logarithm and tanh the stations need per sample, on both
// lanes at once. Written with the compiler's vector extensions, so x86-64
// gets SSE2 and arm64 NEON without anything machine-specific here.
//
// The results are within a few units in the last place of the C library's:
// the stations store single precision, which hides the difference.

#include <cstdint>

namespace strandel::audio_fx::pair_math {

typedef double Pair __attribute__((vector_size(16)));
typedef float PairF __attribute__((vector_size(8)));
typedef std::int64_t PairI __attribute__((vector_size(16)));

inline Pair splat(double v) { return Pair{v, v}; }

// Both lanes rounded to single precision and widened again.
inline Pair to_single(Pair v) {
  return __builtin_convertvector(__builtin_convertvector(v, PairF), Pair);
}

inline Pair abs(Pair v) {
  return reinterpret_cast<Pair>(reinterpret_cast<PairI>(v) & PairI{INT64_MAX, INT64_MAX});
}

namespace detail {

inline constexpr double kLn2Hi = 6.93147180369123816490e-01;  // low bits zero: n * hi is exact
inline constexpr double kLn2Lo = 1.90821492927058770002e-10;
inline constexpr double kShifter = 0x1.8p52;  // adding it rounds to an integer held in the low bits

// x = n ln2 + r with |r| <= ln2 / 2 (a little more at rounding edges);
// returns expm1(r) and sets `scale` to 2^n. Needs |x| < 708.
inline Pair reduce_expm1(Pair x, Pair& scale) {
  const Pair t = x * splat(1.4426950408889634074) + splat(kShifter);
  const Pair n = t - splat(kShifter);
  const Pair r = (x - n * splat(kLn2Hi)) - n * splat(kLn2Lo);
  // Taylor series to r^13: below half a unit in the last place on |r| <= 0.35.
  Pair p = splat(1.0 / 6227020800.0);
  p = p * r + splat(1.0 / 479001600.0);
  p = p * r + splat(1.0 / 39916800.0);
  p = p * r + splat(1.0 / 3628800.0);
  p = p * r + splat(1.0 / 362880.0);
  p = p * r + splat(1.0 / 40320.0);
  p = p * r + splat(1.0 / 5040.0);
  p = p * r + splat(1.0 / 720.0);
  p = p * r + splat(1.0 / 120.0);
  p = p * r + splat(1.0 / 24.0);
  p = p * r + splat(1.0 / 6.0);
  p = p * r + splat(0.5);
  const PairI n_bits = reinterpret_cast<PairI>(t) - reinterpret_cast<PairI>(splat(kShifter));
  scale = reinterpret_cast<Pair>((n_bits + 1023) << 52);
  return r + (r * r) * p;
}

}  // namespace detail

// exp(x) for |x| < 708.
inline Pair exp_in_range(Pair x) {
  Pair scale;
  const Pair m = detail::reduce_expm1(x, scale);
  return scale * m + scale;
}

// expm1(x) for |x| < 708; keeps its relative precision near 0.
inline Pair expm1_in_range(Pair x) {
  Pair scale;
  const Pair m = detail::reduce_expm1(x, scale);
  return scale * m + (scale - 1);
}

// tanh through expm1, exactly the branches of the scalar form: |u| >= 20
// (and NaN) gives +-1 signed as u, where u < 0 decides the sign.
inline Pair tanh(Pair u) {
  const Pair a = abs(u);
  const PairI small = a < splat(20);
  const Pair e = expm1_in_range(small ? a + a : splat(0));
  const Pair t = small ? e / (e + 2) : splat(1);
  return u < splat(0) ? -t : t;
}

// Natural logarithm for positive, normal, finite x.
inline Pair log_normal(Pair x) {
  const PairI bits = reinterpret_cast<PairI>(x);
  const PairI biased = bits >> 52;  // x > 0: no sign bit
  Pair m = reinterpret_cast<Pair>((bits & PairI{0x000fffffffffffff, 0x000fffffffffffff}) |
                                  PairI{0x3ff0000000000000, 0x3ff0000000000000});
  // The biased exponent as a double, through the bits of 2^52 + e.
  Pair k = reinterpret_cast<Pair>(biased | PairI{0x4330000000000000, 0x4330000000000000}) -
           splat(0x1p52 + 1023);
  const PairI high = m > splat(1.4142135623730951);
  m = high ? m * 0.5 : m;
  k = high ? k + 1 : k;
  const Pair f = m - 1;  // exact: m lies in [0.707, 1.415]
  const Pair s = f / (f + 2);
  const Pair z = s * s;
  const Pair w = z * z;
  const Pair t1 = w * (splat(3.999999999940941908e-01) +
                       w * (splat(2.222219843214978396e-01) + w * splat(1.531383769920937332e-01)));
  const Pair t2 =
      z * (splat(6.666666666666735130e-01) +
           w * (splat(2.857142874366239149e-01) +
                w * (splat(1.818357216161805012e-01) + w * splat(1.479819860511658591e-01))));
  const Pair r = t2 + t1;
  const Pair hfsq = splat(0.5) * f * f;
  return k * splat(detail::kLn2Hi) -
         ((hfsq - (s * (hfsq + r) + k * splat(detail::kLn2Lo))) - f);
}

}  // namespace strandel::audio_fx::pair_math
