#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmoor/audio/synths/sampler.h"

namespace quillmoor::audio::synths {

struct PianoZone {
  std::vector<float> samples;
  std::uint32_t layer = 0;  // 0..3
  std::int32_t root = 0;
};

// A multisample instrument: each note plays the zone that fits it best.
class PianoSynth : public Voiced<PianoSynth, SamplerVoice, RestartRule::SkipEarlier> {
 public:
  explicit PianoSynth(std::uint32_t rate);

  bool set_param(std::string_view name, float value);
  float render_sample(std::int64_t frame, bool playing);

  // Zone index (−1 without zones) and playback rate for a note.
  std::pair<int, float> select_zone(std::int32_t note, float velocity) const;

  // The bank keeps the first zone loaded for a (root, layer): true when one
  // is there already.
  bool has_zone(std::int32_t root, std::int32_t layer) const;
  // Grown by the mixer outside the state lock, so an append never allocates.
  std::vector<PianoZone>& zones() { return zones_; }
  const std::vector<PianoZone>& zones() const { return zones_; }
  // Appends into spare capacity; the caller made room.
  void add_zone(std::vector<float>& samples, std::int32_t root, std::int32_t layer);


  bool idle(const SamplerVoice& v) const { return v.amp.idle(); }
  void start(SamplerVoice& v, std::int32_t note, float velocity);
  void release(SamplerVoice& v, Release why);

 private:
  SampleVoiceParams params_;
  std::vector<PianoZone> zones_;
};

}  // namespace quillmoor::audio::synths
