/*
 * Computes second-order filter coefficients and runs interleaved stereo audio through them in
 * place, gliding smoothly when parameters change. Coefs::web turns a filter type, frequency, q and
 * gain into coefficients; a SmoothBiquad holds current and target parameters plus each channel's
 * history. retarget only sets goals, and the gliding happens inside run_cascade, which process
 * also uses for a single section. It cuts the buffer into runs with fixed coefficients, copies
 * each section's coefficients and history into a Lane, filters with filter_run and writes the
 * history back, so consecutive buffers continue seamlessly.
 */
#include "strandel/audio_fx/biquad.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "strandel/audio_fx/pair_math.h"

namespace strandel::audio_fx {

// Matching is exact and case-sensitive; other text gives nullopt rather than a default type.
std::optional<FilterType> parse_filter_type(std::string_view text) {
  if (text == "lowpass") return FilterType::lowpass;
  if (text == "highpass") return FilterType::highpass;
  if (text == "bandpass") return FilterType::bandpass;
  if (text == "lowshelf") return FilterType::lowshelf;
  if (text == "highshelf") return FilterType::highshelf;
  if (text == "peaking") return FilterType::peaking;
  if (text == "notch") return FilterType::notch;
  if (text == "allpass") return FilterType::allpass;
  return std::nullopt;
}

namespace {

Coefs constant(double b0) {
  Coefs c;
  c.b0 = b0;
  return c;
}

// Dividing through by a0 lets section_step do without a division per frame.
Coefs normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
  Coefs c;
  c.b0 = b0 / a0;
  c.b1 = b1 / a0;
  c.b2 = b2 / a0;
  c.a1 = a1 / a0;
  c.a2 = a2 / a0;
  return c;
}

}  // namespace

// Follows the Web Audio filter formulas. The meaning of q depends on the type: decibels for
// lowpass and highpass, a plain ratio for bandpass, notch, allpass and peaking, and ignored by
// both shelves.
Coefs Coefs::web(FilterType type, float frequency, float q, float gain_db, double sample_rate) {
  const double nyquist = sample_rate / 2;
  double freq = static_cast<double>(frequency);
  if (std::isnan(freq)) freq = 0;
  // Frequency as a fraction of Nyquist: at 48000 Hz, 12000 gives 0.5, and 30000 is clamped to 1.
  // NaN has already become 0, since it would pass through the clamp.
  const double f = std::min(std::max(freq, 0.0), nyquist) / nyquist;
  // The divisor is 40 because the shelf and peaking formulas reach a gain of a squared. For +6 dB,
  // a is about 1.41 and a2 about 2.0, the full linear gain.
  const double a = std::pow(10.0, static_cast<double>(gain_db) / 40);
  const double a2 = a * a;
  const double qd = static_cast<double>(q);

  // At either edge sin(w) is 0 and the poles would land on the unit circle, so the filter's limit
  // is returned as a plain gain. A lowshelf at Nyquist, for example, covers the whole spectrum and
  // becomes a2.
  if (f <= 0 || f >= 1) {
    const bool low = f <= 0;
    switch (type) {
      case FilterType::lowpass: return constant(low ? 0 : 1);
      case FilterType::highpass: return constant(low ? 1 : 0);
      case FilterType::bandpass: return constant(0);
      case FilterType::notch:
      case FilterType::allpass:
      case FilterType::peaking: return constant(1);
      case FilterType::lowshelf: return constant(low ? 1 : a2);
      case FilterType::highshelf: return constant(low ? a2 : 1);
    }
  }

  const double w = std::numbers::pi * f;
  const double cw = std::cos(w);
  const double sw = std::sin(w);

  switch (type) {
    case FilterType::lowpass: {
      // With q = 0 dB at a quarter of the sample rate, alpha is 0.5 and a0 is 1.5, giving b0 =
      // 1/3, b1 = 2/3, b2 = 1/3 and a2 = 1/3: unity gain at DC.
      const double alpha = sw / (2 * std::pow(10.0, qd / 20));
      const double b1 = 1 - cw;
      return normalised(b1 / 2, b1, b1 / 2, 1 + alpha, -2 * cw, 1 - alpha);
    }
    case FilterType::highpass: {
      const double alpha = sw / (2 * std::pow(10.0, qd / 20));
      const double b1 = 1 + cw;
      return normalised(b1 / 2, -b1, b1 / 2, 1 + alpha, -2 * cw, 1 - alpha);
    }
    case FilterType::lowshelf: {
      const double alpha = sw / 2 * std::sqrt(2.0);
      const double k = 2 * std::sqrt(a) * alpha;
      return normalised(a * ((a + 1) - (a - 1) * cw + k), 2 * a * ((a - 1) - (a + 1) * cw),
                        a * ((a + 1) - (a - 1) * cw - k), (a + 1) + (a - 1) * cw + k,
                        -2 * ((a - 1) + (a + 1) * cw), (a + 1) + (a - 1) * cw - k);
    }
    case FilterType::highshelf: {
      const double alpha = sw / 2 * std::sqrt(2.0);
      const double k = 2 * std::sqrt(a) * alpha;
      return normalised(a * ((a + 1) + (a - 1) * cw + k), -2 * a * ((a - 1) + (a + 1) * cw),
                        a * ((a + 1) + (a - 1) * cw - k), (a + 1) - (a - 1) * cw + k,
                        2 * ((a - 1) - (a + 1) * cw), (a + 1) - (a - 1) * cw - k);
    }
    default: break;
  }

  const double qq = std::max(qd, 0.0);
  // A q of zero would divide by zero below. These constants are what each formula tends to as
  // alpha grows without bound.
  if (qq <= 0) {
    switch (type) {
      case FilterType::bandpass: return constant(1);
      case FilterType::notch: return constant(0);
      case FilterType::allpass: return constant(-1);
      default: return constant(a2);  // peaking
    }
  }
  const double alpha = sw / (2 * qq);
  switch (type) {
    case FilterType::bandpass:
      return normalised(alpha, 0, -alpha, 1 + alpha, -2 * cw, 1 - alpha);
    case FilterType::notch:
      return normalised(1, -2 * cw, 1, 1 + alpha, -2 * cw, 1 - alpha);
    case FilterType::allpass:
      return normalised(1 - alpha, -2 * cw, 1 + alpha, 1 + alpha, -2 * cw, 1 - alpha);
    default:  // peaking
      return normalised(1 + alpha * a, -2 * cw, 1 - alpha * a, 1 + alpha / a, -2 * cw,
                        1 - alpha / a);
  }
}

// Current values start at their targets, so nothing glides at first. k_ is the share of the
// remaining distance kept per 16-frame step: 0.02 s at 48000 Hz gives exp(-16/960), about 0.983,
// so after glide_seconds about 37% of the distance is left.
SmoothBiquad::SmoothBiquad(FilterType type, float frequency, float q, float gain_db,
                           double sample_rate, double glide_seconds)
    : freq_(frequency),
      q_(q),
      gain_(gain_db),
      freq_target_(frequency),
      q_target_(q),
      gain_target_(gain_db),
      sample_rate_(sample_rate),
      k_(std::exp(-16.0 / (glide_seconds * sample_rate))),
      type_(type) {
  recompute();
}

void SmoothBiquad::recompute() {
  coefs_ = Coefs::web(type_, static_cast<float>(freq_), static_cast<float>(q_),
                      static_cast<float>(gain_), sample_rate_);
}

void SmoothBiquad::retarget(FilterType type, float frequency, float q, float gain_db) {
  // A new type takes effect at once, without a glide, but the channel history is kept.
  if (type != type_) {
    type_ = type;
    freq_ = freq_target_ = frequency;
    q_ = q_target_ = q;
    gain_ = gain_target_ = gain_db;
    settled_ = true;
    recompute();
    return;
  }
  // Repeating the current targets leaves a running glide undisturbed. Zeroing the counter makes
  // run_cascade take the first step on the next frame it processes.
  if (frequency != freq_target_ || q != q_target_ || gain_db != gain_target_) {
    freq_target_ = frequency;
    q_target_ = q;
    gain_target_ = gain_db;
    settled_ = false;
    counter_ = 0;
  }
}

void SmoothBiquad::glide_step() {
  bool snapped = true;
  const auto move = [&](double& cur, float target) {
    const double t = target;
    const double next = (cur - t) * k_ + t;
    // The exponential approach alone could linger just short of its target, so a close value snaps
    // to it: within 0.001 for a target of 1000, or within 1e-9 for a target of 0, where a purely
    // relative tolerance would vanish.
    if (std::abs(next - t) <= std::max(std::abs(t), 0.001) * 1e-6) {
      cur = t;
    } else {
      cur = next;
      snapped = false;
    }
  };
  move(freq_, freq_target_);
  move(q_, q_target_);
  move(gain_, gain_target_);
  // Gliding ends only when all three values have snapped in the same step.
  if (snapped) settled_ = true;
  recompute();
}

void SmoothBiquad::clear() { mem_[0] = mem_[1] = Memory{}; }

// Decaying feedback can sink into subnormal floats, which many processors handle slowly.
// run_cascade does not call this itself.
void SmoothBiquad::flush_tiny() {
  constexpr float kTiny = std::numeric_limits<float>::min();
  for (auto& m : mem_) {
    for (double* v : {&m.x1, &m.x2, &m.y1, &m.y2}) {
      if (std::abs(static_cast<float>(*v)) < kTiny) *v = 0;
    }
  }
}

namespace {

// Both channels of a section side by side; each lane computes exactly what
// the scalar formula would.
using pair_math::Pair;

struct Lane {
  Pair b0, b1, b2, a1, a2;
  Pair x1, x2, y1, y2;
};

inline Pair load_frame(const float* s, std::size_t i) { return Pair{s[2 * i], s[2 * i + 1]}; }

inline void store_frame(float* s, std::size_t i, Pair v) {
  s[2 * i] = static_cast<float>(v[0]);
  s[2 * i + 1] = static_cast<float>(v[1]);
}

// One frame through one section; the output is kept at single precision.
inline Pair section_step(Lane& l, Pair x) {
  // Direct form I. The output is computed before the history shifts, and each older slot is filled
  // before the newer one is overwritten.
  const Pair y = l.b0 * x + l.b1 * l.x1 + l.b2 * l.x2 - l.a1 * l.y1 - l.a2 * l.y2;
  const Pair out = pair_math::to_single(y);
  l.x2 = l.x1;
  l.x1 = x;
  l.y2 = l.y1;
  // The rounded output is fed back, so the recursion uses the same value the next section
  // receives.
  l.y1 = out;
  return out;
}

// Sections in series over a run of frames, skewed: at step t section k works
// on frame t - k, taking what section k - 1 produced one step earlier. The
// sections of one step then depend on nothing of each other, so their
// recursions overlap instead of waiting on one another, and every section
// still sees its frames in order, computing exactly what it would alone.
template <std::size_t N>
void filter_run(Lane* lanes, float* __restrict s, std::size_t frames) {
  Lane l[N];
  for (std::size_t k = 0; k < N; ++k) l[k] = lanes[k];
  // Too few frames to fill the skew, so each frame passes through all sections in turn, with the
  // same result.
  if (frames < N) {
    for (std::size_t i = 0; i < frames; ++i) {
      Pair x = load_frame(s, i);
      for (std::size_t k = 0; k < N; ++k) x = section_step(l[k], x);
      store_frame(s, i, x);
    }
  } else {
    // in[k]: what section k takes at the next step. Within a step the
    // sections run from the last to the first, so in[k + 1] is consumed
    // before section k overwrites it.
    Pair in[N];
    // Steps that run only sections lo..hi: filling and draining the skew.
    const auto partial_step = [&](std::size_t t, std::size_t lo, std::size_t hi) {
      if (hi == N - 1) store_frame(s, t - hi, section_step(l[hi], in[hi]));
      // The cap at N - 2 keeps in[k + 1] within the array, and the test before the decrement lets
      // the unsigned index stop correctly at 0.
      for (std::size_t k = std::min(hi, N - 2) + 1; k-- > lo;) {
        in[k + 1] = section_step(l[k], k == 0 ? load_frame(s, t) : in[k]);
      }
    };
    // With N = 3, step 0 runs section 0 on frame 0, and step 1 runs section 1 on frame 0 and
    // section 0 on frame 1. Step 2 is the first full one and stores frame 0.
    for (std::size_t t = 0; t + 1 < N; ++t) partial_step(t, 0, t);
    // Working in place is sound because the frame written never lies ahead of the frame read.
    for (std::size_t t = N - 1; t < frames; ++t) {
      store_frame(s, t - (N - 1), section_step(l[N - 1], N == 1 ? load_frame(s, t) : in[N - 1]));
#pragma GCC unroll 8
      for (std::size_t j = 2; j <= N; ++j) {
        const std::size_t k = N - j;
        in[k + 1] = section_step(l[k], k == 0 ? load_frame(s, t) : in[k]);
      }
    }
    // Drains the skew: with N = 3 and 10 frames, step 10 runs sections 2 and 1, and step 11 runs
    // section 2 alone to store frame 9.
    for (std::size_t t = frames; t < frames + N - 1; ++t) partial_step(t, t - frames + 1, N - 1);
  }
  for (std::size_t k = 0; k < N; ++k) lanes[k] = l[k];
}

}  // namespace

void SmoothBiquad::process(std::span<float> stereo) {
  SmoothBiquad* self = this;
  run_cascade(&self, 1, stereo);
}

// The sections must be distinct objects and count at most kMaxCascade, the size of lanes. An odd
// trailing sample is left untouched.
void SmoothBiquad::run_cascade(SmoothBiquad* const* sections, std::size_t count,
                               std::span<float> stereo) {
  if (count == 0) return;
  std::size_t frames = stereo.size() / 2;
  float* s = stereo.data();
  Lane lanes[kMaxCascade];
  while (frames > 0) {
    // Longest stretch in which no section takes a glide step.
    std::size_t run = frames;
    for (std::size_t k = 0; k < count; ++k) {
      SmoothBiquad& sec = *sections[k];
      if (sec.settled_) continue;
      if (sec.counter_ == 0) {
        sec.glide_step();
        sec.counter_ = 16;  // this frame and the 15 that follow
      }
      // Counters of 5 and 16 with 100 frames left give a run of 5, then one of 11 after the first
      // section steps again. Counters persist between calls, so splitting a buffer does not move
      // the glide steps.
      run = std::min<std::size_t>(run, sec.counter_);
    }
    // Must follow the loop above, whose glide steps may have changed the coefficients.
    for (std::size_t k = 0; k < count; ++k) {
      const SmoothBiquad& sec = *sections[k];
      const Coefs& c = sec.coefs_;
      lanes[k] = {Pair{c.b0, c.b0}, Pair{c.b1, c.b1}, Pair{c.b2, c.b2}, Pair{c.a1, c.a1},
                  Pair{c.a2, c.a2}, Pair{sec.mem_[0].x1, sec.mem_[1].x1},
                  Pair{sec.mem_[0].x2, sec.mem_[1].x2}, Pair{sec.mem_[0].y1, sec.mem_[1].y1},
                  Pair{sec.mem_[0].y2, sec.mem_[1].y2}};
    }
    // Makes the count a compile-time constant, so the loops over sections have a fixed length.
    switch (count) {
      case 1: filter_run<1>(lanes, s, run); break;
      case 2: filter_run<2>(lanes, s, run); break;
      case 3: filter_run<3>(lanes, s, run); break;
      case 4: filter_run<4>(lanes, s, run); break;
      case 5: filter_run<5>(lanes, s, run); break;
      case 6: filter_run<6>(lanes, s, run); break;
      case 7: filter_run<7>(lanes, s, run); break;
      default: filter_run<8>(lanes, s, run); break;
    }
    for (std::size_t k = 0; k < count; ++k) {
      SmoothBiquad& sec = *sections[k];
      const Lane& l = lanes[k];
      for (int ch = 0; ch < 2; ++ch) sec.mem_[ch] = {l.x1[ch], l.x2[ch], l.y1[ch], l.y2[ch]};
      // Cannot wrap below zero, as run was limited to the counter of every unsettled section.
      if (!sec.settled_) sec.counter_ -= static_cast<std::uint32_t>(run);
    }
    s += 2 * run;
    frames -= run;
  }
}

}  // namespace strandel::audio_fx
