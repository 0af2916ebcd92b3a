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

#if defined(__x86_64__) && defined(__GNUC__)
// Four lanes, for code built with __attribute__((target("avx2"))) and run
// only where has_avx2(): the same arithmetic as on pairs, no FMA.
#define STRANDEL_PAIR_MATH_AVX2 1
typedef double Quad __attribute__((vector_size(32)));

inline bool has_avx2() {
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return yes;
}
#endif

// Both lanes rounded to single precision and widened again.
inline Pair to_single(Pair v) {
  return __builtin_convertvector(__builtin_convertvector(v, PairF), Pair);
}

// The functions below are templates over the vector type, so a caller built
// for wider vectors (four lanes) gets the same arithmetic lane by lane. They
// work in place: a wide vector passed by value would change the calling
// convention between callers built for different machines.
#define STRANDEL_PAIR_MATH_INLINE [[gnu::always_inline]] inline

namespace detail {

template <class V>
using Mask = decltype(V{} < V{});

inline constexpr double kLn2Hi = 6.93147180369123816490e-01;  // low bits zero: n * hi is exact
inline constexpr double kLn2Lo = 1.90821492927058770002e-10;
inline constexpr double kShifter = 0x1.8p52;  // adding it rounds to an integer held in the low bits

// x = n ln2 + r with |r| <= ln2 / 2 (a little more at rounding edges): sets
// `m` to expm1(r) and `scale` to 2^n. Needs |x| < 708.
template <class V>
STRANDEL_PAIR_MATH_INLINE void reduce_expm1(const V& x, V& m, V& scale) {
  using I = Mask<V>;
  const V t = x * 1.4426950408889634074 + kShifter;
  const V n = t - kShifter;
  const V r = (x - n * kLn2Hi) - n * kLn2Lo;
  // Taylor series to r^13: below half a unit in the last place on |r| <= 0.35.
  V p = r * (1.0 / 6227020800.0) + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  const I n_bits = reinterpret_cast<I>(t) - reinterpret_cast<I>(V{} + kShifter);
  scale = reinterpret_cast<V>((n_bits + 1023) << 52);
  m = r + (r * r) * p;
}

}  // namespace detail

template <class V>
STRANDEL_PAIR_MATH_INLINE void abs_in_place(V& v) {
  using I = detail::Mask<V>;
  v = reinterpret_cast<V>(reinterpret_cast<I>(v) & (I{} + INT64_MAX));
}

// exp(x) for |x| < 708.
template <class V>
STRANDEL_PAIR_MATH_INLINE void exp_in_place(V& x) {
  V m, scale;
  detail::reduce_expm1(x, m, scale);
  x = scale * m + scale;
}

// expm1(x) for |x| < 708; keeps its relative precision near 0.
template <class V>
STRANDEL_PAIR_MATH_INLINE void expm1_in_place(V& x) {
  V m, scale;
  detail::reduce_expm1(x, m, scale);
  x = scale * m + (scale - 1);
}

// tanh through expm1, exactly the branches of the scalar form: |u| >= 20
// (and NaN) gives +-1 signed as u, where u < 0 decides the sign.
template <class V>
STRANDEL_PAIR_MATH_INLINE void tanh_in_place(V& u) {
  using I = detail::Mask<V>;
  V a = u;
  abs_in_place(a);
  const I small = a < V{} + 20;
  V e = small ? a + a : V{};
  expm1_in_place(e);
  const V t = small ? e / (e + 2) : V{} + 1;
  u = u < V{} ? -t : t;
}

// Natural logarithm for positive, normal, finite x.
template <class V>
STRANDEL_PAIR_MATH_INLINE void log_in_place(V& x) {
  using I = detail::Mask<V>;
  const I bits = reinterpret_cast<I>(x);
  const I biased = bits >> 52;  // x > 0: no sign bit
  V m = reinterpret_cast<V>((bits & (I{} + 0x000fffffffffffff)) | (I{} + 0x3ff0000000000000));
  // The biased exponent as a double, through the bits of 2^52 + e.
  V k = reinterpret_cast<V>(biased | (I{} + 0x4330000000000000)) - (0x1p52 + 1023);
  const I high = m > V{} + 1.4142135623730951;
  m = high ? m * 0.5 : m;
  k = high ? k + 1 : k;
  const V f = m - 1;  // exact: m lies in [0.707, 1.415]
  const V s = f / (f + 2);
  const V z = s * s;
  const V w = z * z;
  const V t1 = w * (3.999999999940941908e-01 +
                    w * (2.222219843214978396e-01 + w * 1.531383769920937332e-01));
  const V t2 = z * (6.666666666666735130e-01 +
                    w * (2.857142874366239149e-01 +
                         w * (1.818357216161805012e-01 + w * 1.479819860511658591e-01)));
  const V r = t2 + t1;
  const V hfsq = 0.5 * f * f;
  x = k * detail::kLn2Hi - ((hfsq - (s * (hfsq + r) + k * detail::kLn2Lo)) - f);
}

#undef STRANDEL_PAIR_MATH_INLINE

}  // namespace strandel::audio_fx::pair_math
