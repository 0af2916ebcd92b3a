/*
 * Maps names to four effects, keeps their order and hands them their parameters. A chain change
 * turns names into an order, resets the effects that are new to it, then commits it. Parameters
 * are held per effect, whether or not it is in the chain.
 */
#include "quillmoor/audio/effects/fx_chain.h"

namespace quillmoor::audio::effects {

std::optional<EffectId> effect_from_name(std::string_view name) {
  if (name == "eq") return EffectId::Eq;
  if (name == "compressor") return EffectId::Compressor;
  if (name == "delay") return EffectId::Delay;
  if (name == "reverb") return EffectId::Reverb;
  return std::nullopt;
}

EffectOrder order_from_names(std::span<const std::string> names) {
  EffectOrder out;
  for (const auto& n : names) {
    auto id = effect_from_name(n);
    // The first mention keeps its place: delay, foo, eq, delay gives delay, eq. Count therefore
    // cannot pass the four known effects.
    if (!id || out.contains(*id)) continue;
    out.ids[out.count++] = *id;
  }
  return out;
}

FxChain::FxChain(std::uint32_t rate) : eq_(rate), compressor_(rate), delay_(rate), reverb_(rate), rate_(rate) {}

std::size_t FxChain::quiet_frames_to_end() const {
  // A tail can fall silent between echoes, so the base of a tenth of a second, 4800 frames at
  // 48000, grows by the gaps of delay and reverb when they are in the chain.
  std::size_t frames = rate_ / 10;
  if (order_.contains(EffectId::Delay)) frames += delay_.longest_echo_frames();
  if (order_.contains(EffectId::Reverb)) frames += reverb_.longest_gap_frames();
  return frames;
}

void FxChain::prepare_order(const EffectOrder& next) {
  for (std::uint8_t i = 0; i < next.count; ++i) {
    // Compares with the order still in force, so this must run before commit_order. Going from eq,
    // delay to delay, reverb resets reverb but leaves the delay's echoes ringing.
    if (order_.contains(next.ids[i])) continue;
    switch (next.ids[i]) {
      case EffectId::Eq: eq_.reset(); break;
      case EffectId::Compressor: compressor_.reset(); break;
      case EffectId::Delay: delay_.reset(); break;
      case EffectId::Reverb: reverb_.reset(); break;
    }
  }
}

void FxChain::set_chain(std::span<const std::string> names) {
  const EffectOrder next = order_from_names(names);
  prepare_order(next);
  commit_order(next);
}

std::uint32_t FxChain::set_params_bulk(std::string_view effect, std::span<const std::pair<std::string, float>> pairs) {
  auto id = effect_from_name(effect);
  if (!id) return 0;
  std::uint32_t accepted = 0;
  switch (*id) {
    case EffectId::Eq:
      // Fields not named keep their earlier values, and the effect is updated once, after the
      // whole batch.
      for (const auto& [name, v] : pairs) accepted += eq_params_.update(name, v);
      eq_.set_params(eq_params_);
      break;
    case EffectId::Compressor:
      for (const auto& [name, v] : pairs) accepted += compressor_params_.update(name, v);
      compressor_.set_params(compressor_params_);
      break;
    case EffectId::Delay:
      for (const auto& [name, v] : pairs) accepted += delay_params_.update(name, v);
      delay_.set_params(delay_params_);
      break;
    case EffectId::Reverb:
      for (const auto& [name, v] : pairs) accepted += reverb_params_.update(name, v);
      reverb_.set_params(reverb_params_);
      break;
  }
  return accepted;
}

}  // namespace quillmoor::audio::effects
