/*
 * Approximates a Gaussian blur of a coverage grid by running three box averages along the rows and
 * then three along the columns. Cov::blur derives the box width from sigma, picks windows whose
 * shifts cancel out, and reuses one scratch buffer, from which box_pass reads while it overwrites
 * the grid.
 */
#include "strandel/text/raster.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace strandel::text {
namespace {

// One box pass over `n` values spaced by `stride`: out[j] = sum(in[j - lo .. j + hi]) / width.
void box_pass(float* data, std::size_t n, std::size_t stride, int lo, int hi, std::vector<float>& scratch) {
  scratch.resize(n);
  for (std::size_t j = 0; j < n; ++j) scratch[j] = data[j * stride];
  const float inv = 1.0f / static_cast<float>(lo + hi + 1);
  const auto sn = static_cast<std::int64_t>(n);
  double sum = 0;
  // Neighbours outside the line count as zero but still count in the width, so coverage fades at
  // the borders.
  for (std::int64_t k = 0; k <= hi && k < sn; ++k) sum += scratch[static_cast<std::size_t>(k)];
  for (std::int64_t j = 0; j < sn; ++j) {
    data[static_cast<std::size_t>(j) * stride] = static_cast<float>(sum) * inv;
    const std::int64_t add = j + hi + 1, drop = j - lo;
    if (add < sn) sum += scratch[static_cast<std::size_t>(add)];
    if (drop >= 0) sum -= scratch[static_cast<std::size_t>(drop)];
  }
}

}  // namespace

// For sigma 2 the formula gives 3.76 + 0.5, floored to 4.
int blur_box_size(float sigma) {
  const double d = std::floor(sigma * 3.0 * std::sqrt(2 * std::numbers::pi) / 4.0 + 0.5);
  // Boxes wider than any coverage area average the same; the cap keeps the
  // conversion defined for any σ.
  return static_cast<int>(std::clamp(d, 1.0, double{1 << 24}));
}

void Cov::blur(Cov& cov, float sigma) {
  // Written as a negation so that a NaN sigma also returns here.
  if (!(sigma >= 0.05f) || cov.values.empty()) return;
  const int d = blur_box_size(sigma);
  struct Window {
    int lo, hi;
  };
  std::array<Window, 3> boxes{};
  if (d % 2 == 1) {
    boxes = {Window{(d - 1) / 2, (d - 1) / 2}, Window{(d - 1) / 2, (d - 1) / 2}, Window{(d - 1) / 2, (d - 1) / 2}};
  } else {
    // An even box cannot be centred: for d = 4 the first leans left (2, 1), the second right (1,
    // 2), and the third is a centred 5.
    boxes = {Window{d / 2, d / 2 - 1}, Window{d / 2 - 1, d / 2}, Window{d / 2, d / 2}};
  }
  std::vector<float> scratch;
  for (std::uint32_t y = 0; y < cov.height; ++y) {
    for (const auto& b : boxes) box_pass(&cov.values[std::size_t{y} * cov.width], cov.width, 1, b.lo, b.hi, scratch);
  }
  for (std::uint32_t x = 0; x < cov.width; ++x) {
    for (const auto& b : boxes) box_pass(&cov.values[x], cov.height, cov.width, b.lo, b.hi, scratch);
  }
}

}  // namespace strandel::text
