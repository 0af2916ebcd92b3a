/*
 * A sine with a falling pitch sweep makes a bass drum tone, which is low-pass filtered, optionally
 * driven into tanh and scaled by a level that rises fast and then decays. derive() turns the
 * settings into per-sample steps and multipliers that render_voice applies to the voice state. The
 * level alone decides when a voice ends; the gate only matters to start, for gliding.
 */
#include "quillmoor/audio/synths/sub808.h"

#include <cmath>

namespace quillmoor::audio::synths {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

constexpr std::array<std::string_view, 13> kNames{
    "bpm",       "cutoff",           "decay",           "drive",   "filter_cutoff", "glide_time", "muted",
    "pitch_env", "pitch_env_amount", "pitch_env_decay", "tone_hz", "tune",          "volume"};

}  // namespace

std::span<const std::string_view> Sub808Synth::param_names() { return kNames; }

Sub808Synth::Sub808Synth(std::uint32_t rate) : rate_(rate) { derive(); }

// Kept below half the sample rate: at 32000 samples a second, a cutoff of 20000 becomes 15680.
float Sub808Synth::filter_cutoff() const { return std::min(std::max(cutoff_, 20.0f), 0.49f * float(rate_)); }

void Sub808Synth::derive() {
  const float dt = 1.0f / float(rate_);
  tune_ratio_ = std::exp2(tune_ / 12.0f);
  // Multiplying by this once per sample leaves about 37% after pitch_env_decay_ seconds;
  // decay_mul_ works the same way on the level.
  sweep_mul_ = std::exp(-dt / std::max(pitch_env_decay_, 0.005f));
  decay_mul_ = std::exp(-dt / std::max(decay_, 0.01f));
  // A linear rise from 0 to 1 in 2 ms, which is 96 samples at 48000 a second.
  attack_step_ = dt / 0.002f;
  drive_gain_ = 1 + 10 * drive_;
  // The gain is at least 1, so this divisor cannot be zero.
  drive_norm_ = std::tanh(drive_gain_);
  filter_ = SvfCoeffs::make(filter_cutoff(), rate_, 1.0f);
}

bool Sub808Synth::set_param(std::string_view name, float value) {
  const auto put = [&](float& field, float lo, float hi) { field = std::clamp(value, lo, hi); };
  if (name == "bpm") put(voices_.bpm, 20, 300);
  else if (name == "tune") put(tune_, -12, 12);
  else if (name == "pitch_env" || name == "pitch_env_amount") put(pitch_env_, 0, 48);
  else if (name == "pitch_env_decay") put(pitch_env_decay_, 0.01f, 1);
  else if (name == "decay") put(decay_, 0.1f, 10);
  else if (name == "drive") put(drive_, 0, 1);
  else if (name == "cutoff" || name == "tone_hz" || name == "filter_cutoff") put(cutoff_, 20, 20000);
  else if (name == "glide_time") put(glide_time_, 0, 1);
  else if (name == "volume") put(volume_, 0, 1.5f);
  else if (name == "muted") muted_ = value > 0.5f;
  else return false;
  derive();
  return true;
}

void Sub808Synth::start(Sub808Voice& v, std::int32_t note, float velocity) {
  v.target = midi_hz(float(note));
  // Only a voice still held glides, so this must come before the gate is set. v.freq leaves out
  // the tuning, which render_voice applies, so a tune change also reaches sounding notes.
  if (v.gate && glide_time_ > 0.001f && v.freq > 0) {
    v.step = (v.target - v.freq) / (glide_time_ * float(rate_));
  } else {
    v.freq = v.target;
    v.step = 0;
  }
  // Counted in semitones above the note: 12 starts one octave up, the maximum of 48 four octaves
  // up.
  v.pitch_offset = pitch_env_;
  v.stage = EnvStage::Attack;  // from the current level: no click on a retrigger
  v.gate = true;
  v.velocity = std::clamp(velocity, 0.0f, 1.0f);
  v.note = note;
}

// A note-off only lets go of the voice; its decay runs on.
void Sub808Synth::release(Sub808Voice& v, Release) { v.gate = false; }

float Sub808Synth::render_voice(Sub808Voice& v) {
  // The gate is not looked at, since a released voice must still play out its decay.
  if (v.stage == EnvStage::Idle) return 0.0f;
  if (v.step != 0) {
    v.freq += v.step;
    if ((v.step > 0 && v.freq >= v.target) || (v.step < 0 && v.freq <= v.target)) {
      v.freq = v.target;
      v.step = 0;
    }
  }
  v.pitch_offset *= sweep_mul_;
  const float freq = tune_ratio_ * v.freq * std::exp2(v.pitch_offset / 12.0f);
  const auto x = float(std::sin(kTwoPi * v.phase));
  v.phase += double(freq) / double(rate_);
  if (v.phase >= 1) v.phase -= 1;
  if (v.stage == EnvStage::Decay) {
    v.level *= decay_mul_;
    // An exponential never reaches zero, so this threshold ends the voice. From full level it
    // takes about 9.2 times decay_, or roughly 9.2 s for a setting of 1 s.
    if (v.level < 0.0001f) {
      v.level = 0;
      v.stage = EnvStage::Idle;
    }
  } else {
    v.level += attack_step_;
    if (v.level >= 1) {
      v.level = 1;
      v.stage = EnvStage::Decay;
    }
  }
  float y = v.filter.lowpass(x, filter_);
  if (drive_ > 0.001f) {
    // Dividing by the tanh of the gain makes an input of 1 come out as 1 in the driven part too,
    // so drive adds density without raising the peak there.
    y = (1 - drive_) * y + drive_ * std::tanh(drive_gain_ * y) / drive_norm_;
  }
  return volume_ * v.level * y * v.velocity;
}

float Sub808Synth::render_sample(std::int64_t frame, bool playing) {
  // While muted, the voices stand still, and neither decay nor sweep moves on.
  if (muted_) return 0.0f;
  return voices_.mix(*this, frame, playing, rate_, [this](Sub808Voice& v) { return render_voice(v); });
}

}  // namespace quillmoor::audio::synths
