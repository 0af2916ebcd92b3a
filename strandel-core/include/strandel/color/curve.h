#pragma once

#include <array>
#include <cstdint>
#include <ranges>
#include <utility>
#include <vector>

namespace strandel::color {

// Output byte for every input byte of a tone curve.
using CurveTable = std::array<std::uint8_t, 256>;

CurveTable identity_curve();

namespace detail {
CurveTable curve_table(std::vector<std::pair<double, double>> points);
}

// Monotone cubic Hermite table through the curve's points (any order, each
// with members x and y). Fewer than two points give the identity; points are
// not clamped, and inputs outside them extrapolate the outer segments.
template <std::ranges::input_range Points>
  requires requires(std::ranges::range_reference_t<const Points> p) {
    static_cast<double>(p.x);
    static_cast<double>(p.y);
  }
CurveTable build_curve_lut(const Points& points) {
  std::vector<std::pair<double, double>> xy;
  for (const auto& p : points) xy.emplace_back(static_cast<double>(p.x), static_cast<double>(p.y));
  return detail::curve_table(std::move(xy));
}

}  // namespace strandel::color
