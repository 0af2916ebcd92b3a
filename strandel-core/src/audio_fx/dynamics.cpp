/*
 * Shapes stereo audio with a gate, a compressor, a limiter and a saturation stage. The first three
 * measure the incoming samples and apply the resulting gain to a delayed copy, so the gain can
 * move before the sound that caused it comes out. Each constructor builds the parameters and then
 * calls derive; update only sets new targets, and process calls derive again as the parameters
 * move. Gate and limiter work frame by frame, while compressor and saturation work in short
 * stretches and keep their recursions or filter history in members between them.
 */
#include "strandel/audio_fx/dynamics.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "level.h"
#include "strandel/audio_fx/pair_math.h"
#include "strandel/model.h"

namespace strandel::audio_fx {

namespace {

// Callers pass the largest look-ahead their parameter table allows, so raising that maximum means
// raising the argument too. At 48000 Hz, 0.01 s gives 480 + 4 = 484 frames.
std::size_t ring_frames(double sample_rate, double seconds) {
  return static_cast<std::size_t>(std::ceil(seconds * sample_rate)) + 4;
}

template <std::size_t N>
void build(ParamSet<N>& set, const std::array<float, N>& doc,
           const std::array<ParamInfo, N>& infos, bool export_like, double sample_rate) {
  set.glide = Glide::for_rate(sample_rate);
  for (std::size_t i = 0; i < N; ++i) set.p[i] = StationParam(doc[i], infos[i], export_like);
}

template <std::size_t N>
void retarget(ParamSet<N>& set, const std::array<float, N>& doc) {
  for (std::size_t i = 0; i < N; ++i) set.p[i].retarget(doc[i]);
}

// Reads every entry as a number, even those the station holds as a text or a boolean; the readers
// for such stages overwrite these slots afterwards.
template <std::size_t N>
std::array<float, N> read_numbers(const model::AudioStation& s,
                                  const std::array<ParamInfo, N>& infos) {
  std::array<float, N> v{};
  for (std::size_t i = 0; i < N; ++i) v[i] = read_num(s, infos[i]);
  return v;
}

}  // namespace

// ---------------------------------------------------------------- delay

void StereoDelay::clear() { std::fill(ring_.begin(), ring_.end(), 0.0f); }

// ---------------------------------------------------------------- gate

const std::array<ParamInfo, Gate::kCount> Gate::kParams = {{
    {"threshold", -40, -80, 0},
    {"hysteresis", 6, 0, 20},
    {"attack", 0.001f, 0.0001f, 0.3f},
    {"hold", 0.02f, 0, 1},
    {"release", 0.12f, 0.01f, 3},
    {"range", -60, -80, 0},
    {"lookahead", 0.002f, 0, 0.01f},
}};

Gate::Gate(const model::AudioStation& station, bool export_like, double sample_rate)
    : sample_rate_(sample_rate), delay_(ring_frames(sample_rate, 0.01)) {
  build(params_, read_numbers(station, kParams), kParams, export_like, sample_rate);
  derive();
}

void Gate::update(const model::AudioStation& station) {
  retarget(params_, read_numbers(station, kParams));
}

void Gate::reset() {
  delay_.clear();
  envelope_ = 0;
  target_ = 0;
  hold_counter_ = 0;
  open_ = false;
}

void Gate::derive() {
  // Thresholds as linear levels: comparing p against them is the same as
  // comparing 20 log10(p) against the dB values.
  open_level_ = db_gain(params_[kThreshold]);
  // Closing sits below opening so that a level hovering at the threshold does not make the gate
  // chatter: -40 with a hysteresis of 6 opens at -40 dB and closes below -46 dB.
  close_level_ = db_gain(static_cast<double>(params_[kThreshold]) - params_[kHysteresis]);
  attack_ = 1 - time_coef(sample_rate_, params_[kAttack]);
  release_ = 1 - time_coef(sample_rate_, params_[kRelease]);
  // Rounded to the nearest frame: 0.02 s at 48000 Hz gives 960, even if the float value falls a
  // hair short.
  hold_frames_ = static_cast<std::uint64_t>(std::floor(sample_rate_ * params_[kHold] + 0.5));
  floor_ = db_gain(params_[kRange]);
  lookahead_ = lookahead_frames(sample_rate_, params_[kLookahead], delay_.frames(), 0);
}

void Gate::process(std::span<float> stereo) {
  const std::size_t frames = stereo.size() / 2;
  for (std::size_t i = 0; i < frames; ++i) {
    if (params_.tick()) derive();
    float* s = &stereo[2 * i];
    const double p = std::max(std::abs(double{s[0]}), std::abs(double{s[1]}));
    float dl, dr;
    delay_.push(s[0], s[1], lookahead_, dl, dr);
    // A level between the two thresholds enters neither branch, so the target and the hold counter
    // stay as they are. Near silence counts as below the closing level whatever the thresholds
    // are.
    if (p > 1e-9 && p >= open_level_) {
      open_ = true;
      hold_counter_ = hold_frames_;
      target_ = 1;
    } else if (p <= 1e-9 || p < close_level_) {
      // The target drops only once the counter is used up: with a hold of 960 frames, the 961st
      // quiet frame starts the release. Reaching the opening level again refills the counter.
      if (hold_counter_ > 0) {
        --hold_counter_;
      } else {
        open_ = false;
        target_ = floor_;
      }
    }
    envelope_ += (target_ - envelope_) * (target_ > envelope_ ? attack_ : release_);
    s[0] = static_cast<float>(dl * envelope_);
    s[1] = static_cast<float>(dr * envelope_);
  }
}

// ---------------------------------------------------------------- compressor

const std::array<ParamInfo, Compressor::kCount> Compressor::kParams = {{
    {"threshold", -18, -60, 0},
    {"ratio", 4, 1, 20},
    {"attack", 0.005f, 0.0001f, 1},
    {"release", 0.08f, 0.001f, 5},
    {"knee", 6, 0, 24},
    {"makeup", 0, 0, 24},
    {"lookahead", 0, 0, 0.01f},
    {"mix", 1, 0, 1},
    {"detection", 1, 0, 1},
}};

namespace {

std::array<float, Compressor::kCount> read_compressor(const model::AudioStation& s) {
  auto v = read_numbers(s, Compressor::kParams);
  // Detection is a text: only "peak" leaves the RMS default.
  v[Compressor::kDetection] = s.str("detection") == "peak" ? 0.0f : 1.0f;
  return v;
}

}  // namespace

// The RMS window is a fixed 10 ms, not a parameter. The delay line has to exist before derive
// runs, since the look-ahead is computed from its length.
Compressor::Compressor(const model::AudioStation& station, bool export_like, double sample_rate)
    : sample_rate_(sample_rate),
      delay_(ring_frames(sample_rate, 0.01)),
      rms_coef_(1 - std::exp(-1.0 / (0.01 * sample_rate))) {
  build(params_, read_compressor(station), kParams, export_like, sample_rate);
  derive();
}

void Compressor::update(const model::AudioStation& station) {
  retarget(params_, read_compressor(station));
}

void Compressor::reset() {
  delay_.clear();
  reduction_ = 0;
  mean_square_ = 0;
}

void Compressor::derive() {
  flush_tiny(reduction_);
  flush_tiny(mean_square_);
  threshold_ = params_[kThreshold];
  ratio_ = params_[kRatio];
  knee_ = params_[kKnee];
  mix_ = params_[kMix];
  rms_ = params_[kDetection] > 0.5f;
  attack_ = time_coef(sample_rate_, params_[kAttack]);
  release_ = time_coef(sample_rate_, params_[kRelease]);
  lookahead_ = lookahead_frames(sample_rate_, params_[kLookahead], delay_.frames(), 0);
  makeup_ = db_gain(params_[kMakeup]);
  // Below the knee (with a little margin) nothing is reduced.
  quiet_level_ = db_gain(threshold_ - knee_ / 2 - 0.01);
}

// Reduction in dB for a level `over` dB above the threshold. With ratio 4 the slope is 0.75, so 12
// dB over wants 9. Inside a knee of 6 the curve is a parabola: at 0 over, x is 0.5 and the result
// 0.75 * 3 * 0.25 = 0.5625; at 3 over it would reach 2.25, just what the straight part gives
// there. The ratio must not be 0.
double Compressor::wanted_reduction(double over, double ratio, double knee) {
  const double slope = 1 - 1 / ratio;
  if (knee > 0 && over > -knee / 2 && over < knee / 2) {
    const double x = (over + knee / 2) / knee;
    return slope * (knee / 2) * x * x;
  }
  if (over >= knee / 2) return over * slope;
  return 0;
}

void Compressor::process(std::span<float> stereo) {
  params_.in_blocks(
      stereo.size() / 2, [&] { derive(); },
      [&](std::size_t from, std::size_t to) { run(stereo.data() + 2 * from, to - from); });
}

// The detector and the delay line frame by frame, the stretch's levels two
// at a time, the reduction's recursion, then its gains two at a time.
void Compressor::run(float* __restrict s, std::size_t frames) {
  using pair_math::Pair;
  constexpr std::size_t kRoom = kControlBlock + 4;  // whole groups of four
  double peak[kRoom], level[kRoom], wanted[kControlBlock], reduction[kControlBlock], gain[kRoom];
  float delayed[2 * kControlBlock];
  // Delays the whole stretch first; `s` keeps the undelayed input for the detector below and is
  // overwritten only in the last loop.
  for (std::size_t i = 0; i < frames; ++i) {
    delay_.push(s[2 * i], s[2 * i + 1], lookahead_, delayed[2 * i], delayed[2 * i + 1]);
  }
  // The recursion in a local, so no store to the object sits in its path.
  double mean_square = mean_square_;
  for (std::size_t i = 0; i < frames; ++i) {
    double p = std::max(std::abs(double{s[2 * i]}), std::abs(double{s[2 * i + 1]}));
    if (rms_) {
      // Averages the square of the louder channel, not of each channel, so both share one level.
      mean_square += (p * p - mean_square) * rms_coef_;
      p = std::sqrt(std::max(mean_square, 0.0));
    }
    peak[i] = p;
  }
  mean_square_ = mean_square;
  const std::size_t groups = (frames + 3) & ~std::size_t{3};
  std::fill(peak + frames, peak + groups, 1.0);
  std::copy(peak, peak + groups, level);
  levels_db(level, groups);
  for (std::size_t i = 0; i < frames; ++i) {
    // Quiet frames, silence included, skip the dB level altogether, so the logarithm of a zero
    // peak never reaches the curve.
    wanted[i] =
        peak[i] < quiet_level_ ? 0.0 : wanted_reduction(level[i] - threshold_, ratio_, knee_);
  }
  follow(wanted, reduction, frames, reduction_, attack_, release_);
  for (std::size_t i = 0; i < groups; ++i) gain[i] = i < frames ? -reduction[i] : 0.0;
  db_gains(gain, groups);
  for (std::size_t i = 0; i < frames; ++i) {
    const double g = gain[i] * makeup_;
    const Pair d = {delayed[2 * i], delayed[2 * i + 1]};
    // The dry part is the delayed signal too, which keeps both parts aligned in time. Makeup is in
    // `g` and so lifts only the wet part: with mix 0.5 and g 0.5 the total gain is 0.75.
    const Pair out = d * (1 - mix_) + d * g * mix_;
    s[2 * i] = static_cast<float>(out[0]);
    s[2 * i + 1] = static_cast<float>(out[1]);
  }
}

// ---------------------------------------------------------------- limiter

const std::array<ParamInfo, Limiter::kCount> Limiter::kParams = {{
    {"ceiling", -1, -24, 0},
    {"release", 0.05f, 0.005f, 1},
    {"lookahead", 0.003f, 0.0005f, 0.005f},
    {"autoRelease", 1, 0, 1},
}};

namespace {

std::array<float, Limiter::kCount> read_limiter(const model::AudioStation& s) {
  auto v = read_numbers(s, Limiter::kParams);
  // Only a boolean false turns automatic release off.
  v[Limiter::kAutoRelease] = 1;
  if (const auto it = s.params.find("autoRelease"); it != s.params.end()) {
    if (const auto* b = std::get_if<bool>(&it->second.value); b && !*b) {
      v[Limiter::kAutoRelease] = 0;
    }
  }
  return v;
}

}  // namespace

Limiter::Limiter(const model::AudioStation& station, bool export_like, double sample_rate)
    : sample_rate_(sample_rate), delay_(ring_frames(sample_rate, 0.005)) {
  // The window covers the current frame and the lookahead_ frames before it, hence one slot more
  // than the delay line has.
  pending_.resize(delay_.frames() + 1);
  build(params_, read_limiter(station), kParams, export_like, sample_rate);
  derive();
}

void Limiter::update(const model::AudioStation& station) {
  retarget(params_, read_limiter(station));
}

void Limiter::reset() {
  delay_.clear();
  prev_[0] = prev_[1] = 0;
  gain_ = 1;
  // Emptying the queue is enough: frame_ can run on, because frame numbers are only compared with
  // entries still queued.
  pending_head_ = 0;
  pending_size_ = 0;
}

void Limiter::derive() {
  ceiling_ = db_gain(params_[kCeiling]);
  release_ = time_coef(sample_rate_, params_[kRelease]);
  fast_release_ = time_coef(sample_rate_, params_[kRelease] * 0.3);
  auto_release_ = params_[kAutoRelease] > 0.5f;
  lookahead_ = lookahead_frames(sample_rate_, params_[kLookahead], delay_.frames(), 1);
}

void Limiter::process(std::span<float> stereo) {
  const std::size_t frames = stereo.size() / 2;
  const std::size_t cap = pending_.size();
  for (std::size_t i = 0; i < frames; ++i) {
    if (params_.tick()) derive();
    float* s = &stereo[2 * i];

    double p = 0;
    for (int ch = 0; ch < 2; ++ch) {
      const double q = prev_[ch];
      const double x = s[ch];
      const double d = x - q;
      const double m1 = std::max(std::abs(q), std::abs(x));
      const double m2 = std::max(std::abs(q + 0.25 * d), std::abs(q + 0.5 * d));
      p = std::max(p, std::max(std::max(m1, m2), std::abs(q + 0.75 * d)));
      prev_[ch] = s[ch];
    }
    // A peak of 2 against a ceiling of -1 dB, about 0.891, wants a gain of about 0.446; a peak at
    // or under the ceiling wants 1.
    const double wanted = (p > ceiling_ && p > 1e-9) ? ceiling_ / p : 1.0;

    // Keep the smallest wanted gain of the frames that have not left the
    // delay line yet: the gain may only recover once they are out.
    while (pending_size_ > 0 && pending_[pending_head_].frame + lookahead_ < frame_) {
      // With a look-ahead of 3, the entry of frame 10 still counts at frame 13 and is dropped at
      // 14.
      pending_head_ = pending_head_ + 1 == cap ? 0 : pending_head_ + 1;
      --pending_size_;
    }
    // Maps the k-th entry after the head to its place in the ring. Head and k are both below cap,
    // so one subtraction is enough to wrap.
    const auto slot = [&](std::size_t k) {
      const std::size_t j = pending_head_ + k;
      return j >= cap ? j - cap : j;
    };
    // An older entry that wants no less than the new one can never be the minimum again, as it
    // also expires sooner. Dropping it keeps the queue rising from its head: 0.5, 0.8, 0.9
    // followed by 0.7 becomes 0.5, 0.7.
    while (pending_size_ > 0 && pending_[slot(pending_size_ - 1)].wanted >= wanted) {
      --pending_size_;
    }
    if (pending_size_ == cap) {  // only when the look-ahead shrank; drop the oldest
      pending_head_ = pending_head_ + 1 == cap ? 0 : pending_head_ + 1;
      --pending_size_;
    }
    pending_[slot(pending_size_)] = {frame_, wanted};
    ++pending_size_;
    // The queue holds at least the entry just added, and its head is the smallest.
    const double window_min = pending_[pending_head_].wanted;
    ++frame_;

    if (wanted < gain_) {
      // The attack is immediate, taken when the peak enters the delay line. The release below is
      // capped by window_min, so gain_ never rises above what a frame still in the window wants.
      gain_ = wanted;
    } else {
      // Reductions of less than a tenth recover in 0.3 of the release time, deeper ones in all of
      // it: at 0.05 s, a gain of 0.95 uses 0.015 s.
      const double c = (auto_release_ && 1 - gain_ < 0.1) ? fast_release_ : release_;
      gain_ = std::min(gain_ * c + (1 - c), window_min);
    }

    float dl, dr;
    delay_.push(s[0], s[1], lookahead_, dl, dr);
    s[0] = static_cast<float>(dl * gain_);
    s[1] = static_cast<float>(dr * gain_);
  }
}

// ---------------------------------------------------------------- saturation

const std::array<ParamInfo, Saturation::kCount> Saturation::kParams = {{
    {"drive", 6, 0, 24},
    {"mix", 1, 0, 1},
    {"mode", 0, 0, 3},
}};

// Each polyphase branch sums to 1/2 (the centre tap alone is one branch), so
// the zero-stuffed "2x" up-sampling and the decimation both keep unity gain.
const std::array<double, Saturation::kTaps> Saturation::kHalfBand = {
    -1 / 512.0, 0, 9 / 512.0, 0, -36 / 512.0, 0, 156 / 512.0, 256 / 512.0,
    156 / 512.0, 0, -36 / 512.0, 0, 9 / 512.0, 0, -1 / 512.0};

namespace {

std::array<float, Saturation::kCount> read_saturation(const model::AudioStation& s) {
  auto v = read_numbers(s, Saturation::kParams);
  const auto mode = s.str("mode");
  v[Saturation::kMode] = mode == "tube" ? 1.0f : mode == "transistor" ? 2.0f : mode == "hard" ? 3.0f : 0.0f;
  return v;
}

}  // namespace

Saturation::Saturation(const model::AudioStation& station, bool export_like, double sample_rate) {
  build(params_, read_saturation(station), kParams, export_like, sample_rate);
  derive();
}

void Saturation::update(const model::AudioStation& station) {
  retarget(params_, read_saturation(station));
}

void Saturation::reset() {
  hist_ = History{};
}

void Saturation::derive() {
  drive_ = db_gain(params_[kDrive]);
  // Takes back half of the drive in dB: 6 dB of drive is followed by about -3 dB, a factor near
  // 0.71.
  compensation_ = 1 / std::sqrt(std::max(drive_, 1.0));
  mix_ = params_[kMix];
  mode_ = params_[kMode];
}

namespace {

namespace pm = pair_math;
using pm::Pair;
using pm::splat;

// tanh through expm1: the same values, a good deal cheaper here.
inline double tanh_fast(double u) {
  const double a = std::abs(u);
  double t = 1;
  // With e = exp(2a) - 1, tanh(a) is e / (e + 2): a = 0.5 gives 1.718 / 3.718 = 0.462. From 20 on
  // the result rounds to 1 in a double, and stopping there keeps expm1 from overflowing into
  // infinity over infinity.
  if (a < 20) {
    const double e = std::expm1(2 * a);
    t = e / (e + 2);
  }
  return u < 0 ? -t : t;
}

inline double shape_curve(double u, double mode) {
  if (mode < 0.5) return tanh_fast(u);
  // The two halves differ on purpose of tone: positive values level off at 0.95, negative ones at
  // -0.85 after a steeper start.
  if (mode < 1.5) return u >= 0 ? 0.95 * tanh_fast(u) : 0.85 * tanh_fast(1.3 * u);
  if (mode < 2.5) return u / (std::abs(u) + 1);
  const double a = std::abs(u);
  if (a < 0.8) return u;
  // Between 0.8 and 1.2 the magnitude eases from 0.8 to 1: at 1.0, t is 0.5 and the result 0.9.
  const double mag = a > 1.2 ? 1.0 : [&] {
    const double t = (a - 0.8) / 0.4;
    return 0.8 + 0.2 * t * t * (3 - 2 * t);
  }();
  return u < 0 ? -mag : mag;
}

// The curves of shape_curve on a run of values, one loop a curve, `V` holding
// as many lanes as the machine takes at once.
template <class V>
[[gnu::always_inline]] inline void shape_run(double* __restrict v, std::size_t n, double mode) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(double);
  const auto each = [&](auto curve) {
    // Only whole groups of lanes are handled, and a remainder would stay unshaped; hence the
    // callers' multiple of 4.
    for (std::size_t i = 0; i + kLanes <= n; i += kLanes) {
      V u;
      std::memcpy(&u, v + i, sizeof u);
      curve(u);
      std::memcpy(v + i, &u, sizeof u);
    }
  };
  if (mode < 0.5) {
    each([](V& u) { pm::tanh_in_place(u); });
  } else if (mode < 1.5) {
    each([](V& u) {
      const auto up = u >= V{};
      V t = up ? u : 1.3 * u;
      pm::tanh_in_place(t);
      u = up ? 0.95 * t : 0.85 * t;
    });
  } else if (mode < 2.5) {
    each([](V& u) {
      V a = u;
      pm::abs_in_place(a);
      u = u / (a + 1);
    });
  } else {
    each([](V& u) {
      V a = u;
      pm::abs_in_place(a);
      // Computed for every lane, even where t lies outside 0 to 1; the selections below discard
      // those results.
      const V t = (a - 0.8) / 0.4;
      const V knee = 0.8 + 0.2 * t * t * (3 - 2 * t);
      const V mag = a > V{} + 1.2 ? V{} + 1 : knee;
      u = a < V{} + 0.8 ? u : (u < V{} ? -mag : mag);
    });
  }
}

#ifdef STRANDEL_PAIR_MATH_AVX2
// Compiled for AVX2 whatever the rest of the build targets, so it may be called only after
// has_avx2() has said yes at run time.
__attribute__((target("avx2"))) void shape_run_avx2(double* v, std::size_t n, double mode) {
  shape_run<pm::Quad>(v, n, mode);
}
#endif

// `n` a multiple of 4.
void shape_all(double* v, std::size_t n, double mode) {
#ifdef STRANDEL_PAIR_MATH_AVX2
  if (pm::has_avx2()) return shape_run_avx2(v, n, mode);
#endif
  shape_run<Pair>(v, n, mode);
}

inline Pair load_frame(const float* s, std::size_t i) { return Pair{s[2 * i], s[2 * i + 1]}; }

}  // namespace

// Gives the scalar curve, while run uses the vector form; a change to a curve belongs in both
// shape_curve and shape_run.
double Saturation::shape(double u, double mode) { return shape_curve(u, mode); }

void Saturation::process(std::span<float> stereo) {
  params_.in_blocks(
      stereo.size() / 2, [&] { derive(); },
      [&](std::size_t from, std::size_t to) { run(stereo.data() + 2 * from, to - from); });
}

// Block-wise: up-sample the stretch, shape all its values in one loop, then
// down-sample. Each value is computed as the frame-by-frame form would.
void Saturation::run(float* __restrict s, std::size_t frames) {
  // Each work array starts with K frames of history, so the filters can reach back across the
  // stretch's start. They look back up to 7 frames, which K has to cover.
  constexpr std::size_t K = kKept;
  Pair up[K + kControlBlock], even[K + kControlBlock], odd[K + kControlBlock];
  // Per frame: even left, even right, odd left, odd right.
  alignas(32) double shaped[4 * kControlBlock];
  std::memcpy(up, hist_.up.data(), sizeof(double) * 2 * K);
  std::memcpy(even, hist_.even.data(), sizeof(double) * 2 * K);
  std::memcpy(odd, hist_.odd.data(), sizeof(double) * 2 * K);

  const auto& h = kHalfBand;
  // The taps are symmetric: pair the samples that share one.
  const Pair h0 = splat(h[0]), h2 = splat(h[2]), h4 = splat(h[4]), h6 = splat(h[6]),
             h7 = splat(h[7]);
  // The factor 2 makes up for each branch summing to 1/2: a steady 0.3 becomes 0.6 here and 0.3
  // again in both y0 and y1.
  for (std::size_t i = 0; i < frames; ++i) up[K + i] = pm::to_single(2 * load_frame(s, i));
  for (std::size_t i = 0; i < frames; ++i) {
    const Pair* u = up + K + i;
    const Pair y0 = h0 * (u[0] + u[-7]) + h2 * (u[-1] + u[-6]) + h4 * (u[-2] + u[-5]) +
                    h6 * (u[-3] + u[-4]);
    // The odd outputs meet only the odd taps, all zero but the centre one, so a single product
    // does.
    const Pair y1 = h7 * u[-3];
    const Pair both[2] = {y0 * drive_, y1 * drive_};
    std::memcpy(shaped + 4 * i, both, sizeof both);
  }
  shape_all(shaped, 4 * frames, mode_);
  for (std::size_t i = 0; i < frames; ++i) {
    Pair both[2];
    std::memcpy(both, shaped + 4 * i, sizeof both);
    even[K + i] = pm::to_single(both[0]);
    odd[K + i] = pm::to_single(both[1]);
  }
  for (std::size_t i = 0; i < frames; ++i) {
    const Pair* e = even + K + i;
    // Counted at the double rate, the centre tap reaches back 7 samples from 2i to 2(i - 4) + 1,
    // which is the odd value four frames earlier.
    const Pair z = h7 * odd[K + i - 4] + h0 * (e[0] + e[-7]) + h2 * (e[-1] + e[-6]) +
                   h4 * (e[-2] + e[-5]) + h6 * (e[-3] + e[-4]);
    const Pair out = (1 - mix_) * load_frame(s, i) + mix_ * z * compensation_;
    s[2 * i] = static_cast<float>(out[0]);
    s[2 * i + 1] = static_cast<float>(out[1]);
  }

  // Saves the last K frames for the next stretch. This also holds for a stretch shorter than K, as
  // part of the old history then moves down.
  std::memcpy(hist_.up.data(), up + frames, sizeof(double) * 2 * K);
  std::memcpy(hist_.even.data(), even + frames, sizeof(double) * 2 * K);
  std::memcpy(hist_.odd.data(), odd + frames, sizeof(double) * 2 * K);
}

}  // namespace strandel::audio_fx
