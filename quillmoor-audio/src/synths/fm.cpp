/*
 * Each output sample comes from four phase-modulated operators whose links are set by a routing
 * table, then passes through a low-pass filter and an amplitude envelope. set_param clamps a value
 * into its field and derive() turns the fields into cached envelope shapes and filter
 * coefficients, which render_voice reads for every sample. start and release only change the state
 * held in a voice, so the sound itself changes at the next render. render_sample hands
 * render_voice to the voice pool's mix as the function that renders one voice.
 */
#include "quillmoor/audio/synths/fm.h"

#include <charconv>
#include <cmath>

namespace quillmoor::audio::synths {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Sorted names, each accepted by set_param. filter_cutoff and tone_hz reach the same field, as do
// filter_res and resonance.
constexpr std::array<std::string_view, 40> kNames{
    "algorithm",   "attack",      "bpm",        "decay",      "feedback",    "filter_cutoff", "filter_env",
    "filter_res",  "glide_time",  "muted",      "op1_attack", "op1_decay",   "op1_level",     "op1_ratio",
    "op1_release", "op1_sustain", "op2_attack", "op2_decay",  "op2_level",   "op2_ratio",     "op2_release",
    "op2_sustain", "op3_attack",  "op3_decay",  "op3_level",  "op3_ratio",   "op3_release",   "op3_sustain",
    "op4_attack",  "op4_decay",   "op4_level",  "op4_ratio",  "op4_release", "op4_sustain",   "release",
    "resonance",   "sustain",     "tone_hz",    "volume",     "waveform"};

// Routing of one algorithm: the sources added to each operator's input,
// which operators take the selected waveform, and the output mix.
struct Routing {
  std::array<std::array<bool, 4>, 4> feeds;  // feeds[a][b]: m_a into operator b (0-based)
  std::array<bool, 4> shaped;
  std::array<bool, 4> out;
};

// Operators are numbered from 1 in the arguments and from 0 in the arrays, so the link {4, 3} sets
// feeds[3][2].
constexpr Routing route(std::initializer_list<std::pair<int, int>> links, std::initializer_list<int> shaped,
                        std::initializer_list<int> out) {
  Routing r{};
  for (auto [a, b] : links) r.feeds[a - 1][b - 1] = true;
  for (int k : shaped) r.shaped[k - 1] = true;
  for (int k : out) r.out[k - 1] = true;
  return r;
}

// Indexed by algorithm_, 0 to 7. Each link must run from a higher operator to a lower one, because
// render_voice computes 4 down to 1 in a single pass and an upward link would reach an input
// already used. Each entry also needs at least one output, since the mix is divided by their
// number.
constexpr std::array<Routing, 8> kRoutings{
    route({{4, 3}, {3, 2}, {2, 1}}, {1}, {1}),
    route({{3, 2}, {2, 1}, {4, 1}}, {1}, {1}),
    route({{4, 3}, {2, 1}}, {1}, {3, 1}),
    route({{4, 2}, {2, 1}, {3, 1}}, {1}, {1}),
    route({{4, 3}}, {1, 2}, {3, 2, 1}),
    route({{4, 3}, {4, 2}, {4, 1}}, {1, 2}, {3, 2, 1}),
    route({{4, 3}, {3, 2}}, {1}, {2, 1}),
    route({}, {1, 2, 3, 4}, {4, 3, 2, 1}),
};

// Polynomial band-limiting step correction.
float blep(float x, float dt) {
  // x is the phase in cycles and dt the phase step per sample. Just after the wrap the correction
  // climbs from -1 to 0: with dt = 0.1 and x = 0.05, z is 0.5 and the result -0.25.
  if (x < dt) {
    const float z = x / dt;
    return 2 * z - z * z - 1;
  }
  // Just before the wrap it climbs from 0 to 1; x = 0.95 with dt = 0.1 gives 0.25. Elsewhere the
  // waveform needs no correction.
  if (x > 1 - dt) {
    const float z = (x - 1) / dt;
    return z * z + 2 * z + 1;
  }
  return 0;
}

// "op" + an unsigned decimal (optional "+", leading zeros) + "_" + suffix.
bool operator_name(std::string_view name, int& op, std::string_view& suffix) {
  // "op+03_level" gives op = 2 and suffix "level". On false both outputs stay untouched; on true
  // the suffix may still be unknown, which the caller has to check.
  if (!name.starts_with("op")) return false;
  name.remove_prefix(2);
  if (name.starts_with('+')) name.remove_prefix(1);
  const auto bar = name.find('_');
  if (bar == std::string_view::npos || bar == 0) return false;
  std::string_view digits = name.substr(0, bar);
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // One digit must remain once leading zeros are gone, so "op12_level" and "op0_level" are both
  // refused.
  if (digits.size() != 1 || digits[0] < '1' || digits[0] > '4') return false;
  op = digits[0] - '1';
  suffix = name.substr(bar + 1);
  return true;
}

}  // namespace

std::span<const std::string_view> FmSynth::param_names() { return kNames; }

FmSynth::FmSynth(std::uint32_t rate) : rate_(rate) { derive(); }

// Has to follow any change to the envelope or filter fields, because rendering uses only the
// cached results for the envelopes. Voices already sounding pick up the new shapes at their next
// sample.
void FmSynth::derive() {
  const float dt = 1.0f / float(rate_);
  for (int k = 0; k < 4; ++k)
    op_shape_[k] = EnvShape::make(dt, op_attack_[k], op_decay_[k], op_sustain_[k], op_release_[k]);
  shape_ = EnvShape::make(dt, attack_, decay_, sustain_, release_);
  fixed_filter_ = SvfCoeffs::make(cutoff_, rate_, resonance_);
}

bool FmSynth::set_param(std::string_view name, float value) {
  const auto put = [&](float& field, float lo, float hi) { field = std::clamp(value, lo, hi); };
  int op = 0;
  std::string_view suffix;
  // A name that parses as an operator but has an unknown suffix returns false here and is not
  // tried against the plain names below.
  if (operator_name(name, op, suffix)) {
    if (suffix == "ratio") put(ratio_[op], 0, 16);
    else if (suffix == "level") put(level_[op], 0, 1);
    else if (suffix == "attack") put(op_attack_[op], 0.001f, 5);
    else if (suffix == "decay") put(op_decay_[op], 0.001f, 5);
    else if (suffix == "sustain") put(op_sustain_[op], 0, 1);
    else if (suffix == "release") put(op_release_[op], 0.001f, 10);
    else return false;
  } else if (name == "algorithm") {
    // Truncation comes before the clamp: 2.9 selects 2, -3 selects 0 and 12 selects 7, which keeps
    // the index inside kRoutings.
    algorithm_ = std::uint32_t(std::clamp(std::trunc(value), 0.0f, 7.0f));
  } else if (name == "waveform") {
    const float w = std::trunc(value);
    // Any value that truncates to neither 0 nor 1 selects 2, the sine.
    waveform_ = w == 0.0f ? 0 : w == 1.0f ? 1 : 2;
  } else if (name == "feedback") put(feedback_, 0, 1);
  else if (name == "filter_cutoff" || name == "tone_hz") put(cutoff_, 20, 20000);
  else if (name == "resonance" || name == "filter_res") put(resonance_, 0.5f, 20);
  else if (name == "filter_env") put(filter_env_, 0, 1);
  else if (name == "attack") put(attack_, 0.001f, 5);
  else if (name == "decay") put(decay_, 0.001f, 5);
  else if (name == "sustain") put(sustain_, 0, 1);
  else if (name == "release") put(release_, 0.001f, 10);
  else if (name == "glide_time") put(glide_time_, 0, 1);
  else if (name == "volume") put(volume_, 0, 1.5f);
  else if (name == "bpm") put(voices_.bpm, 20, 300);
  else if (name == "muted") muted_ = value > 0.5f;
  else return false;
  derive();
  return true;
}

void FmSynth::start(FmVoice& v, std::int32_t note, float velocity) {
  const float f = midi_hz(float(note));
  // Must be read before the gate is set below: only a voice that is still held glides, a released
  // or new one jumps to its pitch.
  const bool glide = v.gate && glide_time_ > 0.001f;
  for (int k = 0; k < 4; ++k) {
    FmOperator& o = v.ops[k];
    o.target = f * ratio_[k];
    if (!glide || !(o.freq > 0)) {
      o.freq = o.target;
      o.step = 0;
    } else {
      // The glide is linear in hertz. From 220 to 440 over 0.1 s at 48000 samples a second, it
      // takes 4800 steps of about 0.046 Hz.
      o.step = (o.target - o.freq) / (glide_time_ * float(rate_));
    }
    o.env.start();
  }
  v.amp.start();
  v.filter_env.start();
  v.gate = true;
  v.velocity = std::clamp(velocity, 0.0f, 1.0f);
}

void FmSynth::release(FmVoice& v, Release) {
  // A second release is ignored, so envelopes already in their release are not told to release
  // again.
  if (!v.gate) return;
  for (auto& o : v.ops) o.env.release();
  v.amp.release();
  v.filter_env.release();
  v.gate = false;
}

float FmSynth::render_voice(FmVoice& v) {
  if (v.amp.idle() && !v.gate) return 0.0f;
  for (int k = 0; k < 4; ++k) v.ops[k].env.advance(op_shape_[k]);
  const Routing& r = kRoutings[algorithm_];
  // Operator 4 modulates itself with its own output from the previous sample, scaled by feedback_;
  // the other inputs start at zero and fill up as the loop runs.
  std::array<float, 4> input{0, 0, 0, feedback_ * v.feedback};
  std::array<float, 4> m{};
  for (int k = 3; k >= 0; --k) {
    FmOperator& o = v.ops[k];
    if (o.step != 0) {
      o.freq += o.step;
      // A step may overshoot, so the test covers both directions and then lands exactly on the
      // target.
      if ((o.step > 0 && o.freq >= o.target) || (o.step < 0 && o.freq <= o.target)) {
        o.freq = o.target;
        o.step = 0;
      }
    }
    float value = 0;
    if (o.freq > 0) {
      const float u = input[k];
      const float inc = o.freq / float(rate_);
      // Unshaped operators stay sines whatever the waveform setting. Here the input is a phase
      // offset in radians.
      if (!r.shaped[k] || waveform_ == 2) {
        value = std::sin(float(double(u) + kTwoPi * o.phase));
      } else {
        // The saw and square need a phase in cycles, so radians are divided by two pi. Subtracting
        // the floor also wraps negative values: -0.25 becomes 0.75.
        double t = o.phase + double(u) / kTwoPi;
        t -= std::floor(t);
        const auto tf = float(t);
        if (waveform_ == 0) {
          value = (2 * tf - 1) - blep(tf, inc);
        } else {
          // The square rises at phase 0 and falls at 0.5. t2 is the phase moved by half a cycle,
          // so the second correction lands on the falling edge.
          float t2 = tf + 0.5f;
          if (t2 >= 1) t2 -= 1;
          value = (tf < 0.5f ? 1.0f : -1.0f) + blep(tf, inc) - blep(t2, inc);
        }
      }
      o.phase += double(inc);
      if (o.phase >= 1) o.phase -= 1;
    }
    // With a frequency of zero, as a ratio of 0 gives, value stays 0 and the phase holds still,
    // but the envelope has still moved on.
    m[k] = level_[k] * o.env.level * value;
    for (int b = 0; b < 4; ++b)
      if (r.feeds[k][b]) input[b] += m[k];
  }
  v.feedback = m[3];
  float s = 0;
  int outs = 0;
  for (int k = 3; k >= 0; --k)
    if (r.out[k]) {
      s += m[k];
      ++outs;
    }
  // Averaging over the output operators keeps a routing with three or four of them from being
  // louder just for their number.
  s /= float(outs);
  v.amp.advance(shape_);
  v.filter_env.advance(shape_);
  float y;
  if (filter_env_ > 0.0f) {
    // The envelope opens the filter from cutoff_ towards 20000 Hz: a cutoff of 1000, an amount of
    // 0.5 and a full envelope give 10500.
    const float fc = cutoff_ + (20000.0f - cutoff_) * filter_env_ * v.filter_env.level;
    y = v.filter.lowpass(s, SvfCoeffs::make(fc, rate_, resonance_));
  } else {
    y = v.filter.lowpass(s, fixed_filter_);
  }
  return v.amp.level * y * v.velocity * volume_;
}

float FmSynth::render_sample(std::int64_t frame, bool playing) {
  // Muting skips mix altogether, so render_voice does not run and the envelopes and phases stay
  // where they are.
  if (muted_) return 0.0f;
  return voices_.mix(*this, frame, playing, rate_, [this](FmVoice& v) { return render_voice(v); });
}

}  // namespace quillmoor::audio::synths
