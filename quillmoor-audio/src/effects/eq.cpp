/*
 * Turns equaliser settings into coefficients for six biquad sections in a fixed order: high-pass,
 * low shelf, two peaks, high shelf, low-pass. Named values are clamped as they are stored in the
 * parameter struct, and they reach the sections only when set_params recomputes all six. The
 * constructor does that with default parameters, so the sections are set before first use.
 */
#include "quillmoor/audio/effects/eq.h"

#include <algorithm>

namespace quillmoor::audio::effects {

bool EqParams::update(std::string_view name, float v) {
  struct Entry {
    std::string_view name;
    float EqParams::*field;
    float lo, hi;
  };
  // A value out of range is still accepted: band_a_db at 30 is stored as 18 and the call returns
  // true.
  static constexpr Entry kEntries[] = {
      {"hpf_on", &EqParams::hpf_on, 0, 1},          {"hpf_hz", &EqParams::hpf_hz, 20, 1000},
      {"low_hz", &EqParams::low_hz, 20, 500},       {"low_db", &EqParams::low_db, -18, 18},
      {"band_a_hz", &EqParams::band_a_hz, 80, 6000}, {"band_a_db", &EqParams::band_a_db, -18, 18},
      {"band_a_q", &EqParams::band_a_q, 0.2f, 8},    {"band_b_hz", &EqParams::band_b_hz, 500, 16000},
      {"band_b_db", &EqParams::band_b_db, -18, 18},  {"band_b_q", &EqParams::band_b_q, 0.2f, 8},
      {"high_hz", &EqParams::high_hz, 2000, 18000},  {"high_db", &EqParams::high_db, -18, 18},
      {"lpf_on", &EqParams::lpf_on, 0, 1},           {"lpf_hz", &EqParams::lpf_hz, 2000, 20000},
  };
  for (const auto& e : kEntries) {
    if (e.name == name) {
      this->*e.field = std::clamp(v, e.lo, e.hi);
      return true;
    }
  }
  return false;
}

EqState::EqState(std::uint32_t rate) : fs_(static_cast<float>(rate)) { set_params(EqParams{}); }

void EqState::reset() {
  for (auto& s : sections_) s.clear();
}

namespace {

void shelf(Biquad& s, float fs, float f, float g, bool high) {
  const float w0 = kTwoPi * f / fs;
  const float sn = std::sin(w0), cs = std::cos(w0);
  // The divisor is 40 because the shelf's full gain is A squared: 12 dB gives A of about 2 and a
  // gain of about 4. At 0 dB A is 1, numerator and denominator match, and the signal passes
  // unchanged.
  const float A = std::pow(10.0f, g / 40.0f);
  const float alpha = sn / 2.0f * std::sqrt(2.0f);
  const float beta = 2.0f * std::sqrt(A) * alpha;
  if (!high) {
    s.set(A * ((A + 1) - (A - 1) * cs + beta), 2 * A * ((A - 1) - (A + 1) * cs), A * ((A + 1) - (A - 1) * cs - beta),
          (A + 1) + (A - 1) * cs + beta, -2 * ((A - 1) + (A + 1) * cs), (A + 1) + (A - 1) * cs - beta);
  } else {
    s.set(A * ((A + 1) + (A - 1) * cs + beta), -2 * A * ((A - 1) + (A + 1) * cs), A * ((A + 1) + (A - 1) * cs - beta),
          (A + 1) - (A - 1) * cs + beta, 2 * ((A - 1) - (A + 1) * cs), (A + 1) - (A - 1) * cs - beta);
  }
}

void peaking(Biquad& s, float fs, float f, float g, float q) {
  const float w0 = kTwoPi * f / fs;
  const float sn = std::sin(w0), cs = std::cos(w0);
  const float A = std::pow(10.0f, g / 40.0f);
  // set_params does not clamp what it is given, so the floor keeps a q of 0 from dividing by zero.
  const float alpha = sn / (2.0f * std::max(q, 0.0001f));
  s.set(1 + alpha * A, -2 * cs, 1 - alpha * A, 1 + alpha / A, -2 * cs, 1 - alpha / A);
}

void pass(Biquad& s, float fs, float f, bool high) {
  const float w0 = kTwoPi * f / fs;
  const float sn = std::sin(w0), cs = std::cos(w0);
  // Dividing by the square root of two means a Q of about 0.707: no peak in the passband, and 3 dB
  // down at f.
  const float alpha = sn / 1.4142f;
  if (high)
    s.set((1 + cs) / 2, -(1 + cs), (1 + cs) / 2, 1 + alpha, -2 * cs, 1 - alpha);
  else
    s.set((1 - cs) / 2, 1 - cs, (1 - cs) / 2, 1 + alpha, -2 * cs, 1 - alpha);
}

}  // namespace

void EqState::set_params(const EqParams& p) {
  hpf_on_ = p.hpf_on >= 0.5f;
  lpf_on_ = p.lpf_on >= 0.5f;
  // A filter that is off becomes an identity section, so each index keeps its role.
  if (hpf_on_)
    pass(sections_[0], fs_, p.hpf_hz, true);
  else
    sections_[0].set_identity();
  shelf(sections_[1], fs_, p.low_hz, p.low_db, false);
  peaking(sections_[2], fs_, p.band_a_hz, p.band_a_db, p.band_a_q);
  peaking(sections_[3], fs_, p.band_b_hz, p.band_b_db, p.band_b_q);
  shelf(sections_[4], fs_, p.high_hz, p.high_db, true);
  if (lpf_on_)
    pass(sections_[5], fs_, p.lpf_hz, false);
  else
    sections_[5].set_identity();
}

}  // namespace quillmoor::audio::effects
