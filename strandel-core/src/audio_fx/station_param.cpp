/*
 * Moves station parameters smoothly from one value to the next, one control block at a time, and
 * reads their settings from the model. retarget sets the goal and restarts the count; step_block
 * then approaches it exponentially and lands on it after glide.blocks steps.
 */
#include "strandel/audio_fx/station_param.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "strandel/model.h"

namespace strandel::audio_fx {

Glide Glide::for_rate(double sample_rate) {
  Glide g;
  // The time constant is 10 ms and the glide lasts about 100 ms, so only about e^-10 of the
  // distance is left when step_block snaps to the target.
  g.k = std::exp(-static_cast<double>(kControlBlock) / (0.01 * sample_rate));
  const double blocks = std::ceil(0.1 * sample_rate / kControlBlock);
  g.blocks = blocks < 1 ? 1u : static_cast<std::uint32_t>(blocks);
  return g;
}

StationParam::StationParam(float doc, const ParamInfo& info, bool export_like)
    : lo_(info.lo), hi_(info.hi) {
  if (export_like) {
    current_ = info.def;
    value_ = info.def;
    target_ = doc;
    step_ = 0;
    settled_ = false;
  } else {
    target_ = doc;
    current_ = doc;
    value_ = limit(current_);
    settled_ = true;
  }
}

float StationParam::limit(float v) const { return std::clamp(v, lo_, hi_); }

void StationParam::retarget(float doc) {
  if (doc == target_) return;
  target_ = doc;
  step_ = 0;
  settled_ = false;
}

void StationParam::step_block(const Glide& glide) {
  if (settled_) return;
  if (step_ >= glide.blocks) {
    current_ = target_;
    settled_ = true;
  } else if (step_ > 0) {
    // Glides from the limited value, while the target itself may lie outside the range.
    current_ = static_cast<float>(glide.k * (static_cast<double>(value_) - target_) + target_);
  }
  value_ = limit(current_);
  ++step_;
}

float to_single(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Converting a double beyond float's range is undefined, so clamp first.
  return static_cast<float>(std::clamp(v, -kMax, kMax));
}

float read_num(const model::AudioStation& station, const ParamInfo& info) {
  if (const auto v = station.num(info.key)) return to_single(*v);
  return info.def;
}

}  // namespace strandel::audio_fx
