#pragma once

// The running processors of one track's station chain at one sample rate.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "strandel/audio_fx/deesser.h"
#include "strandel/audio_fx/dynamics.h"
#include "strandel/audio_fx/filters.h"
#include "strandel/model.h"

namespace strandel::audio_fx {

enum class ChannelMode : std::uint8_t { left, right, mono, swap };

struct Channel {
  ChannelMode mode = ChannelMode::left;

  static ChannelMode read_mode(const model::AudioStation& station);
  void process(std::span<float> stereo) const;
};

struct Passthrough {};

class StationDsp {
 public:
  using Variant = std::variant<Channel, Gate, Hpf, Eq, Deesser, Compressor, Saturation, Limiter,
                               Passthrough>;

  // The processor of `station`, or nothing for an `unknown` one.
  static std::optional<StationDsp> make(const model::AudioStation& station, bool export_like,
                                        double sample_rate);

  model::StationType type() const { return type_; }
  void update(const model::AudioStation& station);
  void reset();
  void process(std::span<float> stereo);

  Variant& dsp() { return dsp_; }
  const Variant& dsp() const { return dsp_; }

 private:
  StationDsp(model::StationType type, Variant dsp) : type_(type), dsp_(std::move(dsp)) {}

  model::StationType type_;
  Variant dsp_;
};

class TrackChain {
 public:
  TrackChain(const model::AudioProcessingChain& chain, double sample_rate);
  // Dynamics and de-esser stations start at their defaults and glide to the
  // document's values, as an export starts.
  static TrackChain new_like_export(const model::AudioProcessingChain& chain, double sample_rate);

  // Retunes in place when the active types are unchanged; otherwise rebuilds
  // by position, reusing a station whose type matches at its new position.
  void update(const model::AudioProcessingChain& chain);
  void reset();
  // Runs every station over the interleaved stereo bus in place.
  void process(std::span<float> bus);

  double sample_rate() const { return sample_rate_; }
  std::size_t size() const { return stations_.size(); }
  StationDsp& station(std::size_t i) { return stations_[i]; }
  const StationDsp& station(std::size_t i) const { return stations_[i]; }

 private:
  TrackChain(const model::AudioProcessingChain& chain, double sample_rate, bool export_like);

  std::vector<StationDsp> stations_;
  double sample_rate_;
};

}  // namespace strandel::audio_fx
