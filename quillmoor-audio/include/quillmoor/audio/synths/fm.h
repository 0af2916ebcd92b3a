/*
 * Splits an FM synthesizer into state for each note and settings shared by the notes. A voice
 * carries its operators, envelopes and filter memory, while parameters, envelope shapes and filter
 * coefficients live once in the synth. The base receives the class itself as a template argument,
 * so it can reach `idle`, `start` and `release` without virtual calls.
 */
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quillmoor/audio/synths/voices.h"

namespace quillmoor::audio::synths {

struct FmOperator {
  Envelope env;
  double phase = 0;  // cycles
  float freq = 0, target = 0, step = 0;
};

struct FmVoice {
  std::array<FmOperator, 4> ops{};
  Envelope amp, filter_env;
  SvfState filter;
  float velocity = 0;
  float feedback = 0;  // operator 4's scaled output of the previous sample
  bool gate = false;
};

// Four operators in one of eight routings, with a filter and glide.
class FmSynth : public Voiced<FmSynth, FmVoice, RestartRule::StartEarlier> {
 public:
  explicit FmSynth(std::uint32_t rate);

  // The names `set_param` knows, operators written "op1_…" to "op4_…".
  static std::span<const std::string_view> param_names();

  bool set_param(std::string_view name, float value);
  float render_sample(std::int64_t frame, bool playing);

  std::uint32_t algorithm() const { return algorithm_; }
  std::uint32_t waveform() const { return waveform_; }
  // `op` counts from 0 and is not checked; it must stay within 0..3.
  float ratio(int op) const { return ratio_[op]; }

  // Only the amplitude envelope decides, so operator envelopes still running do not keep a voice
  // busy.
  bool idle(const FmVoice& v) const { return v.amp.idle(); }
  void start(FmVoice& v, std::int32_t note, float velocity);
  void release(FmVoice& v, Release why);

 private:
  void derive();
  float render_voice(FmVoice& v);

  std::uint32_t rate_;
  std::array<float, 4> ratio_{1, 1, 1, 2}, level_{1, 0.8f, 1, 0.8f};
  std::array<float, 4> op_attack_{0.005f, 0.005f, 0.005f, 0.005f}, op_decay_{0.3f, 0.3f, 0.3f, 0.5f};
  std::array<float, 4> op_sustain_{0.6f, 0.3f, 0.6f, 0.3f}, op_release_{0.2f, 0.2f, 0.2f, 0.3f};
  std::uint32_t waveform_ = 2, algorithm_ = 1;
  float feedback_ = 0, cutoff_ = 8000, resonance_ = 1, filter_env_ = 0;
  float attack_ = 0.005f, decay_ = 0.3f, sustain_ = 0.7f, release_ = 0.3f, glide_time_ = 0, volume_ = 0.7f;
  bool muted_ = false;
  // Must be filled before rendering: a default shape has an attack step of 0, which would hold a
  // started envelope at level 0.
  std::array<EnvShape, 4> op_shape_{};
  EnvShape shape_;
  SvfCoeffs fixed_filter_;
};

}  // namespace quillmoor::audio::synths
