/*
 * A sine or triangle and a sine one octave lower are mixed, saturated, freed of their constant
 * offset and sent through a four-stage resonant ladder filter before the amplitude envelope. The
 * sound settings live together in p_, which a preset replaces as a whole and set_param changes one
 * by one; both then call derive(). render_voice runs this chain for one voice and one sample,
 * keeping phases, offset filter and ladder in the voice.
 */
#include "quillmoor/audio/synths/warmbass.h"

#include <cmath>

namespace quillmoor::audio::synths {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Scales the signal before the ladder's soft curve, and g divides by it again. For small values
// the two cancel, leaving the ladder close to linear.
constexpr float kT = 0.000025f;

// Several names share a field: body_amount is pitch_env_depth, body_freq is pitch_env_decay,
// tone_hz is filter_cutoff and resonance is filter_res.
constexpr std::array<std::string_view, 23> kNames{
    "attack",          "body_amount",     "body_freq",  "bpm",          "decay",      "detune",
    "drive",           "filter_cutoff",   "filter_env", "filter_res",   "glide_time", "muted",
    "pitch_env_decay", "pitch_env_depth", "preset",     "release",      "resonance",  "sat_type",
    "sub_mix",         "sustain",         "tone_hz",    "use_triangle", "volume"};

// The values follow the field order of WarmBassPreset, so reordering that struct would silently
// change the sounds. The row number is the preset number.
constexpr std::array<WarmBassPreset, 8> kPresets{{
    {0, 0, 0.7f, 0.2f, 350, 0.1f, 0.1f, 0, 50, 0.005f, 1.2f, 0.5f, 0.3f, 0, 0.8f, false},
    {0, 0.2f, 0.45f, 0.3f, 600, 0.25f, 0.2f, 0, 50, 0.005f, 0.8f, 0.45f, 0.2f, 0, 0.75f, true},
    {1, 0.1f, 0.4f, 0.2f, 500, 0.2f, 0.1f, 0, 50, 0.012f, 0.5f, 0.55f, 0.3f, 0.08f, 0.75f, true},
    {0, 0, 0.65f, 0.4f, 400, 0.1f, 0, 0.6f, 90, 0.001f, 1.5f, 0.4f, 0.4f, 0, 0.85f, false},
    {2, 0.15f, 0.3f, 0.45f, 900, 0.35f, 0.55f, 0, 50, 0.003f, 0.5f, 0.35f, 0.18f, 0, 0.8f, true},
    {1, 0.05f, 0.55f, 0.1f, 250, 0.05f, 0.2f, 0, 50, 0.3f, 1.5f, 0.7f, 1.2f, 0, 0.72f, false},
    {1, 0.08f, 0.35f, 0.25f, 700, 0.2f, 0.25f, 0, 50, 0.02f, 0.8f, 0.55f, 0.35f, 0.18f, 0.75f, true},
    {0, 0, 0.45f, 0.25f, 350, 0.18f, 0.3f, 0, 50, 0.008f, 0.45f, 0.3f, 0.2f, 0, 0.78f, false},
}};

// The rational stand-in for tanh, ±1 beyond ±3.
float soft(float z) {
  // At z = 3 the formula gives 3 * 36 / 108 = 1, so the limits join the curve without a jump.
  if (z > 3) return 1;
  if (z < -3) return -1;
  return z * (z * z + 27) / (9 * z * z + 27);
}

float saturate(std::uint32_t type, float x) {
  if (type == 1) return soft(x);
  if (type == 2) {
    // Adds a second and a third harmonic to the clipped signal. The result is lopsided, 1.4 at c =
    // 1 but -0.8 at c = -1, and is -0.3 for silence; the offset filter in render_voice takes out
    // the constant part.
    const float c = std::clamp(x, -1.0f, 1.0f);
    return c + 0.3f * (2 * c * c - 1) + 0.1f * (4 * c * c * c - 3 * c);
  }
  // Any other type bends exponentially towards 1 and -1, the same on both sides.
  return x >= 0 ? 1 - std::exp(-x) : std::exp(x) - 1;
}

// True when the oscillator at `inc` cycles a sample may sound.
bool audible(double inc) { return inc > 0 && inc < 0.5; }

}  // namespace

std::span<const std::string_view> WarmBassSynth::param_names() { return kNames; }
const std::array<WarmBassPreset, 8>& WarmBassSynth::presets() { return kPresets; }

WarmBassSynth::WarmBassSynth(std::uint32_t rate) : rate_(rate) { derive(); }

void WarmBassSynth::derive() {
  shape_ = EnvShape::make(1.0f / float(rate_), p_.attack, p_.decay, p_.sustain, p_.release);
  // Full detune is 5 cents, a ratio of about 1.0029. Only the main oscillator uses it, so it
  // drifts slowly against the sub.
  detune_ratio_ = std::exp2(std::clamp(p_.detune, 0.0f, 1.0f) * 5.0f / 1200.0f);
}

void WarmBassSynth::set_preset(std::uint32_t index) {
  // An unknown preset leaves the current sound as it is.
  if (index >= kPresets.size()) return;
  // Overwrites earlier single changes to the sound, while tempo and muting, kept outside p_,
  // survive.
  p_ = kPresets[index];
  derive();
}

bool WarmBassSynth::set_param(std::string_view name, float value) {
  const auto put = [&](float& field, float lo, float hi) { field = std::clamp(value, lo, hi); };
  if (name == "preset") {
    const float i = std::trunc(value);
    // The range is tested before the conversion to unsigned, which a negative value must not
    // reach. The name counts as known even when no preset is selected.
    if (i >= 0 && i < float(kPresets.size())) set_preset(std::uint32_t(i));
    return true;
  }
  if (name == "bpm") put(voices_.bpm, 20, 300);
  else if (name == "sat_type") {
    const float t = std::trunc(value);
    p_.sat_type = t == 1.0f ? 1 : t == 2.0f ? 2 : 0;
  } else if (name == "detune") put(p_.detune, 0, 1);
  else if (name == "sub_mix") put(p_.sub_mix, 0, 1);
  else if (name == "drive") put(p_.drive, 0, 1);
  else if (name == "tone_hz" || name == "filter_cutoff") put(p_.cutoff, 20, 12000);
  else if (name == "resonance" || name == "filter_res") put(p_.resonance, 0, 1);
  else if (name == "filter_env") put(p_.filter_env, 0, 1);
  else if (name == "pitch_env_depth" || name == "body_amount") put(p_.pitch_env_depth, 0, 1);
  else if (name == "pitch_env_decay" || name == "body_freq") put(p_.pitch_env_decay_ms, 10, 500);
  else if (name == "attack") put(p_.attack, 0.001f, 2);
  else if (name == "decay") put(p_.decay, 0.01f, 5);
  else if (name == "sustain") put(p_.sustain, 0, 1);
  else if (name == "release") put(p_.release, 0.01f, 5);
  else if (name == "glide_time") put(p_.glide_time, 0, 1);
  else if (name == "volume") put(p_.volume, 0, 1.5f);
  else if (name == "use_triangle") p_.use_triangle = value > 0.5f;
  else if (name == "muted") muted_ = value > 0.5f;
  else return false;
  derive();
  return true;
}

void WarmBassSynth::start(WarmBassVoice& v, std::int32_t note, float velocity) {
  v.target = midi_hz(float(note));
  // The old gate decides about gliding, so it is set only further down.
  if (v.gate && p_.glide_time > 0.001f && v.freq > 0) {
    v.step = (v.target - v.freq) / (p_.glide_time * float(rate_));
  } else {
    v.freq = v.target;
    v.step = 0;
  }
  if (p_.pitch_env_depth > 0.001f) {
    v.pitch_offset = p_.pitch_env_depth * 4;
    // exp(-4.6) is about 0.01, so the offset shrinks to 1% within the decay time; 50 ms at 48000
    // samples a second is 2400 steps. Full depth starts 4 semitones up.
    v.pitch_mul = std::exp(-4.6f / (p_.pitch_env_decay_ms * float(rate_) / 1000.0f));
  }
  v.amp.start();
  v.filter_env.start();
  v.gate = true;
  v.velocity = std::clamp(velocity, 0.0f, 1.0f);
  v.note = note;
}

void WarmBassSynth::release(WarmBassVoice& v, Release) {
  if (!v.gate) return;
  v.amp.release();
  v.filter_env.release();
  v.gate = false;
}

float WarmBassSynth::render_voice(WarmBassVoice& v) {
  if (v.amp.idle() && !v.gate) return 0.0f;
  float ratio = 1;
  // Below a thousandth of a semitone the bend counts as finished, which spares the exp2 call.
  if (std::fabs(v.pitch_offset) >= 0.001f) {
    ratio = std::exp2(v.pitch_offset / 12.0f);
    v.pitch_offset *= v.pitch_mul;
  }
  if (v.step != 0) {
    v.freq += v.step;
    if ((v.step > 0 && v.freq >= v.target) || (v.step < 0 && v.freq <= v.target)) {
      v.freq = v.target;
      v.step = 0;
    }
  }
  const double rate = double(rate_);
  float main = 0, sub = 0;
  const double inc = double(v.freq * ratio * detune_ratio_) / rate;
  // At half the sample rate or above, the oscillator is left silent and its phase waits.
  if (audible(inc)) {
    // The triangle is 1 at phase 0 and -1 at phase 0.5.
    main = p_.use_triangle ? float(std::fabs(v.phase - 0.5) * 4 - 1) : float(std::sin(kTwoPi * v.phase));
    v.phase += inc;
    if (v.phase >= 1) v.phase -= 1;
  }
  const double sub_inc = double(v.freq * ratio * 0.5f) / rate;
  if (audible(sub_inc)) {
    sub = float(std::sin(kTwoPi * v.sub_phase));
    v.sub_phase += sub_inc;
    if (v.sub_phase >= 1) v.sub_phase -= 1;
  }
  const float s = std::clamp(p_.sub_mix, 0.0f, 1.0f);
  // A full sub mix halves the main oscillator and adds the sub at full strength. Drive then
  // multiplies by 1 to 5 ahead of the saturation.
  const float x = saturate(p_.sat_type, (main * (1 - 0.5f * s) + sub * s) * (1 + 4 * std::clamp(p_.drive, 0.0f, 1.0f)));
  // Removes the constant part: a steady x cancels against dc_x, and what is left fades by 0.5% a
  // sample.
  const float u = x - v.dc_x + 0.995f * v.dc_y;  // the ladder takes it unflushed
  v.dc_x = x;
  v.dc_y = flush_tiny(u);
  v.filter_env.advance(shape_);
  // The envelope adds up to 3000 Hz: a cutoff of 500 with an amount of 0.2 peaks at 1100.
  const float fc = std::clamp(p_.cutoff + v.filter_env.level * std::clamp(p_.filter_env, 0.0f, 1.0f) * 3000, 20.0f,
                              12000.0f);
  // The ladder runs twice per sample, so the cutoff is taken relative to double the rate: 12000 Hz
  // at 48000 gives 0.125.
  const float w = std::min(fc / (2 * float(rate_)), 0.45f);
  // fcr corrects the cutoff and acr the resonance, each as a polynomial in w, because the ladder's
  // response shifts with frequency.
  const float fcr = 1.8730f * w * w * w + 0.4955f * w * w - 0.6490f * w + 0.9988f;
  const float acr = -3.9364f * w * w + 1.8409f * w + 0.9968f;
  const float g = (1 - std::exp(-float(kTwoPi) * w * fcr)) / kT;
  const float k = 4 * p_.resonance * acr;
  auto& m = v.ladder;
  for (int pass = 0; pass < 2; ++pass) {
    std::array<float, 4> y{};
    // The first stage subtracts the fed-back output m[5], scaled by the resonance. Each later
    // stage takes the new value of the stage before it but its own old state, so the order
    // matters.
    y[0] = m[0] + g * (soft(kT * (u - k * m[5])) - soft(kT * m[0]));
    for (int i = 1; i < 4; ++i) y[i] = m[i] + g * (soft(kT * y[i - 1]) - soft(kT * m[i]));
    for (int i = 0; i < 4; ++i) m[i] = y[i];
    // m[5] averages the last two outputs of the final stage, so it must be computed before m[4] is
    // overwritten with the newer one.
    m[5] = (y[3] + m[4]) / 2;
    m[4] = y[3];
  }
  // Done only after both passes, so the second pass works on the exact values of the first.
  for (auto& x6 : m) x6 = flush_tiny(x6);
  v.amp.advance(shape_);
  return p_.volume * m[5] * v.amp.level * v.velocity;
}

float WarmBassSynth::render_sample(std::int64_t frame, bool playing) {
  // Returning before mix freezes the voices while muted, ladder state included.
  if (muted_) return 0.0f;
  return voices_.mix(*this, frame, playing, rate_, [this](WarmBassVoice& v) { return render_voice(v); });
}

}  // namespace quillmoor::audio::synths
