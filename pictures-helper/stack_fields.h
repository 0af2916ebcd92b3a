#pragma once

#include <nlohmann/json.hpp>

namespace pictures_helper {

// The stack was checked by the app: present numbers are finite and in range.
inline double number(const nlohmann::json& section, const char* key, double fallback = 0) {
  if (!section.is_object()) return fallback;
  const auto it = section.find(key);
  return it != section.end() && it->is_number() ? it->get<double>() : fallback;
}

inline const nlohmann::json& section(const nlohmann::json& stack, const char* key) {
  static const nlohmann::json none = nlohmann::json::object();
  const auto it = stack.find(key);
  return it != stack.end() && it->is_object() ? *it : none;
}

}  // namespace pictures_helper
