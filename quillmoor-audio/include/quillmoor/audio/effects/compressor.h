/*
 * Turns a stereo pair down according to its level, in place, one pair of samples per call.
 * Settings are plain numbers changed by name, and they reach the audio only when handed to the
 * state. The state holds values derived from them plus the memory that carries over between calls.
 */
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmoor::audio::effects {

struct CompressorParams {
  float mix = 1;
  float threshold_db = -18;
  // At ratio 4 a steady level 12 dB over the threshold comes out 3 dB over it, before make-up
  // gain.
  float ratio = 4;
  float knee_db = 12;
  float attack_ms = 10;
  float release_ms = 120;
  float makeup_db = 0;
  float lookahead_ms = 3;
  float detector = 0;  // 1 = RMS, 0 = peak
  float sidechain_hp_hz = 20;
  float stereo_link = 1;
  float auto_makeup = 0;

  bool update(std::string_view name, float value);
};

class CompressorState {
 public:
  explicit CompressorState(std::uint32_t rate);
  void set_params(const CompressorParams& p);
  void reset();
  void process(float& l, float& r);

  // Gain reduction in dB for a detector level of `level_db`.
  float reduction_db(float level_db) const;
  // A linear factor, not decibels: the initial 1 equals 0 dB.
  float makeup_gain() const { return makeup_; }
  std::uint32_t lookahead_samples() const { return delay_; }
  std::uint32_t line_length() const { return n_ + 8; }

 private:
  float target_gain(float level) const;

  std::uint32_t rate_;
  std::uint32_t n_;
  std::vector<float> line_l_, line_r_;
  std::uint32_t w_ = 0;
  std::uint32_t delay_ = 0;
  std::vector<float> win_l_, win_r_;
  std::uint32_t q_ = 0;
  float sum_l_ = 0, sum_r_ = 0;
  float x1_[2] = {0, 0}, y1_[2] = {0, 0};
  float c_ = 0;
  float g_l_ = 1, g_r_ = 1;
  float ca_ = 0, cr_ = 0;
  float half_knee_ = 0, knee_ = 0, slope_ = 0, makeup_ = 1, mix_ = 1, threshold_ = 0;
  bool rms_ = false, link_ = true;
};

}  // namespace quillmoor::audio::effects
