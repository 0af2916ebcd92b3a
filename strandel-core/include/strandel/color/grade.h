#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "strandel/color/curve.h"
#include "strandel/color/lut.h"
#include "strandel/model.h"

namespace strandel::color {

inline constexpr std::size_t kGradeParamCount = 45;

// The layer shader's colour values, in the order of its uniform block.
// Default-constructed it is the neutral grade.
struct GradeParams {
  std::array<float, 24> hsl{};  // bands 0..7, each (h, s, l)
  float exposure = 0;
  float brightness = 1;
  float contrast = 0;
  float saturate = 1;
  float vibrance = 0;
  float hue = 0;  // radians
  float temperature = 0;
  float tint = 0;
  float highlights = 0;
  float shadows = 0;
  float vignette = 0;                     // 0..1
  std::array<float, 3> shadows_wheel{};    // angle (degrees), strength, lightness
  std::array<float, 3> midtones_wheel{};
  std::array<float, 3> highlights_wheel{};
  float balance = 0;

  // The 45 values by position, as the uniform block takes them.
  std::array<float, kGradeParamCount> to_array() const;

  friend bool operator==(const GradeParams&, const GradeParams&) = default;
};
static_assert(std::is_standard_layout_v<GradeParams>);
static_assert(sizeof(GradeParams) == kGradeParamCount * sizeof(float));

// One layer's combined grading.
struct Grade {
  std::vector<LutEntry> luts;       // still to be built with build_lut
  GradeParams params;
  std::optional<CurveTable> curve;  // absent: no non-trivial curve

  friend bool operator==(const Grade&, const Grade&) = default;
};

// Folds the layer clip's own effects (already evaluated at the frame time)
// and then the adjustment effects, in order, into one grade. Pure; never fails.
Grade grade(const model::Effects& own, std::span<const model::Effects* const> adjustments);

}  // namespace strandel::color
