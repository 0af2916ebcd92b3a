#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quillmoor/audio/synths/voices.h"

namespace quillmoor::audio::synths {

struct Sub808Voice {
  double phase = 0;
  SvfState filter;
  float freq = 0, target = 0, step = 0;
  float pitch_offset = 0;  // semitones
  float level = 0;
  float velocity = 0;
  std::int32_t note = -1;
  EnvStage stage = EnvStage::Idle;  // Idle, Attack or Decay
  bool gate = false;
};

// A swept sine with a 2 ms attack and a decay a note-off does not touch.
class Sub808Synth : public Voiced<Sub808Synth, Sub808Voice, RestartRule::SkipEarlier> {
 public:
  explicit Sub808Synth(std::uint32_t rate);

  static std::span<const std::string_view> param_names();

  bool set_param(std::string_view name, float value);
  float render_sample(std::int64_t frame, bool playing);

  float cutoff() const { return cutoff_; }
  // The cutoff the filter uses: limited to 0.49 × the rate.
  float filter_cutoff() const;

  bool idle(const Sub808Voice& v) const { return v.stage == EnvStage::Idle; }
  void start(Sub808Voice& v, std::int32_t note, float velocity);
  void release(Sub808Voice& v, Release why);

 private:
  void derive();
  float render_voice(Sub808Voice& v);

  std::uint32_t rate_;
  float tune_ = 0, pitch_env_ = 12, pitch_env_decay_ = 0.08f, decay_ = 2, drive_ = 0.3f, cutoff_ = 800;
  float glide_time_ = 0, volume_ = 0.8f;
  bool muted_ = false;
  // Derived when a setting changes.
  float tune_ratio_ = 1, sweep_mul_ = 1, decay_mul_ = 1, attack_step_ = 0, drive_gain_ = 1, drive_norm_ = 1;
  SvfCoeffs filter_;
};

}  // namespace quillmoor::audio::synths
