/*
 * Turns down the upper band of a stereo signal when it gets loud. A one-pole low-pass splits each
 * channel, the louder of the two upper bands drives one smoothed reduction in dB, and both
 * channels get the same gain. The constructor and update read the station into parameters; derive
 * turns their current values into coefficients while process walks the buffer in stretches. The
 * filter memories and the envelope carry over between stretches, and reset clears these but leaves
 * the parameters alone.
 */
#include "strandel/audio_fx/deesser.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "level.h"
#include "strandel/model.h"

namespace strandel::audio_fx {

const std::array<ParamInfo, Deesser::kCount> Deesser::kParams = {{
    {"frequency", 6500, 2000, 12000},
    {"threshold", -30, -60, 0},
    {"range", 12, 0, 24},
    {"attack", 0.001f, 0.0001f, 0.1f},
    {"release", 0.08f, 0.001f, 1},
    {"mode", 1, 0, 2},
}};

namespace {

std::array<float, Deesser::kCount> read_all(const model::AudioStation& s) {
  std::array<float, Deesser::kCount> v{};
  for (int i = 0; i < Deesser::kMode; ++i) v[i] = read_num(s, Deesser::kParams[i]);
  const auto mode = s.str("mode");
  // Mode is a text, so it is mapped by hand; any text but "wide" or "listen" selects 1, the split
  // mode.
  v[Deesser::kMode] = mode == "wide" ? 0.0f : mode == "listen" ? 2.0f : 1.0f;
  return v;
}

}  // namespace

Deesser::Deesser(const model::AudioStation& station, bool export_like, double sample_rate)
    : sample_rate_(sample_rate) {
  params_.glide = Glide::for_rate(sample_rate);
  const auto v = read_all(station);
  for (int i = 0; i < kCount; ++i) params_.p[i] = StationParam(v[i], kParams[i], export_like);
  derive();
}

void Deesser::update(const model::AudioStation& station) {
  const auto v = read_all(station);
  for (int i = 0; i < kCount; ++i) params_.p[i].retarget(v[i]);
}

void Deesser::reset() {
  lp_[0] = lp_[1] = 0;
  envelope_ = 0;
}

void Deesser::derive() {
  flush_tiny(lp_[0]);
  flush_tiny(lp_[1]);
  flush_tiny(envelope_);
  // At 6500 Hz and a 48000 Hz rate this is 1 - exp(-0.851), about 0.573.
  alpha_ = 1 - std::exp(-2 * std::numbers::pi * params_[kFrequency] / sample_rate_);
  threshold_ = params_[kThreshold];
  // Just under the threshold: below it no logarithm is needed.
  threshold_level_ = db_gain(threshold_ - 0.01);
  range_ = params_[kRange];
  attack_ = time_coef(sample_rate_, params_[kAttack]);
  release_ = time_coef(sample_rate_, params_[kRelease]);
  mode_ = params_[kMode];
}

void Deesser::process(std::span<float> stereo) {
  params_.in_blocks(
      stereo.size() / 2, [&] { derive(); },
      [&](std::size_t from, std::size_t to) { run(stereo.data() + 2 * from, to - from); });
}

// The band split frame by frame, the stretch's levels two at a time, the
// envelope's recursion, then its gains two at a time.
void Deesser::run(float* __restrict s, std::size_t frames) {
  constexpr std::size_t kRoom = kControlBlock + 4;  // whole groups of four
  double low[2 * kControlBlock], high[2 * kControlBlock];
  double peak[kRoom], level[kRoom], wanted[kControlBlock], envelope[kControlBlock], gain[kRoom];
  // The recursions in locals, so no store to the object sits in their path.
  double lp[2] = {lp_[0], lp_[1]};
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t ch = 0; ch < 2; ++ch) {
      const double x = s[2 * i + ch];
      lp[ch] += alpha_ * (x - lp[ch]);
      low[2 * i + ch] = lp[ch];
      // The upper band is the remainder, so low + high gives x back and a gain of 1 leaves the
      // split mode's signal unchanged.
      high[2 * i + ch] = x - lp[ch];
    }
    peak[i] = std::max(std::abs(high[2 * i]), std::abs(high[2 * i + 1]));
  }
  lp_[0] = lp[0];
  lp_[1] = lp[1];
  const std::size_t groups = (frames + 3) & ~std::size_t{3};
  // Fills the last group of four, so the level conversion never reads unset slots; 5 frames are
  // padded to 8.
  std::fill(peak + frames, peak + groups, 1.0);
  std::copy(peak, peak + groups, level);
  levels_db(level, groups);
  for (std::size_t i = 0; i < frames; ++i) {
    const bool over = peak[i] > threshold_level_ && level[i] > threshold_;
    // With threshold -30 and range 12, a level of -20 wants 10 dB and a level of -10 wants 12, not
    // 20.
    wanted[i] = over ? std::min(range_, level[i] - threshold_) : 0.0;
  }
  follow(wanted, envelope, frames, envelope_, attack_, release_);
  for (std::size_t i = 0; i < groups; ++i) gain[i] = i < frames ? -envelope[i] : 0.0;
  db_gains(gain, groups);
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t ch = 0; ch < 2; ++ch) {
      double out;
      if (mode_ < 0.5) {
        // The upper band alone still decides the gain, but here it scales the whole sample.
        out = s[2 * i + ch] * gain[i];
      } else if (mode_ < 1.5) {
        out = low[2 * i + ch] + high[2 * i + ch] * gain[i];
      } else {
        out = high[2 * i + ch];
      }
      s[2 * i + ch] = static_cast<float>(out);
    }
  }
}

}  // namespace strandel::audio_fx
