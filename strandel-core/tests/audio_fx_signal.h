#pragma once

// Offline signals, a chain builder and a windowed single-bin DFT for the
// audio station tests.

#include <cmath>
#include <numbers>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "strandel/model.h"

namespace audio_fx_test {

using strandel::model::AudioProcessingChain;
using strandel::model::AudioStation;
using strandel::model::ParamValue;
using strandel::model::StationType;

struct P {
  std::string key;
  ParamValue value;
};

inline ParamValue num(double v) { return ParamValue{v}; }
inline ParamValue text(std::string v) { return ParamValue{std::move(v)}; }
inline ParamValue boolean(bool v) { return ParamValue{v}; }
inline ParamValue json(strandel::model::JsonValue v) { return ParamValue{std::move(v)}; }

inline AudioStation station(StationType type, std::vector<P> params = {}, bool enabled = true) {
  AudioStation s;
  s.type = type;
  s.enabled = enabled;
  for (auto& p : params) s.params.emplace(p.key, p.value);
  return s;
}

inline AudioProcessingChain chain(std::vector<AudioStation> stations, bool bypass = false) {
  AudioProcessingChain c;
  c.stations = std::move(stations);
  c.bypass = bypass;
  return c;
}

// Interleaved stereo sine, the same on both sides unless `right_amp` differs.
inline std::vector<float> sine(double freq, double rate, std::size_t frames, double amp,
                               double right_amp = -1, double phase = 0) {
  if (right_amp < 0) right_amp = amp;
  std::vector<float> v(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double s = std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate + phase);
    v[2 * i] = static_cast<float>(amp * s);
    v[2 * i + 1] = static_cast<float>(right_amp * s);
  }
  return v;
}

// Hann-windowed amplitude of `freq` in one channel of frames [from, to).
inline double tone(std::span<const float> stereo, int channel, double freq, double rate,
                   std::size_t from, std::size_t to) {
  double re = 0, im = 0, wsum = 0;
  const double n = static_cast<double>(to - from);
  for (std::size_t i = from; i < to; ++i) {
    const double k = static_cast<double>(i - from);
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * k / n);
    const double ph = 2 * std::numbers::pi * freq * static_cast<double>(i) / rate;
    const double x = stereo[2 * i + channel];
    re += w * x * std::cos(ph);
    im += w * x * std::sin(ph);
    wsum += w;
  }
  return 2 * std::hypot(re, im) / wsum;
}

inline double db(double ratio) { return 20 * std::log10(ratio); }

// The frequency (searched in `step` Hz steps between lo and hi) with the
// largest amplitude in the left channel.
inline double peak_frequency(std::span<const float> stereo, double rate, std::size_t from,
                             std::size_t to, double lo, double hi, double step) {
  double best = lo, best_amp = -1;
  for (double f = lo; f <= hi; f += step) {
    const double a = tone(stereo, 0, f, rate, from, to);
    if (a > best_amp) {
      best_amp = a;
      best = f;
    }
  }
  return best;
}

inline const double kRates[] = {44100, 48000, 96000};

}  // namespace audio_fx_test
