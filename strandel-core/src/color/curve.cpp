#include "strandel/color/curve.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>
#include <vector>

namespace strandel::color {
namespace {

// Sort key giving the total order of doubles (-NaN < -inf < ... < -0 < +0 < ... < +NaN).
std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::uint8_t to_byte(double value) {
  double v = std::floor(value * 255.0 + 0.5);
  if (!(v > 0)) return 0;  // NaN as well
  if (v > 255) return 255;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

CurveTable identity_curve() {
  CurveTable table{};
  for (std::size_t k = 0; k < table.size(); ++k) table[k] = static_cast<std::uint8_t>(k);
  return table;
}

CurveTable build_curve_lut(std::span<const model::CurvePoint> points) {
  std::vector<std::pair<double, double>> pts;
  pts.reserve(points.size());
  for (const auto& p : points) pts.emplace_back(p.x, p.y);
  std::stable_sort(pts.begin(), pts.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.first) < total_order_key(b.first);
  });
  const std::size_t n = pts.size();
  if (n < 2) return identity_curve();

  std::vector<float> slope(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    double width = pts[i + 1].first - pts[i].first;
    if (width == 0) width = 1e-9;  // a vertical step still gets a finite slope
    const float d = static_cast<float>(width);
    slope[i] = static_cast<float>((pts[i + 1].second - pts[i].second) / d);
  }

  std::vector<float> tangent(n);
  tangent[0] = slope[0];
  tangent[n - 1] = slope[n - 2];
  for (std::size_t i = 1; i + 1 < n; ++i) {
    tangent[i] = slope[i - 1] * slope[i] <= 0 ? 0.0f : (slope[i - 1] + slope[i]) / 2.0f;
  }

  // Limit the tangents so that no segment overshoots its end points.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (slope[i] == 0) {
      tangent[i] = 0;
      tangent[i + 1] = 0;
      continue;
    }
    const float a = tangent[i] / slope[i];
    const float b = tangent[i + 1] / slope[i];
    const float s = a * a + b * b;
    if (s > 9) {
      const float tau = 3.0f / std::sqrt(s);
      tangent[i] = tau * a * slope[i];
      tangent[i + 1] = tau * b * slope[i];
    }
  }

  CurveTable table{};
  std::size_t seg = 0;
  for (std::size_t k = 0; k < table.size(); ++k) {
    const double x = static_cast<double>(k) / 255.0;
    while (seg + 2 < n && x > pts[seg + 1].first) ++seg;
    const auto [x0, y0] = pts[seg];
    const auto [x1, y1] = pts[seg + 1];
    const double h = x1 - x0;
    const double t = h > 0 ? (x - x0) / h : 0.0;
    const double t2 = t * t;
    const double t3 = t2 * t;
    const double value = y0 * (2 * t3 - 3 * t2 + 1) + h * tangent[seg] * (t3 - 2 * t2 + t) +
                         y1 * (3 * t2 - 2 * t3) + h * tangent[seg + 1] * (t3 - t2);
    table[k] = to_byte(value);
  }
  return table;
}

}  // namespace strandel::color
