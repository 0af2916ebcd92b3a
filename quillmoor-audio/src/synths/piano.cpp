/*
 * Recorded notes are stored as zones, each with a root note and a velocity layer, and a voice
 * plays the best-fitting zone at a speed that shifts it to the wanted pitch. start picks the zone
 * through select_zone and stores its index and speed in the voice; render_sample then reads that
 * zone through render_one_voice.
 */
#include "quillmoor/audio/synths/piano.h"

#include <cmath>
#include <cstdlib>

namespace quillmoor::audio::synths {

PianoSynth::PianoSynth(std::uint32_t rate) : params_(rate) {}

bool PianoSynth::set_param(std::string_view name, float value) {
  if (name == "root_note") return true;  // each zone has its own root
  return params_.set(name, value, voices_.bpm);
}

std::pair<int, float> PianoSynth::select_zone(std::int32_t note, float velocity) const {
  // Zone -1 means nothing to play, and render_sample gives silence for such a voice.
  if (zones_.empty()) return {-1, 1.0f};
  // Four layers of 32 steps each: velocity 0.5 becomes 63 and falls in layer 1, while 1.0 becomes
  // 127 and falls in layer 3.
  const auto layer = std::uint32_t(std::min(int(std::floor(std::clamp(velocity, 0.0f, 1.0f) * 127.0f)) / 32, 3));
  const auto nearest = [&](bool same_layer) {
    int best = -1;
    std::int64_t best_distance = 0;
    for (std::size_t i = 0; i < zones_.size(); ++i) {
      if (same_layer && zones_[i].layer != layer) continue;
      const std::int64_t d = std::llabs(std::int64_t(zones_[i].root) - note);
      // The strict comparison lets the zone added first win a tie: note 62 lies equally far from
      // roots 60 and 64.
      if (best < 0 || d < best_distance) {
        best = int(i);
        best_distance = d;
      }
    }
    return best;
  };
  int zone = nearest(true);
  // If the layer has no zones, the nearest root in any layer serves. As zones_ is not empty, this
  // search finds one and the index below is valid.
  if (zone < 0) zone = nearest(false);
  return {zone, params_.rate_for(note, zones_[zone].root)};
}

bool PianoSynth::has_zone(std::int32_t root, std::int32_t layer) const {
  // Clamped as in add_zone, so asking for layer 7 finds what was stored as layer 3.
  const auto l = std::uint32_t(std::clamp(layer, 0, 3));
  for (const auto& z : zones_)
    if (z.root == root && z.layer == l) return true;
  return false;
}

void PianoSynth::add_zone(std::vector<float>& samples, std::int32_t root, std::int32_t layer) {
  PianoZone z;
  // The swap takes the buffer without copying and leaves the caller's vector empty.
  z.samples.swap(samples);
  z.layer = std::uint32_t(std::clamp(layer, 0, 3));
  z.root = root;
  zones_.push_back(std::move(z));
}

void PianoSynth::start(SamplerVoice& v, std::int32_t note, float velocity) {
  velocity = std::clamp(velocity, 0.0f, 1.0f);
  const auto [zone, rate] = select_zone(note, velocity);
  v.zone = zone;
  v.rate = rate;
  v.position = 0;
  v.amp.start();
  v.filter_env.start();
  v.gate = true;
  v.velocity = velocity;
}

void PianoSynth::release(SamplerVoice& v, Release why) {
  if (v.gate) {
    v.amp.release();
    v.filter_env.release();
    v.gate = false;
  }
  // A restart silences a clip voice at once; a note end keeps its tail.
  if (why == Release::Reset) v.zone = -1;
}

float PianoSynth::render_sample(std::int64_t frame, bool playing) {
  if (params_.muted || zones_.empty()) return 0.0f;
  const std::uint32_t rate = params_.sample_rate;
  const auto voice = [&](SamplerVoice& v) {
    if (v.zone < 0) return 0.0f;
    // Voices hold an index, not a pointer, because add_zone can make zones_ move its elements.
    const auto& z = zones_[std::size_t(v.zone)];
    return render_one_voice(v, z.samples.data(), z.samples.size(), rate, params_);
  };
  return voices_.mix(*this, frame, playing, rate, voice);
}

}  // namespace quillmoor::audio::synths
