/*
 * Converts arrays of doubles in place between linear levels and decibels, one vector at a time.
 * The public functions take the AVX2 build when it is compiled in and the processor has it,
 * otherwise the Pair build of the same template. A group holding a value outside the vector
 * routine's range goes to the scalar functions as a whole.
 */
#include "level.h"

#include <cstring>
#include <limits>

#include "strandel/audio_fx/pair_math.h"

namespace strandel::audio_fx {

namespace {

template <class V>
[[gnu::always_inline]] inline void levels_run(double* v, std::size_t n) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(double);
  constexpr double kMax = std::numeric_limits<double>::max();
  // There is no tail loop: n has to be a multiple of the lane count, or the last load runs past
  // the array.
  for (std::size_t i = 0; i < n; i += kLanes) {
    bool normal = true;
    // NaN fails both comparisons and infinity the second, so they take the scalar path, as does
    // near silence, which level_db maps to -180.
    for (std::size_t j = 0; j < kLanes; ++j) normal &= v[i + j] > 1e-9 && v[i + j] <= kMax;
    if (normal) {
      V x;
      std::memcpy(&x, v + i, sizeof x);
      pair_math::log_in_place(x);
      x = kDbPerNeper * x;
      std::memcpy(v + i, &x, sizeof x);
    } else {
      for (std::size_t j = 0; j < kLanes; ++j) v[i + j] = level_db(v[i + j]);
    }
  }
}

template <class V>
[[gnu::always_inline]] inline void gains_run(double* v, std::size_t n) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(double);
  for (std::size_t i = 0; i < n; i += kLanes) {
    V x;
    std::memcpy(&x, v + i, sizeof x);
    x = x / kDbPerNeper;
    bool in_range = true;
    // exp stays a normal, finite double within this range; NaN fails the test too. As an example
    // inside it, -20 dB becomes -2.303 and then a gain of 0.1.
    for (std::size_t j = 0; j < kLanes; ++j) in_range &= std::abs(x[j]) < 708;
    if (in_range) {
      pair_math::exp_in_place(x);
      std::memcpy(v + i, &x, sizeof x);
    } else {
      for (std::size_t j = 0; j < kLanes; ++j) v[i + j] = std::exp(x[j]);
    }
  }
}

#ifdef STRANDEL_PAIR_MATH_AVX2
// The forced inlining compiles the template under this function's AVX2 target, so call it only
// after has_avx2.
__attribute__((target("avx2"))) void levels_avx2(double* v, std::size_t n) {
  levels_run<pair_math::Quad>(v, n);
}
__attribute__((target("avx2"))) void gains_avx2(double* v, std::size_t n) {
  gains_run<pair_math::Quad>(v, n);
}
#endif

}  // namespace

void levels_db(double* v, std::size_t n) {
#ifdef STRANDEL_PAIR_MATH_AVX2
  if (pair_math::has_avx2()) return levels_avx2(v, n);
#endif
  levels_run<pair_math::Pair>(v, n);
}

void db_gains(double* v, std::size_t n) {
#ifdef STRANDEL_PAIR_MATH_AVX2
  if (pair_math::has_avx2()) return gains_avx2(v, n);
#endif
  gains_run<pair_math::Pair>(v, n);
}

}  // namespace strandel::audio_fx
