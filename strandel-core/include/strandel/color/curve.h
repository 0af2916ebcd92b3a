#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "strandel/model.h"

namespace strandel::color {

// Output byte for every input byte of a tone curve.
using CurveTable = std::array<std::uint8_t, 256>;

CurveTable identity_curve();

// Monotone cubic Hermite table through the curve's points (any order).
// Fewer than two points give the identity; points are not clamped, and
// inputs outside them extrapolate the outer segments.
CurveTable build_curve_lut(std::span<const model::CurvePoint> points);

}  // namespace strandel::color
