#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "quillmoor/audio/synths/voices.h"

namespace quillmoor::audio::synths {

// One voice playing a mono sample; the sampler's and the piano's.
struct SamplerVoice {
  Envelope amp;
  Envelope filter_env;
  double position = 0;  // sample frames; −1 past the end
  SvfState filter;
  float rate = 1;  // sample frames per output frame
  float velocity = 0;
  bool gate = false;
  int zone = -1;  // the piano's zone; the sampler leaves it alone
};

// The sound settings the sampler and the piano share, with what is derived
// from them.
struct SampleVoiceParams {
  explicit SampleVoiceParams(std::uint32_t rate);

  // The names both kinds know; false for any other.
  bool set(std::string_view name, float value, float& bpm);

  float attack = 0.005f, decay = 0.2f, sustain = 0.8f, release = 0.3f;
  float cutoff = 20000, resonance = 1, filter_env = 0, glide_time = 0;
  float volume = 0.7f, pitch_semitones = 0, pitch_cents = 0;
  bool muted = false;

  std::uint32_t sample_rate;
  EnvShape shape;
  SvfCoeffs fixed_filter;  // the filter while filter_env is 0

  // 2^((note − root) / 12 + (semitones + cents / 100) / 12).
  float rate_for(std::int32_t note, std::int32_t root) const;

 private:
  void derive();
};

// Renders one voice over `frames`; 0 without a sample or a sounding voice.
float render_one_voice(SamplerVoice& v, const float* frames, std::uint64_t count, std::uint32_t sample_rate,
                       const SampleVoiceParams& p);

class SamplerSynth : public Voiced<SamplerSynth, SamplerVoice, RestartRule::SkipEarlier> {
 public:
  explicit SamplerSynth(std::uint32_t rate);

  bool set_param(std::string_view name, float value);
  float render_sample(std::int64_t frame, bool playing);
  // Takes the frames over; the previous sample is handed back in `samples`.
  void load_sample(std::vector<float>& samples) { sample_.swap(samples); }

  std::int32_t root_note() const { return root_note_; }

  // The voice operations the shared rules call.
  bool idle(const SamplerVoice& v) const { return v.amp.idle(); }
  void start(SamplerVoice& v, std::int32_t note, float velocity);
  void release(SamplerVoice& v, Release why);

 private:
  SampleVoiceParams params_;
  std::int32_t root_note_ = 60;
  std::vector<float> sample_;
};

}  // namespace quillmoor::audio::synths
