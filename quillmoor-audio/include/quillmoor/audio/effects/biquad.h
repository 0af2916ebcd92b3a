#pragma once

#include <cmath>

namespace quillmoor::audio::effects {

// Second-order section, coefficients normalised to a0 = 1, transposed
// direct form II with one memory pair per channel.
struct Biquad {
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float s1[2] = {0, 0};
  float s2[2] = {0, 0};

  void set(float nb0, float nb1, float nb2, float a0, float na1, float na2) {
    b0 = nb0 / a0;
    b1 = nb1 / a0;
    b2 = nb2 / a0;
    a1 = na1 / a0;
    a2 = na2 / a0;
  }
  void set_identity() {
    b0 = 1;
    b1 = b2 = a1 = a2 = 0;
  }
  void clear() { s1[0] = s1[1] = s2[0] = s2[1] = 0; }

  float process(float x, int ch) {
    const float y = b0 * x + s1[ch];
    s1[ch] = s2[ch] + b1 * x - a1 * y;
    s2[ch] = b2 * x - a2 * y;
    // Decaying memories would otherwise sink into slow subnormal arithmetic.
    if (std::fabs(s1[ch]) < 1e-20f) s1[ch] = 0;
    if (std::fabs(s2[ch]) < 1e-20f) s2[ch] = 0;
    return y;
  }
};

inline float flush_tiny(float v) { return std::fabs(v) < 1e-20f ? 0.0f : v; }

constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kPi = 3.14159265358979323846f;

}  // namespace quillmoor::audio::effects
