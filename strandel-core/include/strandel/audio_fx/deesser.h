#pragma once

// Split-band sibilance tamer: a one-pole low-pass splits off the high band,
// whose level drives a gain reduction.

#include <array>
#include <cstddef>
#include <span>

#include "strandel/audio_fx/station_param.h"

namespace strandel::audio_fx {

class Deesser {
 public:
  enum Param { kFrequency, kThreshold, kRange, kAttack, kRelease, kMode, kCount };
  static const std::array<ParamInfo, kCount> kParams;

  Deesser(const model::AudioStation& station, bool export_like, double sample_rate);

  void update(const model::AudioStation& station);
  void reset();
  void process(std::span<float> stereo);

  const StationParam& param(Param p) const { return params_.p[p]; }
  double envelope_db() const { return envelope_; }

 private:
  void derive();
  // Runs one stretch of at most a control block, parameters fixed.
  void run(float* stereo, std::size_t frames);

  ParamSet<kCount> params_;
  double sample_rate_;
  double lp_[2] = {0, 0};
  double envelope_ = 0;
  double threshold_level_ = 0;
  double alpha_ = 0, threshold_ = 0, range_ = 0, attack_ = 0, release_ = 0, mode_ = 1;
};

}  // namespace strandel::audio_fx
