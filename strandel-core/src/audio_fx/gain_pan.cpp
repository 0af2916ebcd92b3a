/*
 * Adds mono or stereo blocks to an interleaved stereo bus, with a gain and a pan that glide
 * linearly to new values over kRampFrames frames. The setters record a start, a target and a
 * countdown; the mix loops then advance both ramps one step per frame, so a ramp carries on from
 * one block into the next. A pan step also refreshes the cached sines and cosines that the loops
 * read.
 */
#include "strandel/audio_fx/gain_pan.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace strandel::audio_fx {

namespace {

float limit_pan(float pan) { return std::isnan(pan) ? 0.0f : std::clamp(pan, -1.0f, 1.0f); }

// `counter` is the number of frames still to go: kRampFrames gives `start`, half of it the
// midpoint, and 0 gives `target`.
float ramp_value(float target, float start, std::uint32_t counter) {
  return target + (start - target) * static_cast<float>(counter) /
                      static_cast<float>(GainPan::kRampFrames);
}

}  // namespace

GainPan::GainPan(float gain, float pan)
    : gain_target_(gain), gain_start_(gain), pan_target_(limit_pan(pan)), pan_start_(pan_target_) {
  set_angles(pan_target_);
}

void GainPan::set_gain(float gain) {
  // Repeating the current target must not restart a running ramp.
  if (gain == gain_target_) return;
  // Start from the value reached so far, so a change in mid-ramp does not jump. This has to come
  // before the target and counter are overwritten.
  gain_start_ = ramp_value(gain_target_, gain_start_, gain_counter_);
  gain_target_ = gain;
  gain_counter_ = kRampFrames;
}

void GainPan::set_pan(float pan) {
  pan = limit_pan(pan);
  if (pan == pan_target_) return;
  pan_start_ = ramp_value(pan_target_, pan_start_, pan_counter_);
  pan_target_ = pan;
  pan_counter_ = kRampFrames;
}

void GainPan::set_angles(float p) {
  const double pd = p;
  // Both halves of the pan range map to 0..pi/2. At 0 the cosine is 0 and the sine 1, so stereo
  // passes unchanged; just above 0 the other formula starts from the same result.
  const double balance = (pd <= 0 ? pd + 1 : pd) * std::numbers::pi / 2;
  bal_cos_ = std::cos(balance);
  bal_sin_ = std::sin(balance);
  left_side_ = pd <= 0;
  // Equal power: the centre lands on pi/4, giving each side about 0.707.
  const double mono = (0.5 * pd + 0.5) * std::numbers::pi / 2;
  mono_cos_ = std::cos(mono);
  mono_sin_ = std::sin(mono);
}

float GainPan::next_gain() {
  if (gain_counter_ == 0) return gain_target_;
  --gain_counter_;
  return ramp_value(gain_target_, gain_start_, gain_counter_);
}

void GainPan::next_pan() {
  if (pan_counter_ == 0) return;
  --pan_counter_;
  set_angles(limit_pan(ramp_value(pan_target_, pan_start_, pan_counter_)));
}

void GainPan::mix_mono_into(std::span<const float> src, std::span<float> dst) {
  const std::size_t frames = std::min(src.size(), dst.size() / 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double g = next_gain();
    next_pan();
    const double x = static_cast<double>(src[i]) * g;
    dst[2 * i] = static_cast<float>(dst[2 * i] + mono_cos_ * x);
    dst[2 * i + 1] = static_cast<float>(dst[2 * i + 1] + mono_sin_ * x);
  }
}

void GainPan::mix_stereo_into(std::span<const float> src, std::span<float> dst) {
  const std::size_t frames = std::min(src.size() / 2, dst.size() / 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double g = next_gain();
    next_pan();
    const double l = g * src[2 * i];
    const double r = g * src[2 * i + 1];
    double out_l, out_r;
    if (left_side_) {
      // The far channel is folded over rather than lost: at pan -1 the left gets l + r and the
      // right gets 0.
      out_l = l + r * bal_cos_;
      out_r = r * bal_sin_;
    } else {
      out_r = r + l * bal_sin_;
      out_l = l * bal_cos_;
    }
    dst[2 * i] = static_cast<float>(dst[2 * i] + out_l);
    dst[2 * i + 1] = static_cast<float>(dst[2 * i + 1] + out_r);
  }
}

}  // namespace strandel::audio_fx
