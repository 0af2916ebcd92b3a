#include "strandel/audio_fx/dynamics.h"

#include <algorithm>
#include <cmath>

#include "level.h"
#include "strandel/model.h"

namespace strandel::audio_fx {

namespace {

std::size_t ring_frames(double sample_rate, double seconds) {
  return static_cast<std::size_t>(std::ceil(seconds * sample_rate)) + 4;
}

template <std::size_t N>
void build(ParamSet<N>& set, const std::array<float, N>& doc,
           const std::array<ParamSpec, N>& specs, bool export_like, double sample_rate) {
  set.glide = Glide::for_rate(sample_rate);
  for (std::size_t i = 0; i < N; ++i) set.p[i] = StationParam(doc[i], specs[i], export_like);
}

template <std::size_t N>
void retarget(ParamSet<N>& set, const std::array<float, N>& doc) {
  for (std::size_t i = 0; i < N; ++i) set.p[i].retarget(doc[i]);
}

template <std::size_t N>
std::array<float, N> read_numbers(const model::AudioStation& s,
                                  const std::array<ParamSpec, N>& specs) {
  std::array<float, N> v{};
  for (std::size_t i = 0; i < N; ++i) v[i] = read_num(s, specs[i]);
  return v;
}

}  // namespace

// ---------------------------------------------------------------- delay

void StereoDelay::clear() { std::fill(ring_.begin(), ring_.end(), 0.0f); }

void StereoDelay::push(float l, float r, std::size_t lookahead, float& out_l, float& out_r) {
  ring_[2 * write_] = l;
  ring_[2 * write_ + 1] = r;
  const std::size_t read = (write_ + frames_ - lookahead) % frames_;
  out_l = ring_[2 * read];
  out_r = ring_[2 * read + 1];
  write_ = write_ + 1 == frames_ ? 0 : write_ + 1;
}

// ---------------------------------------------------------------- gate

const std::array<ParamSpec, Gate::kCount> Gate::kSpecs = {{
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
  build(params_, read_numbers(station, kSpecs), kSpecs, export_like, sample_rate);
  derive();
}

void Gate::update(const model::AudioStation& station) {
  retarget(params_, read_numbers(station, kSpecs));
}

void Gate::reset() {
  delay_.clear();
  envelope_ = 0;
  target_ = 0;
  hold_counter_ = 0;
  open_ = false;
}

void Gate::derive() {
  open_db_ = params_[kThreshold];
  close_db_ = open_db_ - params_[kHysteresis];
  attack_ = 1 - time_coef(sample_rate_, params_[kAttack]);
  release_ = 1 - time_coef(sample_rate_, params_[kRelease]);
  hold_frames_ = static_cast<std::uint64_t>(std::floor(sample_rate_ * params_[kHold] + 0.5));
  floor_ = db_gain(params_[kRange]);
  lookahead_ = lookahead_frames(sample_rate_, params_[kLookahead], delay_.frames(), 0);
}

void Gate::process(std::span<float> stereo) {
  const std::size_t frames = stereo.size() / 2;
  for (std::size_t i = 0; i < frames; ++i) {
    if (params_.tick()) derive();
    float* s = &stereo[2 * i];
    const double level = level_db(std::max(std::abs(double{s[0]}), std::abs(double{s[1]})));
    float dl, dr;
    delay_.push(s[0], s[1], lookahead_, dl, dr);
    if (level >= open_db_) {
      open_ = true;
      hold_counter_ = hold_frames_;
      target_ = 1;
    } else if (level < close_db_) {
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

const std::array<ParamSpec, Compressor::kCount> Compressor::kSpecs = {{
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
  auto v = read_numbers(s, Compressor::kSpecs);
  // Detection is a text: only "peak" leaves the RMS default.
  v[Compressor::kDetection] = s.str("detection") == "peak" ? 0.0f : 1.0f;
  return v;
}

}  // namespace

Compressor::Compressor(const model::AudioStation& station, bool export_like, double sample_rate)
    : sample_rate_(sample_rate),
      delay_(ring_frames(sample_rate, 0.01)),
      rms_coef_(1 - std::exp(-1.0 / (0.01 * sample_rate))) {
  build(params_, read_compressor(station), kSpecs, export_like, sample_rate);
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
  threshold_ = params_[kThreshold];
  ratio_ = params_[kRatio];
  knee_ = params_[kKnee];
  mix_ = params_[kMix];
  rms_ = params_[kDetection] > 0.5f;
  attack_ = time_coef(sample_rate_, params_[kAttack]);
  release_ = time_coef(sample_rate_, params_[kRelease]);
  lookahead_ = lookahead_frames(sample_rate_, params_[kLookahead], delay_.frames(), 0);
  makeup_ = db_gain(params_[kMakeup]);
}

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
  const std::size_t frames = stereo.size() / 2;
  for (std::size_t i = 0; i < frames; ++i) {
    if (params_.tick()) derive();
    float* s = &stereo[2 * i];
    float dl, dr;
    double p = std::max(std::abs(double{s[0]}), std::abs(double{s[1]}));
    delay_.push(s[0], s[1], lookahead_, dl, dr);
    if (rms_) {
      mean_square_ += (p * p - mean_square_) * rms_coef_;
      p = std::sqrt(std::max(mean_square_, 0.0));
    }
    const double wanted = wanted_reduction(level_db(p) - threshold_, ratio_, knee_);
    const double c = wanted > reduction_ ? attack_ : release_;
    reduction_ = reduction_ * c + wanted * (1 - c);
    const double g = db_gain(-reduction_) * makeup_;
    const double wet = mix_ * g + (1 - mix_);
    s[0] = static_cast<float>(dl * wet);
    s[1] = static_cast<float>(dr * wet);
  }
}

// ---------------------------------------------------------------- limiter

const std::array<ParamSpec, Limiter::kCount> Limiter::kSpecs = {{
    {"ceiling", -1, -24, 0},
    {"release", 0.05f, 0.005f, 1},
    {"lookahead", 0.003f, 0.0005f, 0.005f},
    {"autoRelease", 1, 0, 1},
}};

namespace {

std::array<float, Limiter::kCount> read_limiter(const model::AudioStation& s) {
  auto v = read_numbers(s, Limiter::kSpecs);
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
  pending_.resize(delay_.frames() + 1);
  build(params_, read_limiter(station), kSpecs, export_like, sample_rate);
  derive();
}

void Limiter::update(const model::AudioStation& station) {
  retarget(params_, read_limiter(station));
}

void Limiter::reset() {
  delay_.clear();
  prev_[0] = prev_[1] = 0;
  gain_ = 1;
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
      p = std::max({p, std::abs(q), std::abs(x), std::abs(q + 0.25 * d), std::abs(q + 0.5 * d),
                    std::abs(q + 0.75 * d)});
      prev_[ch] = s[ch];
    }
    const double wanted = (p > ceiling_ && p > 1e-9) ? ceiling_ / p : 1.0;

    // Keep the smallest wanted gain of the frames that have not left the
    // delay line yet: the gain may only recover once they are out.
    while (pending_size_ > 0 && pending_[pending_head_].frame + lookahead_ < frame_) {
      pending_head_ = pending_head_ + 1 == cap ? 0 : pending_head_ + 1;
      --pending_size_;
    }
    while (pending_size_ > 0 &&
           pending_[(pending_head_ + pending_size_ - 1) % cap].wanted >= wanted) {
      --pending_size_;
    }
    if (pending_size_ == cap) {  // only when the look-ahead shrank; drop the oldest
      pending_head_ = pending_head_ + 1 == cap ? 0 : pending_head_ + 1;
      --pending_size_;
    }
    pending_[(pending_head_ + pending_size_) % cap] = {frame_, wanted};
    ++pending_size_;
    const double window_min = pending_[pending_head_].wanted;
    ++frame_;

    if (wanted < gain_) {
      gain_ = wanted;
    } else {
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

const std::array<ParamSpec, Saturation::kCount> Saturation::kSpecs = {{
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
  auto v = read_numbers(s, Saturation::kSpecs);
  const auto mode = s.str("mode");
  v[Saturation::kMode] = mode == "tube" ? 1.0f : mode == "transistor" ? 2.0f : mode == "hard" ? 3.0f : 0.0f;
  return v;
}

}  // namespace

double Saturation::Ring::push(float x) {
  v[write] = x;
  double y = 0;
  std::size_t idx = write;
  for (std::size_t k = 0; k < kTaps; ++k) {
    y += kHalfBand[k] * v[idx];
    idx = idx == 0 ? kTaps - 1 : idx - 1;
  }
  write = write + 1 == kTaps ? 0 : write + 1;
  return y;
}

Saturation::Saturation(const model::AudioStation& station, bool export_like, double sample_rate) {
  build(params_, read_saturation(station), kSpecs, export_like, sample_rate);
  derive();
}

void Saturation::update(const model::AudioStation& station) {
  retarget(params_, read_saturation(station));
}

void Saturation::reset() {
  for (auto* rings : {up_, down_}) {
    for (int ch = 0; ch < 2; ++ch) rings[ch].v.fill(0.0f);
  }
}

void Saturation::derive() {
  drive_ = db_gain(params_[kDrive]);
  compensation_ = 1 / std::sqrt(std::max(drive_, 1.0));
  mix_ = params_[kMix];
  mode_ = params_[kMode];
}

double Saturation::shape(double u, double mode) {
  if (mode < 0.5) return std::tanh(u);
  if (mode < 1.5) return u >= 0 ? 0.95 * std::tanh(u) : 0.85 * std::tanh(1.3 * u);
  if (mode < 2.5) return u / (std::abs(u) + 1);
  const double a = std::abs(u);
  if (a < 0.8) return u;
  const double mag = a > 1.2 ? 1.0 : [&] {
    const double t = (a - 0.8) / 0.4;
    return 0.8 + 0.2 * t * t * (3 - 2 * t);
  }();
  return u < 0 ? -mag : mag;
}

void Saturation::process(std::span<float> stereo) {
  const std::size_t frames = stereo.size() / 2;
  for (std::size_t i = 0; i < frames; ++i) {
    if (params_.tick()) derive();
    for (int ch = 0; ch < 2; ++ch) {
      float& s = stereo[2 * i + ch];
      const double x = s;
      const double y0 = up_[ch].push(static_cast<float>(2 * x));
      const double y1 = up_[ch].push(0.0f);
      const double u0 = shape(y0 * drive_, mode_);
      const double u1 = shape(y1 * drive_, mode_);
      const double z = down_[ch].push(static_cast<float>(u0));
      Ring& d = down_[ch];
      d.v[d.write] = static_cast<float>(u1);
      d.write = d.write + 1 == kTaps ? 0 : d.write + 1;
      s = static_cast<float>((1 - mix_) * x + mix_ * z * compensation_);
    }
  }
}

}  // namespace strandel::audio_fx
