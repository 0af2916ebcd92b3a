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
    // A vertical step still gets a finite slope. The test is made after the
    // reduction so that a width too small for a float cannot divide by zero.
    float d = static_cast<float>(pts[i + 1].first - pts[i].first);
    if (d == 0) d = 1e-9f;
    slope[i] = static_cast<float>((pts[i + 1].second - pts[i].second) / d);
  }

  std::vector<float> tangent(n);
  tangent[0] = slope[0];
  tangent[n - 1] = slope[n - 2];
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double left = slope[i - 1], right = slope[i];
    tangent[i] = left * right <= 0 ? 0.0f : static_cast<float>((left + right) / 2);
  }

  // Limit the tangents so that no segment overshoots its end points.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (slope[i] == 0) {
      tangent[i] = 0;
      tangent[i + 1] = 0;
      continue;
    }
    const double m = slope[i];
    const double a = tangent[i] / m;
    const double b = tangent[i + 1] / m;
    const double s = a * a + b * b;
    if (s > 9) {
      const double tau = 3.0 / std::sqrt(s);
      tangent[i] = static_cast<float>(tau * a * m);
      tangent[i + 1] = static_cast<float>(tau * b * m);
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
