#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

#include "quillmoor/update/outcome.h"

namespace quillmoor::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  friend constexpr auto operator<=>(const Version&, const Version&) = default;
};

// A release version is a semantic version with neither pre-release nor build
// part, written canonically ("1.4.0", never "1.04.0").
// Messages: "Invalid release version", "Release version must be major.minor.patch".
Outcome<Version> version(std::string_view text);

}  // namespace quillmoor::update
