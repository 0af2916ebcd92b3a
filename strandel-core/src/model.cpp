/*
 * Finds model values by their document names: a writable slot for an animatable effect, and typed
 * reads of an audio station's parameters. A name that is not found gives a null pointer or an
 * empty optional instead of an error.
 */
#include "strandel/model.h"

namespace strandel::model {

std::optional<double>* Effects::field_mut(std::string_view name) noexcept {
  // The keyframable numbers; pan, the equaliser and the nested records are not.
  struct Entry {
    std::string_view name;
    std::optional<double> Effects::*field;
  };
  static constexpr Entry kAnimatable[] = {
      {"x", &Effects::x},
      {"y", &Effects::y},
      {"scale", &Effects::scale},
      {"rotation", &Effects::rotation},
      {"opacity", &Effects::opacity},
      {"volume", &Effects::volume},
      {"exposure", &Effects::exposure},
      {"brightness", &Effects::brightness},
      {"contrast", &Effects::contrast},
      {"saturate", &Effects::saturate},
      {"vibrance", &Effects::vibrance},
      {"temperature", &Effects::temperature},
      {"tint", &Effects::tint},
      {"highlights", &Effects::highlights},
      {"shadows", &Effects::shadows},
      {"hue", &Effects::hue},
      {"vignette", &Effects::vignette},
  };
  for (const auto& e : kAnimatable) {
    // The pointer leads into this Effects and lives no longer than it does. The optional it points
    // to may be empty.
    if (e.name == name) return &(this->*e.field);
  }
  return nullptr;
}

std::optional<double> AudioStation::num(std::string_view key) const noexcept {
  const auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  // No conversion: a number stored as text counts as absent.
  if (const auto* v = std::get_if<double>(&it->second.value)) return *v;
  return std::nullopt;
}

std::optional<std::string_view> AudioStation::str(std::string_view key) const noexcept {
  const auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  // The view borrows from params, so changing or removing the entry invalidates it.
  if (const auto* v = std::get_if<std::string>(&it->second.value)) return std::string_view(*v);
  return std::nullopt;
}

}  // namespace strandel::model
