#pragma once

// Mixes one source into a stereo bus with a gain and a pan that ramp over
// 256 frames whenever they change.

#include <cstdint>
#include <span>

namespace strandel::audio_fx {

class GainPan {
 public:
  static constexpr std::uint32_t kRampFrames = 256;

  GainPan(float gain, float pan);

  // A new gain or pan ramps from the value reached so far; the same value
  // again restarts nothing. The pan is limited to -1..1.
  void set_gain(float gain);
  void set_pan(float pan);

  float gain_target() const { return gain_target_; }
  float pan_target() const { return pan_target_; }

  // Constant-power pan of a mono source into interleaved stereo `dst`.
  void mix_mono_into(std::span<const float> src, std::span<float> dst);
  // Stereo balance of an interleaved stereo source into `dst`.
  void mix_stereo_into(std::span<const float> src, std::span<float> dst);

 private:
  float next_gain();
  void next_pan();
  void set_angles(float pan);

  float gain_target_, gain_start_;
  std::uint32_t gain_counter_ = 0;
  float pan_target_, pan_start_;
  std::uint32_t pan_counter_ = 0;
  double bal_cos_ = 0, bal_sin_ = 1;
  bool left_side_ = true;
  double mono_cos_ = 0, mono_sin_ = 0;
};

}  // namespace strandel::audio_fx
