#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quillmoor/audio/synths/voices.h"

namespace quillmoor::audio::synths {

struct WarmBassVoice {
  Envelope amp, filter_env;
  double phase = 0, sub_phase = 0;
  float freq = 0, target = 0, step = 0;
  float pitch_offset = 0, pitch_mul = 0;  // semitones, and its per-sample decay
  std::array<float, 6> ladder{};          // four stages, the previous last stage, the output
  float dc_x = 0, dc_y = 0;
  float velocity = 0;
  std::int32_t note = -1;
  bool gate = false;
};

// The sixteen fields a preset sets, in table order.
struct WarmBassPreset {
  std::uint32_t sat_type;
  float detune, sub_mix, drive, cutoff, resonance, filter_env, pitch_env_depth, pitch_env_decay_ms;
  float attack, decay, sustain, release, glide_time, volume;
  bool use_triangle;
  bool operator==(const WarmBassPreset&) const = default;
};

// Sine or triangle with a sub an octave down, drive, a DC blocker and a
// four-pole ladder low-pass.
class WarmBassSynth : public Voiced<WarmBassSynth, WarmBassVoice, RestartRule::StartEarlier> {
 public:
  explicit WarmBassSynth(std::uint32_t rate);

  static std::span<const std::string_view> param_names();
  static const std::array<WarmBassPreset, 8>& presets();

  bool set_param(std::string_view name, float value);
  // Rows 0..7; any other index does nothing.
  void set_preset(std::uint32_t index);
  float render_sample(std::int64_t frame, bool playing);

  const WarmBassPreset& settings() const { return p_; }
  float bpm() const { return voices_.bpm; }
  bool muted() const { return muted_; }

  bool idle(const WarmBassVoice& v) const { return v.amp.idle(); }
  void start(WarmBassVoice& v, std::int32_t note, float velocity);
  void release(WarmBassVoice& v, Release why);

 private:
  void derive();
  float render_voice(WarmBassVoice& v);

  std::uint32_t rate_;
  WarmBassPreset p_{0, 0, 0.4f, 0.3f, 500, 0.15f, 0, 0, 50, 0.005f, 0.8f, 0.4f, 0.15f, 0, 0.75f, false};
  bool muted_ = false;
  EnvShape shape_;
  float detune_ratio_ = 1;
};

}  // namespace quillmoor::audio::synths
