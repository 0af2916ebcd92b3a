/*
 * Stereo compressor that works one frame at a time. process stores the input in a delay line,
 * measures the level of the undelayed, high-passed input, turns it into a target gain and applies
 * the smoothed gain to the delayed frame, so with lookahead the gain starts to fall before a peak
 * comes out. set_params turns the settings into coefficients; the constructor works out n_ before
 * calling it, because n_ limits the delay.
 */
#include "quillmoor/audio/effects/compressor.h"

#include <algorithm>
#include <cmath>

#include "quillmoor/audio/effects/biquad.h"

namespace quillmoor::audio::effects {

bool CompressorParams::update(std::string_view name, float v) {
  struct Entry {
    std::string_view name;
    float CompressorParams::*field;
    float lo, hi;
    bool flag;  // stored as 0 or 1
  };
  static constexpr Entry kEntries[] = {
      {"mix", &CompressorParams::mix, 0, 1, false},
      {"threshold_db", &CompressorParams::threshold_db, -60, 0, false},
      {"ratio", &CompressorParams::ratio, 1, 20, false},
      {"knee_db", &CompressorParams::knee_db, 0, 30, false},
      {"attack_ms", &CompressorParams::attack_ms, 0.1f, 200, false},
      {"release_ms", &CompressorParams::release_ms, 5, 2000, false},
      {"makeup_db", &CompressorParams::makeup_db, -12, 24, false},
      {"lookahead_ms", &CompressorParams::lookahead_ms, 0, 10, false},
      {"detector", &CompressorParams::detector, 0, 1, true},
      {"sidechain_hp_hz", &CompressorParams::sidechain_hp_hz, 20, 500, false},
      {"stereo_link", &CompressorParams::stereo_link, 0, 1, true},
      {"auto_makeup", &CompressorParams::auto_makeup, 0, 1, true},
  };
  for (const auto& e : kEntries) {
    if (e.name == name) {
      this->*e.field = e.flag ? (v >= 0.5f ? 1.0f : 0.0f) : std::clamp(v, e.lo, e.hi);
      return true;
    }
  }
  return false;
}

CompressorState::CompressorState(std::uint32_t rate)
    : rate_(rate), n_(static_cast<std::uint32_t>(std::ceil(float(std::max(rate, 1u)) * 0.010000001f))) {
  line_l_.assign(n_ + 8, 0.0f);
  line_r_.assign(n_ + 8, 0.0f);
  win_l_.assign(std::max(n_, 1u), 0.0f);
  win_r_.assign(std::max(n_, 1u), 0.0f);
  set_params(CompressorParams{});
}

void CompressorState::reset() {
  std::fill(line_l_.begin(), line_l_.end(), 0.0f);
  std::fill(line_r_.begin(), line_r_.end(), 0.0f);
  std::fill(win_l_.begin(), win_l_.end(), 0.0f);
  std::fill(win_r_.begin(), win_r_.end(), 0.0f);
  w_ = q_ = 0;
  x1_[0] = x1_[1] = y1_[0] = y1_[1] = 0;
  sum_l_ = sum_r_ = 0;
  g_l_ = g_r_ = 1.0f;
}

void CompressorState::set_params(const CompressorParams& p) {
  const float fs = float(std::max(rate_, 1u));
  // The share of the gap to the target gain that is left after one sample; after attack_ms about
  // 37% of the gap remains.
  ca_ = std::exp(-1.0f / (std::max(p.attack_ms, 0.1f) * 0.001f * fs));
  cr_ = std::exp(-1.0f / (std::max(p.release_ms, 1.0f) * 0.001f * fs));
  c_ = std::exp(-kTwoPi * std::clamp(p.sidechain_hp_hz, 20.0f, 500.0f) / fs);
  knee_ = std::max(p.knee_db, 0.0f);
  half_knee_ = knee_ / 2;
  // The part of each dB above the threshold that is taken away: 0.75 at ratio 4.
  slope_ = 1.0f - 1.0f / std::max(p.ratio, 1.0001f);
  const float la = std::floor(std::clamp(p.lookahead_ms, 0.0f, 10.0f) * 0.001f * fs);
  // The cap keeps the delay below the line length, n_ + 8, so process needs at most one wrap to
  // find its read position.
  delay_ = std::min(static_cast<std::uint32_t>(la), n_ + 6);
  rms_ = p.detector >= 0.5f;
  link_ = p.stereo_link >= 0.5f;
  mix_ = std::clamp(p.mix, 0.0f, 1.0f);
  threshold_ = std::clamp(p.threshold_db, -60.0f, 0.0f);
  // Automatic makeup ignores makeup_db and restores half the reduction of a 0 dB level: threshold
  // −20 and ratio 4 give 20 × 0.75 × 0.5 = 7.5 dB.
  const float m = p.auto_makeup >= 0.5f ? std::max(-threshold_ * slope_ * 0.5f, 0.0f) : std::max(p.makeup_db, -12.0f);
  makeup_ = std::pow(10.0f, std::min(m, 24.0f) / 20.0f);
}

// With threshold −20, ratio 4 and a 6 dB knee, a level of −8 gives 0.75 × −12 = −9 dB. Inside the
// knee a parabola joins the two straight parts: at −17 both formulas give −2.25. The knee_ test
// also keeps a zero knee away from the division.
float CompressorState::reduction_db(float e_db) const {
  if (e_db < threshold_ - half_knee_) return 0.0f;
  if (e_db > threshold_ + half_knee_ || knee_ <= 0.0001f) return slope_ * (threshold_ - e_db);
  const float u = e_db - (threshold_ - half_knee_);
  return -slope_ * u * u / (2 * knee_);
}

float CompressorState::target_gain(float level) const {
  const float e_db = level > 1e-9f ? 20.0f * std::log10(level) : -180.0f;
  return std::pow(10.0f, reduction_db(e_db) / 20.0f);
}

void CompressorState::process(float& xl, float& xr) {
  const std::uint32_t len = n_ + 8;
  line_l_[w_] = xl;
  line_r_[w_] = xr;
  // Read after the write, so a delay of 0 returns the current frame. Adding len before subtracting
  // keeps the unsigned result from wrapping below zero.
  const std::uint32_t rpos = w_ >= delay_ ? w_ - delay_ : w_ + len - delay_;
  const float dl = line_l_[rpos], dr = line_r_[rpos];

  float y[2];
  const float x[2] = {xl, xr};
  for (int ch = 0; ch < 2; ++ch) {
    y[ch] = flush_tiny(c_ * (x[ch] + y1_[ch] - x1_[ch]));
    x1_[ch] = x[ch];
    y1_[ch] = y[ch];
  }
  float level_l, level_r;
  if (rms_) {
    const float wl = float(win_l_.size());
    const float ql = y[0] * y[0], qr = y[1] * y[1];
    sum_l_ += ql - win_l_[q_];
    sum_r_ += qr - win_r_[q_];
    win_l_[q_] = ql;
    win_r_[q_] = qr;
    // Rounding can leave the running sum slightly below zero, where the square root would be NaN.
    level_l = sum_l_ > 0 ? std::sqrt(sum_l_ / wl) : 0.0f;
    level_r = sum_r_ > 0 ? std::sqrt(sum_r_ / wl) : 0.0f;
    if (++q_ == win_l_.size()) {
      // Once per window, drop the rounding the running sums picked up.
      q_ = 0;
      float al = 0, ar = 0;
      for (std::size_t i = 0; i < win_l_.size(); ++i) {
        al += win_l_[i];
        ar += win_r_[i];
      }
      sum_l_ = al;
      sum_r_ = ar;
    }
  } else {
    level_l = std::fabs(y[0]);
    level_r = std::fabs(y[1]);
  }
  float tl, tr;
  if (link_) {
    // The louder channel sets both gains, so the stereo image does not shift.
    tl = tr = target_gain(std::max(level_l, level_r));
  } else {
    tl = target_gain(level_l);
    tr = target_gain(level_r);
  }
  // A falling gain moves at the attack speed, a rising one at the release speed.
  g_l_ += (tl - g_l_) * (tl < g_l_ ? 1 - ca_ : 1 - cr_);
  g_r_ += (tr - g_r_) * (tr < g_r_ ? 1 - ca_ : 1 - cr_);
  // The dry share is delayed too, so it stays in step with the compressed one; makeup raises only
  // the compressed share.
  xl = dl * g_l_ * makeup_ * mix_ + dl * (1 - mix_);
  xr = dr * g_r_ * makeup_ * mix_ + dr * (1 - mix_);
  if (++w_ == len) w_ = 0;
}

}  // namespace quillmoor::audio::effects
