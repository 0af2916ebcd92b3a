/*
 * Builds a chain of audio stations from the model and runs a stereo bus through them in order, in
 * place. StationDsp wraps the different processors in one variant and dispatches update, reset and
 * process to whichever it holds. When the model changes, TrackChain::update keeps the running
 * processors whose type still matches at their position, so their state survives, and creates the
 * others anew.
 */
#include "strandel/audio_fx/track_chain.h"

#include <utility>

namespace strandel::audio_fx {

namespace {

// A bypassed chain has no active stations, so it ends up empty and leaves the bus untouched.
bool active(const model::AudioProcessingChain& chain, const model::AudioStation& s) {
  return !chain.bypass && s.enabled && s.type != model::StationType::unknown;
}

// Joins several lambdas into one visitor. On an equally good match, one that names the type beats
// the `auto&` one; that keeps Channel and Passthrough away from calls they do not have.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

ChannelMode Channel::read_mode(const model::AudioStation& station) {
  const auto mode = station.str("mode");
  if (mode == "right") return ChannelMode::right;
  if (mode == "mono") return ChannelMode::mono;
  if (mode == "swap") return ChannelMode::swap;
  // A missing or unrecognised mode counts as left.
  return ChannelMode::left;
}

void Channel::process(std::span<float> stereo) const {
  if (stereo.size() < 2) return;
  const std::size_t frames = stereo.size() / 2;
  // An odd sample at the end belongs to no frame and is left alone.
  for (std::size_t i = 0; i < frames; ++i) {
    float& l = stereo[2 * i];
    float& r = stereo[2 * i + 1];
    switch (mode) {
      case ChannelMode::left: r = l; break;
      case ChannelMode::right: l = r; break;
      case ChannelMode::mono: {
        // The mean rather than the sum, so equal channels keep their level: 1 and 0.5 give 0.75.
        const float m = static_cast<float>(0.5 * l + 0.5 * r);
        l = r = m;
        break;
      }
      case ChannelMode::swap: std::swap(l, r); break;
    }
  }
}

std::optional<StationDsp> StationDsp::make(const model::AudioStation& station, bool export_like,
                                           double sample_rate) {
  using T = model::StationType;
  const T type = station.type;
  switch (type) {
    case T::channel: return StationDsp(type, Channel{Channel::read_mode(station)});
    case T::gate: return StationDsp(type, Gate(station, export_like, sample_rate));
    case T::hpf: return StationDsp(type, Hpf(station, sample_rate));
    case T::eq: return StationDsp(type, Eq(station, sample_rate));
    case T::deesser: return StationDsp(type, Deesser(station, export_like, sample_rate));
    case T::compressor: return StationDsp(type, Compressor(station, export_like, sample_rate));
    case T::saturation: return StationDsp(type, Saturation(station, export_like, sample_rate));
    case T::limiter: return StationDsp(type, Limiter(station, export_like, sample_rate));
    case T::passthrough: return StationDsp(type, Passthrough{});
    case T::unknown: break;
  }
  // Reached for the unknown type; callers leave such a station out.
  return std::nullopt;
}

void StationDsp::update(const model::AudioStation& station) {
  std::visit(Overload{[&](Channel& c) { c.mode = Channel::read_mode(station); },
                      [](Passthrough&) {},
                      [&](auto& dsp) { dsp.update(station); }},
             dsp_);
}

void StationDsp::reset() {
  std::visit(Overload{[](Channel&) {}, [](Passthrough&) {}, [](auto& dsp) { dsp.reset(); }}, dsp_);
}

void StationDsp::process(std::span<float> stereo) {
  std::visit(Overload{[&](const Channel& c) { c.process(stereo); },
                      [](Passthrough&) {},
                      [&](auto& dsp) { dsp.process(stereo); }},
             dsp_);
}

TrackChain::TrackChain(const model::AudioProcessingChain& chain, double sample_rate)
    : TrackChain(chain, sample_rate, false) {}

TrackChain::TrackChain(const model::AudioProcessingChain& chain, double sample_rate,
                       bool export_like)
    : sample_rate_(sample_rate) {
  for (const auto& s : chain.stations) {
    if (!active(chain, s)) continue;
    if (auto dsp = StationDsp::make(s, export_like, sample_rate)) {
      stations_.push_back(std::move(*dsp));
    }
  }
}

TrackChain TrackChain::new_like_export(const model::AudioProcessingChain& chain,
                                       double sample_rate) {
  return TrackChain(chain, sample_rate, true);
}

void TrackChain::update(const model::AudioProcessingChain& chain) {
  // These point into `chain` and are used only during this call.
  std::vector<const model::AudioStation*> next;
  for (const auto& s : chain.stations) {
    if (active(chain, s)) next.push_back(&s);
  }

  // With the same types in the same order, which is the case when only settings changed, each
  // processor is updated in place and nothing is rebuilt.
  bool same = next.size() == stations_.size();
  for (std::size_t j = 0; same && j < next.size(); ++j) {
    same = next[j]->type == stations_[j].type();
  }
  if (same) {
    for (std::size_t j = 0; j < next.size(); ++j) stations_[j].update(*next[j]);
    return;
  }

  std::vector<StationDsp> rebuilt;
  rebuilt.reserve(next.size());
  for (std::size_t j = 0; j < next.size(); ++j) {
    // Matching goes by position, not identity: from eq, gate, limiter to eq, limiter the eq is
    // kept, but the limiter is made anew because a gate stood in its place.
    if (j < stations_.size() && stations_[j].type() == next[j]->type) {
      rebuilt.push_back(std::move(stations_[j]));
      rebuilt.back().update(*next[j]);
    } else if (auto dsp = StationDsp::make(*next[j], false, sample_rate_)) {
      rebuilt.push_back(std::move(*dsp));
    }
  }
  stations_ = std::move(rebuilt);
}

void TrackChain::reset() {
  for (auto& s : stations_) s.reset();
}

void TrackChain::process(std::span<float> bus) {
  for (auto& s : stations_) s.process(bus);
}

}  // namespace strandel::audio_fx
