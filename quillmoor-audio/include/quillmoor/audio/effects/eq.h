/*
 * Shapes the tone of a stereo pair in place by running it through six second-order filters in
 * series. Left and right share coefficients but use separate memories, channels 0 and 1. Changed
 * settings act only once they are handed to the state.
 */
#pragma once

#include <cstdint>
#include <string_view>

#include "quillmoor/audio/effects/biquad.h"

namespace quillmoor::audio::effects {

struct EqParams {
  float hpf_on = 0;
  float hpf_hz = 30;
  float low_hz = 90;
  float low_db = 0;
  float band_a_hz = 250;
  float band_a_db = 0;
  float band_a_q = 1;
  float band_b_hz = 3000;
  float band_b_db = 0;
  float band_b_q = 1;
  float high_hz = 8000;
  float high_db = 0;
  float lpf_on = 0;
  float lpf_hz = 18000;

  // Clamps into the parameter's range; false for an unknown name.
  bool update(std::string_view name, float value);
};

// High-pass, low shelf, two peaking bands, high shelf, low-pass.
class EqState {
 public:
  explicit EqState(std::uint32_t rate);
  void set_params(const EqParams& p);
  void reset();
  void process(float& l, float& r) {
    // Every section runs whatever the on flags say, so a switched-off filter is transparent only
    // while its section holds identity coefficients.
    for (auto& s : sections_) {
      l = s.process(l, 0);
      r = s.process(r, 1);
    }
  }
  const Biquad& section(int i) const { return sections_[i]; }
  bool high_pass_on() const { return hpf_on_; }
  bool low_pass_on() const { return lpf_on_; }

 private:
  float fs_;
  Biquad sections_[6];
  bool hpf_on_ = false;
  bool lpf_on_ = false;
};

}  // namespace quillmoor::audio::effects
