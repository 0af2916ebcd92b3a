/*
 * A recorded sample is read at a variable speed with linear interpolation, then filtered and
 * shaped by envelopes. SampleVoiceParams holds the clamped settings with the shapes and
 * coefficients derived from them, and render_one_voice turns one voice into one output value;
 * PianoSynth uses both as well. SamplerSynth adds a single sample and its root note.
 */
#include "quillmoor/audio/synths/sampler.h"

#include <cmath>

namespace quillmoor::audio::synths {

SampleVoiceParams::SampleVoiceParams(std::uint32_t rate) : sample_rate(rate) { derive(); }

void SampleVoiceParams::derive() {
  shape = EnvShape::make(1.0f / float(sample_rate), attack, decay, sustain, release);
  fixed_filter = SvfCoeffs::make(cutoff, sample_rate, resonance);
}

bool SampleVoiceParams::set(std::string_view name, float value, float& bpm) {
  const auto put = [&](float& field, float lo, float hi) { field = std::clamp(value, lo, hi); };
  // The tempo lives with the caller and no cached value depends on it, so this returns without
  // calling derive().
  if (name == "bpm") {
    put(bpm, 20, 300);
    return true;
  }
  if (name == "attack") put(attack, 0.001f, 2);
  else if (name == "decay") put(decay, 0.01f, 2);
  else if (name == "sustain") put(sustain, 0, 1);
  else if (name == "release") put(release, 0.01f, 2);
  else if (name == "cutoff" || name == "tone_hz" || name == "filter_cutoff") put(cutoff, 20, 20000);
  else if (name == "resonance" || name == "filter_resonance") put(resonance, 0.5f, 20);
  else if (name == "filter_env" || name == "filter_env_amount") put(filter_env, 0, 1);
  else if (name == "glide_time") put(glide_time, 0, 1);
  else if (name == "volume") put(volume, 0, 1.5f);
  else if (name == "pitch_semitones") put(pitch_semitones, -24, 24);
  else if (name == "pitch_cents") put(pitch_cents, -100, 100);
  else if (name == "muted") muted = value > 0.5f;
  else return false;
  derive();
  return true;
}

float SampleVoiceParams::rate_for(std::int32_t note, std::int32_t root) const {
  // Twelve semitones double the speed: note 72 over root 60 gives 2. start stores the result in
  // the voice, so a later pitch change does not bend a note already playing.
  return std::exp2(float(note - root) / 12.0f + (pitch_semitones + pitch_cents / 100.0f) / 12.0f);
}

float render_one_voice(SamplerVoice& v, const float* frames, std::uint64_t count, std::uint32_t sample_rate,
                       const SampleVoiceParams& p) {
  if (count == 0 || (v.amp.idle() && !v.gate)) return 0.0f;
  float x = 0.0f;
  // A position of -1 marks a finished sample. The input is then 0, but the filter and envelopes
  // keep running, so the release tail fades out instead of being cut.
  if (v.position >= 0 && v.position < double(count)) {
    const auto n = std::uint64_t(v.position);
    const float a = frames[n];
    // The last frame blends towards 0, which avoids reading past the end. At position 2.25, frames
    // of 0.4 and 0.8 give 0.5.
    const float b = n + 1 < count ? frames[n + 1] : 0.0f;
    x = a + (b - a) * float(v.position - double(n));
    v.position += v.rate;
    if (v.position >= double(count)) {
      // No looping: the note ends with its sample.
      v.position = -1;
      // The voice releases itself here, and with the gate down a later note-off finds nothing left
      // to do.
      v.amp.release();
      v.filter_env.release();
      v.gate = false;
    }
  }
  v.amp.advance(p.shape);
  v.filter_env.advance(p.shape);
  float low;
  // With no envelope amount the ready-made coefficients serve; otherwise they must be computed
  // again for each sample, as the cutoff moves.
  if (p.filter_env > 0.0f) {
    const float fc = p.cutoff + v.filter_env.level * p.filter_env * (20000.0f - p.cutoff);
    low = v.filter.lowpass(x, SvfCoeffs::make(fc, sample_rate, p.resonance));
  } else {
    low = v.filter.lowpass(x, p.fixed_filter);
  }
  return p.volume * v.amp.level * low * v.velocity;
}

SamplerSynth::SamplerSynth(std::uint32_t rate) : params_(rate) {}

bool SamplerSynth::set_param(std::string_view name, float value) {
  if (name == "root_note") {
    // Truncated, then held to 0 to 127, so 60.9 means 60. No derived value depends on the root,
    // and it applies from the next start.
    root_note_ = std::int32_t(std::clamp(std::trunc(value), 0.0f, 127.0f));
    return true;
  }
  return params_.set(name, value, voices_.bpm);
}

void SamplerSynth::start(SamplerVoice& v, std::int32_t note, float velocity) {
  v.rate = params_.rate_for(note, root_note_);
  // A restarted voice goes back to the first frame, even if its earlier note was still sounding.
  v.position = 0;
  v.amp.start();
  v.filter_env.start();
  v.gate = true;
  v.velocity = std::clamp(velocity, 0.0f, 1.0f);
}

void SamplerSynth::release(SamplerVoice& v, Release) {
  if (!v.gate) return;
  v.amp.release();
  v.filter_env.release();
  v.gate = false;
}

float SamplerSynth::render_sample(std::int64_t frame, bool playing) {
  // Without a sample there is nothing to read, so the voices are not advanced either.
  if (params_.muted || sample_.empty()) return 0.0f;
  const float* frames = sample_.data();
  const std::uint64_t count = sample_.size();
  const std::uint32_t rate = params_.sample_rate;
  return voices_.mix(*this, frame, playing, rate,
                     [&](SamplerVoice& v) { return render_one_voice(v, frames, count, rate, params_); });
}

}  // namespace quillmoor::audio::synths
