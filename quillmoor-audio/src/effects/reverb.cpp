/*
 * Computes a stereo reverb one frame at a time. The input is summed to mono and pre-delayed, then
 * feeds both a set of early taps with diffusers and eight modulated delay lines that feed back
 * through a mixing matrix. The two parts are joined, filtered and blended with the dry signal.
 * Buffers are sized once from the sample rate, and set_params must keep every delay within them;
 * process relies on that and does no allocation.
 */
#include "quillmoor/audio/effects/reverb.h"

#include <algorithm>
#include <cmath>

namespace quillmoor::audio::effects {
namespace {

struct Range {
  std::string_view name;
  float ReverbParams::*field;
  float lo, hi;
};

constexpr Range kRanges[] = {
    {"mix", &ReverbParams::mix, 0, 1},
    {"predelay_ms", &ReverbParams::predelay_ms, 0, 200},
    {"size", &ReverbParams::size, 0, 1},
    {"decay_s", &ReverbParams::decay_s, 0.3f, 12},
    {"damping", &ReverbParams::damping, 0, 1},
    {"diffusion", &ReverbParams::diffusion, 0, 1},
    {"mod_depth", &ReverbParams::mod_depth, 0, 1},
    {"mod_rate_hz", &ReverbParams::mod_rate_hz, 0.05f, 2},
    {"width", &ReverbParams::width, 0, 1},
    {"low_cut_hz", &ReverbParams::low_cut_hz, 20, 500},
    {"high_cut_hz", &ReverbParams::high_cut_hz, 2000, 20000},
};

constexpr float kTapSeconds[8] = {0.0070f, 0.0113f, 0.0179f, 0.0231f, 0.0307f, 0.0379f, 0.0467f, 0.0593f};
constexpr float kTapGains[8] = {0.85f, 0.78f, 0.66f, 0.58f, 0.50f, 0.42f, 0.34f, 0.26f};
constexpr float kDiffuserSeconds[4] = {0.0047f, 0.0089f, 0.0053f, 0.0097f};
// Line lengths in samples at 48000 Hz; w_ scales them to the actual rate.
constexpr float kBase[8] = {1483, 1597, 1709, 1823, 1949, 2069, 2207, 2333};
// Radians, all below a full turn, which the single subtraction in process relies on. Different
// starts keep the lines from swaying together.
constexpr float kStartPhase[8] = {0.0f,      3.8832219f, 1.4832587f, 5.3664808f,
                                  2.9665174f, 0.5665542f, 4.4497766f, 2.0498130f};

// Steps back in a ring without letting the unsigned subtraction go below zero: pos 2, back 5, len
// 10 gives 7. Needs pos below len and back no greater than len; back 0 gives pos itself.
std::size_t wrap_back(std::size_t pos, std::size_t back, std::size_t len) {
  return pos >= back ? pos - back : pos + len - back;
}

}  // namespace

bool ReverbParams::update(std::string_view name, float v) {
  for (const auto& r : kRanges) {
    if (r.name == name) {
      this->*r.field = std::clamp(v, r.lo, r.hi);
      return true;
    }
  }
  return false;
}

ReverbParams ReverbParams::clamped() const {
  ReverbParams out = *this;
  for (const auto& r : kRanges) out.*r.field = std::clamp(out.*r.field, r.lo, r.hi);
  return out;
}

ReverbState::ReverbState(std::uint32_t rate) : rate_(rate), fs_(float(rate)), w_(float(rate) / 48000.0f) {
  // A quarter of a second holds the longest pre-delay of 200 ms. The extra slot is there because a
  // delay of n frames needs n + 1 samples, the current one included.
  pre_.assign(std::max<std::size_t>(std::size_t(std::floor(0.25f * fs_)), 64) + 1, 0.0f);
  const std::size_t er_len = std::max<std::size_t>(std::size_t(std::floor(0.09f * fs_)), 64) + 1;
  er_l_.assign(er_len, 0.0f);
  er_r_.assign(er_len, 0.0f);
  for (int i = 0; i < 8; ++i) taps_[i] = static_cast<std::uint32_t>(std::floor(kTapSeconds[i] * fs_));
  for (int i = 0; i < 4; ++i)
    diff_[i].line.assign(std::max<std::size_t>(std::size_t(std::floor(kDiffuserSeconds[i] * fs_)), 8), 0.0f);
  for (int k = 0; k < kLines; ++k) {
    // At full size a line delays by twice its base length, so 2.2 leaves room for modulation too:
    // the first line at 48000 reads up to 2966 frames back, plus at most 6, in a buffer of 3266.
    lines_[k].assign(std::size_t(std::floor(w_ * 2.2f * kBase[k])) + 4, 0.0f);
    phase_[k] = kStartPhase[k];
    mod_scale_[k] = 0.6f + 0.4f * std::sin(1.1f * float(k));
  }
  set_params(ReverbParams{});
}

void ReverbState::reset() {
  std::fill(pre_.begin(), pre_.end(), 0.0f);
  std::fill(er_l_.begin(), er_l_.end(), 0.0f);
  std::fill(er_r_.begin(), er_r_.end(), 0.0f);
  for (auto& d : diff_) std::fill(d.line.begin(), d.line.end(), 0.0f);
  for (auto& l : lines_) std::fill(l.begin(), l.end(), 0.0f);
  // Only the sound history and positions start over; the modulation phases and the parameters stay
  // as they are.
  pre_pos_ = er_pos_ = 0;
  pos_.fill(0);
  damp_.fill(0);
  hp_.clear();
  lp_.clear();
}

void ReverbState::set_params(const ReverbParams& in) {
  // The fields can be written without going through update, so they are clamped again here before
  // any square root or division uses them.
  const ReverbParams p = in.clamped();
  p_ = p;
  pre_delay_ = std::min<std::size_t>(std::size_t(std::floor(fs_ * p.predelay_ms * 0.001f)), pre_.size() - 1);
  for (int k = 0; k < kLines; ++k) {
    delay_[k] = std::clamp(kBase[k] * w_ * (0.5f + 1.5f * p.size), 2.0f, float(lines_[k].size()) - 4);
    // Gives the loss per trip that adds up to 60 dB after decay_s seconds. A delay of 1483 frames
    // with 3 s at 48000 gives about 0.931. The cap keeps the gain below 1.
    fb_[k] = std::min(std::pow(10.0f, -3.0f * delay_[k] / (fs_ * p.decay_s)), 0.999f);
  }
  // One-pole smoothing factor: damping 0 puts the cutoff at 18000 Hz and damping 1 at 600 Hz,
  // about 0.905 and 0.076 at 48000.
  kd_ = 1 - std::exp(-kTwoPi * ((1 - p.damping) * 17400 + 600) / fs_);
  step_ = p.mod_rate_hz * kTwoPi / fs_;
  depth_ = p.mod_depth * 6;
  for (auto& d : diff_) d.gain = 0.5f + 0.45f * p.diffusion;
  // Keeps the cutoffs below half the sample rate: at 32000 a high cut of 20000 becomes 14400.
  const float top = 0.45f * fs_;
  auto tone = [&](Biquad& s, float f, bool high) {
    const float w0 = kTwoPi * std::min(std::max(f, 10.0f), top) / fs_;
    const float sn = std::sin(w0), cs = std::cos(w0);
    const float alpha = sn / 1.414f;
    if (high)
      s.set((1 + cs) / 2, -(1 + cs), (1 + cs) / 2, 1 + alpha, -2 * cs, 1 - alpha);
    else
      s.set((1 - cs) / 2, 1 - cs, (1 - cs) / 2, 1 + alpha, -2 * cs, 1 - alpha);
  };
  tone(hp_, p.low_cut_hz, true);
  tone(lp_, p.high_cut_hz, false);
  // Square roots keep the summed power of dry and wet constant: a mix of 0.5 gives about 0.707 for
  // each.
  dry_ = std::sqrt(1 - p.mix);
  wet_ = std::sqrt(p.mix);
  width_ = p.width;
}

void ReverbState::process(float& xl, float& xr) {
  // Pre-delay.
  pre_[pre_pos_] = (xl + xr) * 0.5f;
  // Read after the write, so a pre-delay of 0 returns the current frame.
  const float s = pre_[wrap_back(pre_pos_, pre_delay_, pre_.size())];
  if (++pre_pos_ == pre_.size()) pre_pos_ = 0;

  // Early reflections, alternating signs, opposite on the right.
  er_l_[er_pos_] = s;
  er_r_[er_pos_] = s;
  const std::size_t er_len = er_l_.size();
  float el = 0, er = 0;
  for (int i = 0; i < 8; ++i) {
    const std::size_t at = wrap_back(er_pos_, std::min<std::size_t>(taps_[i], er_len - 1), er_len);
    const float sign = (i % 2 == 0) ? 1.0f : -1.0f;
    el += sign * kTapGains[i] * er_l_[at];
    er -= sign * kTapGains[i] * er_r_[at];
  }
  if (++er_pos_ == er_len) er_pos_ = 0;

  // Both early lines hold the same samples, so er is el negated; the different diffuser lengths
  // make the sides differ by more than sign.
  const float dl = diff_[1].process(diff_[0].process(el));
  const float dr = diff_[3].process(diff_[2].process(er));

  // Late reverb: modulated reads.
  float o[kLines];
  for (int k = 0; k < kLines; ++k) {
    phase_[k] += step_;
    if (phase_[k] >= kTwoPi) phase_[k] -= kTwoPi;
    const float m = std::sin(phase_[k]) * depth_ * mod_scale_[k];
    const auto& line = lines_[k];
    const float len = float(line.size());
    // A tiny negative q plus len can round to len itself; the second loop then brings it to 0, so
    // the index stays inside the line.
    float q = float(pos_[k]) - (delay_[k] + m);
    while (q < 0) q += len;
    while (q >= len) q -= len;
    const std::size_t i = static_cast<std::size_t>(q);
    // The sample after the last slot is the first. A q of 10.25 takes three quarters of sample 10
    // and one quarter of sample 11.
    const float next = i + 1 == line.size() ? line[0] : line[i + 1];
    o[k] = line[i] + (q - float(i)) * (next - line[i]);
  }

  // Hadamard mix.
  constexpr float c = 0.35355338f;
  // The rows are orthogonal and c is one over the square root of eight, so the mix keeps the total
  // energy and the decay is left to the gains below. All eight reads must be done before any line
  // is written.
  float h[kLines];
  h[0] = c * (o[0] + o[1] + o[2] + o[3] + o[4] + o[5] + o[6] + o[7]);
  h[1] = c * (o[0] - o[1] + o[2] - o[3] + o[4] - o[5] + o[6] - o[7]);
  h[2] = c * (o[0] + o[1] - o[2] - o[3] + o[4] + o[5] - o[6] - o[7]);
  h[3] = c * (o[0] - o[1] - o[2] + o[3] + o[4] - o[5] - o[6] + o[7]);
  h[4] = c * (o[0] + o[1] + o[2] + o[3] - o[4] - o[5] - o[6] - o[7]);
  h[5] = c * (o[0] - o[1] + o[2] - o[3] - o[4] + o[5] - o[6] + o[7]);
  h[6] = c * (o[0] + o[1] - o[2] - o[3] - o[4] - o[5] + o[6] + o[7]);
  h[7] = c * (o[0] - o[1] - o[2] + o[3] - o[4] + o[5] + o[6] - o[7]);

  const float u = s * 0.5f;
  for (int k = 0; k < kLines; ++k) {
    damp_[k] = flush_tiny(damp_[k] + (h[k] - damp_[k]) * kd_);
    // Damping comes before the gain on every trip, so high frequencies fade faster than decay_s
    // alone would make them.
    const float v = damp_[k] * fb_[k] + (k % 2 == 0 ? u : -u);
    // Soft limit: 0.1 becomes about 0.097, 1 about 0.77, and no finite value reaches 3.34, which
    // bounds what the loop stores.
    lines_[k][pos_[k]] = flush_tiny(v / (1 + 0.3f * std::fabs(v)));
    if (++pos_[k] == lines_[k].size()) pos_[k] = 0;
  }

  float tl = o[0] - o[2] + o[4] - o[6];
  float tr = o[1] - o[3] + o[5] - o[7];
  // Width 1 keeps the sides apart and 0 makes them equal. With tl 1, tr 0 and width 0.5 they
  // become 0.75 and 0.25. The early part is not narrowed.
  const float mono = (tl + tr) * 0.5f * (1 - width_);
  tl = tl * width_ + mono;
  tr = tr * width_ + mono;

  float wl = 0.45f * dl + 0.5f * tl;
  float wr = 0.45f * dr + 0.5f * tr;
  wl = lp_.process(hp_.process(wl, 0), 0);
  wr = lp_.process(hp_.process(wr, 1), 1);
  xl = xl * dry_ + wl * wet_;
  xr = xr * dry_ + wr * wet_;
}

std::size_t ReverbState::longest_gap_frames() const {
  // Counts whole buffers rather than current delays, so the result is an upper bound that does not
  // shrink with size: the last line counts 5136 frames at 48000.
  std::size_t longest = er_l_.size();
  for (const auto& line : lines_) longest = std::max(longest, line.size());
  return pre_delay_ + longest;
}

}  // namespace quillmoor::audio::effects
