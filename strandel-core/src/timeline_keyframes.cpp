/*
 * Turns keyframes into values at a moment. `interpolate` finds the pair of keys around the time
 * and blends them by the first key's easing, holding the end values outside the keys;
 * `Clip::effects_at` applies it to each keyframed field on top of the clip's fixed effects.
 */
#include "strandel/model.h"
#include "strandel/timeline.h"

namespace strandel::timeline {

// Keys must be in ascending time order.
std::optional<double> interpolate(std::span<const model::Keyframe> keys, double t) {
  const std::size_t n = keys.size();
  if (n == 0) return std::nullopt;
  if (n == 1) return keys[0].value;
  if (t <= keys[0].time) return keys[0].value;
  if (t >= keys[n - 1].time) return keys[n - 1].value;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto& a = keys[i];
    const auto& b = keys[i + 1];
    if (!(a.time <= t && t <= b.time)) continue;
    if (a.easing == model::Easing::hold) return a.value;
    const double span = b.time - a.time;
    const double p = span > 0 ? (t - a.time) / span : 1.0;
    double q = p;
    switch (a.easing) {
      case model::Easing::easeIn: q = p * p; break;
      case model::Easing::easeOut: q = 1 - (1 - p) * (1 - p); break;
      // At p = 0.75 this gives 1 - 0.25 / 2 = 0.875, so a move from 0 to 100 stands at 87.5.
      case model::Easing::easeInOut: q = p < 0.5 ? 2 * p * p : 1 - (2 - 2 * p) * (2 - 2 * p) / 2; break;
      default: break;  // linear, and names the editor may add later
    }
    return a.value + (b.value - a.value) * q;
  }
  return std::nullopt;  // only for a time that is not a number
}

}  // namespace strandel::timeline

namespace strandel::model {

Effects Clip::effects_at(double t) const {
  // Keys are evaluated within the clip's own span.
  double lt = t < 0 ? 0 : t;
  const double d = duration > 0 ? duration : 0;
  if (lt > d) lt = d;
  Effects out = effects ? *effects : Effects{};
  for (const auto& [name, keys] : keyframes) {
    auto* field = out.field_mut(name);
    // A name that yields no field is skipped.
    if (!field) continue;
    if (const auto v = timeline::interpolate(keys, lt)) *field = *v;
  }
  return out;
}

}  // namespace strandel::model
