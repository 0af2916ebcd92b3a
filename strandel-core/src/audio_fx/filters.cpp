/*
 * Filters stereo audio through chains of smoothed biquads: a high-pass with a selectable slope and
 * an equalizer with up to kEqBands bands. Station values are checked and limited on reading, then
 * handed to the sections, which update retargets instead of rebuilding, except for an equalizer
 * band being switched on. Both process methods go through in_flush_chunks, which cuts the buffer
 * at fixed frame counts, and run just the sections in use as one cascade.
 */
#include "strandel/audio_fx/filters.h"

#include <algorithm>
#include <string>

#include "strandel/audio_fx/station_param.h"
#include "strandel/model.h"

namespace strandel::audio_fx {

namespace {

constexpr double kHpfGlide = 0.01;
constexpr double kEqGlide = 0.005;
constexpr float kHpfQ = 0.707f;
constexpr std::uint32_t kFlushPeriod = 128;

float hpf_frequency(const model::AudioStation& s) {
  return to_single(s.num("frequency").value_or(80.0));
}

// Only 12 and 48 are taken as given; a missing value or any other number, such as 36, falls back
// to 24.
int hpf_slope(const model::AudioStation& s) {
  const auto v = s.num("slope");
  if (v && (*v == 12 || *v == 48)) return static_cast<int>(*v);
  return 24;
}

// A second-order section adds 12 dB per octave, so 24 needs two and 48 four.
int sections_for(int slope) { return slope == 12 ? 1 : slope == 48 ? 4 : 2; }

// Runs `body(chunk)` over runs of frames that never cross a flush point, and
// calls `flush()` at every frame where the 128-frame counter is 0.
template <class Flush, class Body>
void in_flush_chunks(std::span<float> stereo, std::uint32_t& counter, Flush flush, Body body) {
  std::size_t frames = stereo.size() / 2;
  std::size_t at = 0;
  while (frames > 0) {
    if (counter == 0) flush();
    // The counter stays below 128 and carries over between calls, so flush points do not depend on
    // buffer sizes: starting at 100, 300 frames run as 28, 128, 128 and 16, and the counter ends
    // at 16.
    const std::size_t run = std::min<std::size_t>(frames, kFlushPeriod - counter);
    body(stereo.subspan(2 * at, 2 * run));
    counter = static_cast<std::uint32_t>((counter + run) % kFlushPeriod);
    at += run;
    frames -= run;
  }
}

}  // namespace

Hpf::Hpf(const model::AudioStation& station, double sample_rate) {
  const float f = hpf_frequency(station);
  slope_ = hpf_slope(station);
  active_ = sections_for(slope_);
  // Builds the idle sections too, so a later slope change only has to alter how many run.
  for (auto& s : sections_) {
    s = SmoothBiquad(FilterType::highpass, f, kHpfQ, 0, sample_rate, kHpfGlide);
  }
}

void Hpf::update(const model::AudioStation& station) {
  const int slope = hpf_slope(station);
  if (slope != slope_) {
    slope_ = slope;
    active_ = sections_for(slope);
    // Newly used sections may hold memory from long ago, so a slope change starts them all from
    // silence.
    for (auto& s : sections_) s.clear();
  }
  const float f = hpf_frequency(station);
  for (auto& s : sections_) s.retarget(FilterType::highpass, f, kHpfQ, 0);
}

void Hpf::reset() {
  for (auto& s : sections_) s.clear();
}

void Hpf::process(std::span<float> stereo) {
  in_flush_chunks(
      stereo, counter_, [&] { for (auto& s : sections_) s.flush_tiny(); },
      [&](std::span<float> chunk) {
        SmoothBiquad* run[4];
        for (int i = 0; i < active_; ++i) run[i] = &sections_[i];
        SmoothBiquad::run_cascade(run, static_cast<std::size_t>(active_), chunk);
      });
}

std::array<EqBand, kEqBands> eq_bands(const model::AudioStation& station, double sample_rate) {
  static constexpr float kDefaultFreq[kEqBands] = {80, 160, 320, 640, 1280, 2500, 5000, 10000};
  const double nyquist = sample_rate / 2;
  std::array<EqBand, kEqBands> bands;
  for (int b = 0; b < kEqBands; ++b) {
    const std::string prefix = "b" + std::to_string(b) + "_";
    EqBand& band = bands[b];

    band.enabled = false;
    if (const auto it = station.params.find(prefix + "enabled"); it != station.params.end()) {
      if (const auto* v = std::get_if<bool>(&it->second.value)) band.enabled = *v;
    }

    band.type = FilterType::peaking;
    if (const auto it = station.params.find(prefix + "type"); it != station.params.end()) {
      const auto& v = it->second.value;
      const auto* json = std::get_if<model::JsonValue>(&v);
      if (json && json->is_null()) {
        // A missing or null type means peaking, whereas an unknown text or a value of another kind
        // means lowpass.
        band.type = FilterType::peaking;
      } else if (const auto* text = std::get_if<std::string>(&v)) {
        band.type = parse_filter_type(*text).value_or(FilterType::lowpass);
      } else {
        band.type = FilterType::lowpass;
      }
    }

    double freq = station.num(prefix + "freq").value_or(kDefaultFreq[b]);
    // The lower bound comes last and wins if the two cross at a very low sample rate. At 48000 Hz
    // the highest frequency is 23990.
    freq = std::min(freq, nyquist - 10);
    freq = std::max(freq, 10.0);
    band.frequency = static_cast<float>(freq);
    band.gain = static_cast<float>(std::clamp(station.num(prefix + "gain").value_or(0.0), -24.0, 24.0));
    band.q = static_cast<float>(std::clamp(station.num(prefix + "q").value_or(1.0), 0.1, 18.0));
  }
  return bands;
}

Eq::Eq(const model::AudioStation& station, double sample_rate) : sample_rate_(sample_rate) {
  const auto bands = eq_bands(station, sample_rate);
  for (int b = 0; b < kEqBands; ++b) {
    const EqBand& band = bands[b];
    sections_[b] = SmoothBiquad(band.type, band.frequency, band.q, band.gain, sample_rate, kEqGlide);
    enabled_[b] = band.enabled;
  }
}

void Eq::update(const model::AudioStation& station) {
  const auto bands = eq_bands(station, sample_rate_);
  for (int b = 0; b < kEqBands; ++b) {
    const EqBand& band = bands[b];
    if (band.enabled && !enabled_[b]) {
      // A band being switched on is built afresh, so it starts at its new settings without old
      // memory; the others glide to theirs, even while disabled.
      sections_[b] =
          SmoothBiquad(band.type, band.frequency, band.q, band.gain, sample_rate_, kEqGlide);
    } else {
      sections_[b].retarget(band.type, band.frequency, band.q, band.gain);
    }
    enabled_[b] = band.enabled;
  }
}

void Eq::reset() {
  for (auto& s : sections_) s.clear();
}

void Eq::process(std::span<float> stereo) {
  in_flush_chunks(
      stereo, counter_, [&] { for (auto& s : sections_) s.flush_tiny(); },
      [&](std::span<float> chunk) {
        SmoothBiquad* run[kEqBands];
        // Packs the enabled bands in index order; with none enabled the cascade gets a count of 0.
        std::size_t n = 0;
        for (int b = 0; b < kEqBands; ++b) {
          if (enabled_[b]) run[n++] = &sections_[b];
        }
        SmoothBiquad::run_cascade(run, n, chunk);
      });
}

}  // namespace strandel::audio_fx
