#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmoor::audio::effects {

struct DelayParams {
  float mix = 0;
  float mode = 1;  // 1 = cross-fed echoes, 0 and 2 = straight
  float time_ms_l = 380;
  float time_ms_r = 380;
  float feedback = 0.4f;
  float drive = 0.15f;
  float low_cut_hz = 120;
  float high_cut_hz = 6500;
  float width = 1;
  float mod_depth_ms = 1.2f;
  float mod_rate_hz = 0.35f;
  float ducking = 0;

  bool update(std::string_view name, float value);
};

class DelayState {
 public:
  explicit DelayState(std::uint32_t rate);
  void set_params(const DelayParams& p);
  void reset();
  void process(float& l, float& r);
  int mode() const { return mode_; }
  std::size_t line_length() const { return line_l_.size(); }
  // The longest a line holds a sample before it is heard: how long the delay
  // may stay silent between two echoes.
  std::size_t longest_echo_frames() const { return static_cast<std::size_t>(std::max(d_l_, d_r_) + depth_) + 2; }

 private:
  float read(const std::vector<float>& line, float p) const;

  float fs_;
  std::vector<float> line_l_, line_r_;
  std::size_t w_l_ = 0, w_r_ = 0;
  float phase_ = 0;
  float lp_[2] = {0, 0}, lc_[2] = {0, 0};
  float env_ = 0;
  DelayParams p_;
  float d_l_ = 1, d_r_ = 1, depth_ = 0, step_ = 0;
  float k_lp_ = 0, k_lc_ = 0, drive_ = 1, norm_ = 1;
  int mode_ = 1;
  float env_attack_ = 0, env_release_ = 0;
  float dry_ = 1, wet_ = 0;
};

}  // namespace quillmoor::audio::effects
