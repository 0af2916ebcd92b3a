#pragma once

// Small helpers shared by the level-dependent stations.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>

#include "strandel/audio_fx/pair_math.h"

namespace strandel::audio_fx {

inline constexpr double kDbPerNeper = 20.0 / std::numbers::ln10;

// 20 log10(p), or -180 for (near) silence.
inline double level_db(double p) { return p <= 1e-9 ? -180.0 : kDbPerNeper * std::log(p); }

// 10^(db / 20).
inline double db_gain(double db) { return std::exp(db / kDbPerNeper); }

// Both of the above for each of `n` values in place (`n` a multiple of 4),
// several at a time; the C library takes the values outside the vector
// forms' range.
void levels_db(double* v, std::size_t n);
void db_gains(double* v, std::size_t n);

// A one-pole follower over a stretch: state = state * c + wanted * (1 - c),
// c being `attack` where wanted is above the state and `release` elsewhere;
// out[i] is the state after frame i. The choice is a compare mask rather
// than a branch, which levels near the state would make unpredictable.
inline void follow(const double* wanted, double* out, std::size_t n, double& state, double attack,
                   double release) {
  using pair_math::Pair;
  using pair_math::splat;
  const Pair a = splat(attack), ra = splat(1 - attack), r = splat(release), rr = splat(1 - release);
  Pair st = {state, 0};
  for (std::size_t i = 0; i < n; ++i) {
    const Pair w = {wanted[i], 0};
    const auto up = w > st;
    st = st * (up ? a : r) + w * (up ? ra : rr);
    out[i] = st[0];
  }
  state = st[0];
}

// exp(-1 / max(rate * t, 1)): a one-pole coefficient for time constant t.
inline double time_coef(double sample_rate, double t) {
  return std::exp(-1.0 / std::max(sample_rate * t, 1.0));
}

// Look-ahead in frames, rounded, kept inside a ring of `ring` frames.
inline std::size_t lookahead_frames(double sample_rate, double seconds, std::size_t ring,
                                    std::size_t at_least) {
  const double f = std::floor(sample_rate * seconds + 0.5);
  const double top = static_cast<double>(ring - 1);
  return static_cast<std::size_t>(std::clamp(f, static_cast<double>(at_least), top));
}

// Zeroes a decaying state once it is far below anything audible, so long
// silences never run on subnormal numbers.
inline void flush_tiny(double& v) {
  if (std::abs(v) < 1e-30) v = 0;
}

}  // namespace strandel::audio_fx
