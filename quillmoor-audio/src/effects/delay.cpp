/*
 * Stereo echo with filtered, saturated feedback. For each frame process reads a modulated tap from
 * each channel's line, filters and saturates it, writes the input plus that feedback into the
 * lines, and mixes the unfiltered taps with the input. set_params converts times to samples and
 * needs the lines already sized, since their length limits the delay.
 */
#include "quillmoor/audio/effects/delay.h"

#include <algorithm>
#include <cmath>

#include "quillmoor/audio/effects/biquad.h"

namespace quillmoor::audio::effects {

bool DelayParams::update(std::string_view name, float v) {
  struct Entry {
    std::string_view name;
    float DelayParams::*field;
    float lo, hi;
  };
  static constexpr Entry kEntries[] = {
      {"mix", &DelayParams::mix, 0, 1},
      {"mode", &DelayParams::mode, 0, 2},
      {"time_ms_l", &DelayParams::time_ms_l, 1, 2000},
      {"time_ms_r", &DelayParams::time_ms_r, 1, 2000},
      {"feedback", &DelayParams::feedback, 0, 0.98f},
      {"drive", &DelayParams::drive, 0, 1},
      {"low_cut_hz", &DelayParams::low_cut_hz, 20, 2000},
      {"high_cut_hz", &DelayParams::high_cut_hz, 500, 20000},
      {"width", &DelayParams::width, 0, 1},
      {"mod_depth_ms", &DelayParams::mod_depth_ms, 0, 15},
      {"mod_rate_hz", &DelayParams::mod_rate_hz, 0.05f, 5},
      {"ducking", &DelayParams::ducking, 0, 1},
  };
  for (const auto& e : kEntries) {
    if (e.name == name) {
      this->*e.field = std::clamp(v, e.lo, e.hi);
      return true;
    }
  }
  // Tempo sync is the page's business; these are accepted and ignored.
  return name == "sync" || name == "tempo_bpm" || name == "note_value";
}

DelayState::DelayState(std::uint32_t rate) : fs_(static_cast<float>(rate)) {
  // Room for 2.5 seconds: the longest time of 2000 ms plus 15 ms of modulation fits without the
  // tap running past the oldest sample.
  const std::size_t len = static_cast<std::size_t>(std::ceil(2.5f * fs_)) + 8;
  line_l_.assign(len, 0.0f);
  line_r_.assign(len, 0.0f);
  set_params(DelayParams{});
}

void DelayState::reset() {
  std::fill(line_l_.begin(), line_l_.end(), 0.0f);
  std::fill(line_r_.begin(), line_r_.end(), 0.0f);
  w_l_ = w_r_ = 0;
  phase_ = 0;
  lp_[0] = lp_[1] = lc_[0] = lc_[1] = 0;
  env_ = 0;
}

void DelayState::set_params(const DelayParams& p) {
  p_ = p;
  const float ld = float(line_l_.size());
  d_l_ = std::clamp(p.time_ms_l * 0.001f * fs_, 1.0f, ld - 4);
  d_r_ = std::clamp(p.time_ms_r * 0.001f * fs_, 1.0f, ld - 4);
  depth_ = p.mod_depth_ms * 0.001f * fs_;
  step_ = p.mod_rate_hz * kTwoPi / fs_;
  k_lp_ = 1 - std::exp(-kTwoPi * p.high_cut_hz / fs_);
  k_lc_ = 1 - std::exp(-kTwoPi * p.low_cut_hz / fs_);
  drive_ = 6 * p.drive + 1;
  // tanh(G·x)/G: the same curve as tanh(G·x)/tanh(G), so loud echoes keep
  // its colour, but never above |x| and of slope 1 for small echoes. Scaled
  // by 1/tanh(G) it doubled quiet echoes, and a "feedback" of 0.5 rang on.
  norm_ = 1 / drive_;
  mode_ = std::clamp(static_cast<int>(std::round(p.mode)), 0, 2);
  env_attack_ = 1 - std::exp(-1 / (0.03f * fs_));
  env_release_ = 1 - std::exp(-1 / (0.15f * fs_));
  // Equal-power mix: at 0.5 both gains are about 0.707, and their squares always add up to 1.
  dry_ = std::cos(p.mix * kPi / 2);
  wet_ = std::sin(p.mix * kPi / 2);
}

// Linear interpolation between neighbours: p = 10.25 gives 0.75 of line[10] and 0.25 of line[11].
// p must already lie in 0 <= p < n; after the last entry the neighbour is entry 0.
float DelayState::read(const std::vector<float>& line, float p) const {
  const std::size_t n = line.size();
  const std::size_t i = static_cast<std::size_t>(p);
  const std::size_t j = i + 1 == n ? 0 : i + 1;
  const float frac = p - float(i);
  return (1 - frac) * line[i] + frac * line[j];
}

namespace {

// Brings a read position into 0 <= p < n.
float wrap(float p, float n) {
  while (p < 0) p += n;
  while (p >= n) p -= n;
  // Adding n to a tiny negative p can round to exactly n, which is past the end; the second loop
  // then makes it 0, so it has to come after the first.
  return p;
}

}  // namespace

void DelayState::process(float& xl, float& xr) {
  phase_ += step_;
  if (phase_ > kTwoPi) phase_ -= kTwoPi;
  const float n = float(line_l_.size());
  // A modulation deeper than the delay time would read ahead of the write
  // position, into the oldest part of the line: never less than one sample.
  const float ml = std::max(d_l_ + depth_ * std::sin(phase_), 1.0f);
  // The right channel's sweep runs a quarter cycle ahead of the left's, so the two taps drift
  // apart.
  const float mr = std::max(d_r_ + depth_ * std::sin(phase_ + kPi / 2), 1.0f);
  // Both taps are read before this frame is written, when the slot at the write position still
  // holds the oldest sample; the one-sample minimum keeps that slot out of the result.
  const float e_l = read(line_l_, wrap(float(w_l_) - ml, n));
  const float e_r = read(line_r_, wrap(float(w_r_) - mr, n));

  float f[2];
  const float e[2] = {e_l, e_r};
  for (int ch = 0; ch < 2; ++ch) {
    lp_[ch] = flush_tiny(lp_[ch] + (e[ch] - lp_[ch]) * k_lp_);
    lc_[ch] = flush_tiny(lc_[ch] + (lp_[ch] - lc_[ch]) * k_lc_);
    // Subtracting the low part from the low-passed echo leaves the band between the two cut
    // frequencies.
    f[ch] = std::tanh(drive_ * (lp_[ch] - lc_[ch])) * norm_;
  }
  if (mode_ == 1) {
    // Input and feedback both change sides here: a sound on the left alone is first heard on the
    // right after time_ms_r, then on the left after a further time_ms_l.
    line_l_[w_l_] = xr + p_.feedback * f[1];
    line_r_[w_r_] = xl + p_.feedback * f[0];
  } else {
    line_l_[w_l_] = xl + p_.feedback * f[0];
    line_r_[w_r_] = xr + p_.feedback * f[1];
  }
  if (++w_l_ == line_l_.size()) w_l_ = 0;
  if (++w_r_ == line_r_.size()) w_r_ = 0;

  const float a = std::fabs(xl) + std::fabs(xr);
  // Follows the dry input, not the echoes, so it must run before xl and xr are overwritten below.
  // It rises over about 30 ms and falls over about 150 ms.
  env_ = flush_tiny(env_ + (a - env_) * (a > env_ ? env_attack_ : env_release_));
  const float mid = (e_l + e_r) * 0.5f;
  const float side = (e_l - e_r) * 0.5f * p_.width;
  // Ducking reaches its full depth once env_ is 0.25; with ducking 0.5 and env_ 0.1 the echo is
  // scaled by 1 − 0.5 × 0.4 = 0.8.
  const float wet = wet_ * (1 - p_.ducking * std::min(4 * env_, 1.0f));
  xl = xl * dry_ + (mid + side) * wet;
  xr = xr * dry_ + (mid - side) * wet;
}

}  // namespace quillmoor::audio::effects
