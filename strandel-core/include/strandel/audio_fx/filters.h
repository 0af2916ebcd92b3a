/*
 * Declares two stereo stations that hold their SmoothBiquad sections by value, so filter memory
 * lives inside the station. Each is built from a model station, takes later settings through
 * update and filters through process.
 */
#pragma once

// The high-pass and the eight-band equaliser stations.

#include <array>
#include <cstdint>
#include <span>

#include "strandel/audio_fx/biquad.h"

namespace strandel::model {
// A forward declaration is enough, since the model station is only passed by reference here.
struct AudioStation;
}

namespace strandel::audio_fx {

class Hpf {
 public:
  Hpf(const model::AudioStation& station, double sample_rate);

  void update(const model::AudioStation& station);
  void reset();
  void process(std::span<float> stereo);

  int sections() const { return active_; }
  int slope() const { return slope_; }
  // The index is unchecked and must be 0 to 3.
  const SmoothBiquad& section(int i) const { return sections_[i]; }

 private:
  std::array<SmoothBiquad, 4> sections_;
  // A second-order section falls 12 dB per octave, so two match the default slope of 24.
  int active_ = 2;
  int slope_ = 24;
  std::uint32_t counter_ = 0;
};

struct EqBand {
  float frequency = 1000;
  float gain = 0;
  float q = 1;
  FilterType type = FilterType::peaking;
  bool enabled = false;
};

inline constexpr int kEqBands = 8;

std::array<EqBand, kEqBands> eq_bands(const model::AudioStation& station, double sample_rate);

class Eq {
 public:
  Eq(const model::AudioStation& station, double sample_rate);

  void update(const model::AudioStation& station);
  void reset();
  void process(std::span<float> stereo);

  // The band is unchecked and must lie in 0 to 7.
  const SmoothBiquad& section(int band) const { return sections_[band]; }
  bool enabled(int band) const { return enabled_[band]; }

 private:
  std::array<SmoothBiquad, kEqBands> sections_;
  std::array<bool, kEqBands> enabled_{};
  double sample_rate_;
  std::uint32_t counter_ = 0;
};

}  // namespace strandel::audio_fx
