#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmoor/audio/synths/voices.h"

namespace quillmoor::audio::synths {

// Eight morphing tables of 64 single-cycle frames of 2048 samples, each
// frame peak-normalised. Built once per process and never destroyed.
class WavetableSet {
 public:
  static constexpr std::size_t kTables = 8, kFrames = 64, kSamples = 2048;

  static void generate(std::vector<float>& out);
  const float* frame(std::size_t table, std::size_t index) const {
    return data_.data() + (table * kFrames + index) * kSamples;
  }

  // How many times the set was built in this process.
  static int builds();

 private:
  friend const WavetableSet& shared_tables();
  WavetableSet();
  std::vector<float> data_;
};

// The process's one table set; the first caller builds it, later ones wait.
const WavetableSet& shared_tables();
// Starts the build on a thread of its own, once, so no caller that holds a
// lock the render callback takes ever builds it.
void prepare_tables_in_background();

struct WavetableOsc {
  std::array<double, 7> phase{};
  float freq = 0, target = 0, step = 0;
};

struct WavetableVoice {
  Envelope amp, filter_env;
  WavetableOsc osc1, osc2;
  SvfState filter;
  float velocity = 0;
  bool gate = false;
};

// Two taps on a 2048-sample line, moved by triangle LFOs a quarter apart.
struct StereoChorus {
  std::array<float, 2048> line{};
  std::size_t write = 0;
  std::array<double, 2> phase{0.0, 0.25};

  // Delay in samples at LFO phase `phase` for `depth_ms`.
  static float delay(float depth_ms, std::uint32_t rate, double phase);
  std::pair<float, float> process(float m, float depth_ms, float rate_hz, float mix, std::uint32_t rate);
};

class WavetableSynth : public Voiced<WavetableSynth, WavetableVoice, RestartRule::StartEarlier> {
 public:
  explicit WavetableSynth(std::uint32_t rate);

  static std::span<const std::string_view> param_names();

  bool set_param(std::string_view name, float value);
  std::pair<float, float> render_stereo(std::int64_t frame, bool playing);

  int table_index() const { return table_index_; }
  int unison_count() const { return unison_count_; }

  bool idle(const WavetableVoice& v) const { return v.amp.idle(); }
  void start(WavetableVoice& v, std::int32_t note, float velocity);
  void release(WavetableVoice& v, Release why);

 private:
  void derive();
  float osc_value(WavetableOsc& o, int table, float position);
  float render_voice(WavetableVoice& v, float position, float lfo);

  const WavetableSet* tables_;
  std::uint32_t rate_;
  int table_index_ = 0, osc2_table_index_ = 0, unison_count_ = 3;
  float table_position_ = 0, mod_speed_ = 0, mod_depth_ = 0, osc2_table_position_ = 0.5f;
  float detune_ = 0.1f, osc2_mix_ = 0.3f, noise_mix_ = 0, cutoff_ = 2000, resonance_ = 1.5f, filter_env_ = 0.3f;
  float attack_ = 0.01f, decay_ = 0.3f, sustain_ = 0.7f, release_ = 0.5f;
  float filter_attack_ = 0.01f, filter_decay_ = 0.5f, filter_sustain_ = 0.4f, filter_release_ = 1.0f;
  float glide_time_ = 0, volume_ = 0.7f, lfo_rate_ = 0.5f, lfo_depth_ = 0, unison_spread_ = 20;
  float chorus_rate_ = 0.8f, chorus_depth_ = 3.5f, chorus_mix_ = 0.4f;
  bool chorus_enabled_ = true, muted_ = false;
  double lfo_phase_ = 0, mod_phase_ = 0;
  std::uint32_t noise_ = 12345;
  StereoChorus chorus_;
  // Derived: envelope steps and each unison copy's frequency ratio.
  EnvShape amp_shape_, filter_shape_;
  std::array<double, 7> unison_ratio_{};
};

}  // namespace quillmoor::audio::synths
