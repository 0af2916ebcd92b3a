#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quillmoor/audio/effects/compressor.h"
#include "quillmoor/audio/effects/delay.h"
#include "quillmoor/audio/effects/eq.h"
#include "quillmoor/audio/effects/reverb.h"

namespace quillmoor::audio::effects {

enum class EffectId : std::uint8_t { Eq, Compressor, Delay, Reverb };

std::optional<EffectId> effect_from_name(std::string_view name);

// The ordered effects switched in; no kind twice, at most four.
struct EffectOrder {
  std::array<EffectId, 4> ids{};
  std::uint8_t count = 0;

  bool contains(EffectId id) const {
    for (std::uint8_t i = 0; i < count; ++i)
      if (ids[i] == id) return true;
    return false;
  }
  bool operator==(const EffectOrder& o) const {
    if (count != o.count) return false;
    for (std::uint8_t i = 0; i < count; ++i)
      if (ids[i] != o.ids[i]) return false;
    return true;
  }
};

// First occurrence of each known name wins; other names are skipped.
EffectOrder order_from_names(std::span<const std::string> names);

// One track's effects: every kind allocated up front, the switched-in ones
// run in `order`. Processing never allocates.
class FxChain {
 public:
  explicit FxChain(std::uint32_t rate);

  void set_chain(std::span<const std::string> names);
  // Switching a chain in two steps lets the caller clear the entering
  // effects' memory while the audio thread still runs the old order (it
  // never touches effects outside it): `prepare` resets what `commit` adds.
  void prepare_order(const EffectOrder& next);
  void commit_order(const EffectOrder& next) { order_ = next; }

  std::uint32_t set_params_bulk(std::string_view effect, std::span<const std::pair<std::string, float>> pairs);

  void process(float& l, float& r) {
    for (std::uint8_t i = 0; i < order_.count; ++i) {
      switch (order_.ids[i]) {
        case EffectId::Eq: eq_.process(l, r); break;
        case EffectId::Compressor: compressor_.process(l, r); break;
        case EffectId::Delay: delay_.process(l, r); break;
        case EffectId::Reverb: reverb_.process(l, r); break;
      }
    }
  }

  const EffectOrder& order() const { return order_; }
  bool empty() const { return order_.count == 0; }
  // Fed silence, the chain has rung out once its output stayed below -90 dBFS
  // for this many frames: 100 ms, and longer than the longest silence between
  // two echoes of its delay and reverb, so no echo is cut.
  std::size_t quiet_frames_to_end() const;
  const EqParams& eq_params() const { return eq_params_; }
  const DelayParams& delay_params() const { return delay_params_; }

 private:
  EqParams eq_params_;
  CompressorParams compressor_params_;
  DelayParams delay_params_;
  ReverbParams reverb_params_;
  EqState eq_;
  CompressorState compressor_;
  DelayState delay_;
  ReverbState reverb_;
  EffectOrder order_;
  std::uint32_t rate_;
};

}  // namespace quillmoor::audio::effects
