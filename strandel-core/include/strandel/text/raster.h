#pragma once

// The processor-side raster layer of captions: a premultiplied RGBA canvas,
// floating-point coverage built from paths, a soft-shadow blur, the text
// coverage gamma table, rounded rectangles and outline emboldening.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "strandel/text/path.h"
#include "strandel/text/style.h"

namespace strandel::text {

using CoverageTable = std::array<std::uint8_t, 256>;

// Coverage 0..1 per pixel; the origin may lie outside the canvas.
struct Cov {
  std::vector<float> values;  // rows top to bottom
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static constexpr std::uint64_t kMaxArea = 64'000'000;

  float at(std::uint32_t x, std::uint32_t y) const { return values[std::size_t{y} * width + x]; }

  // Nothing when there are no paths, the margin is negative, a point is not
  // finite (or lies beyond ±1e9), or the area is empty or larger than kMaxArea.
  static std::optional<Cov> rasterize(std::span<const Path> paths, const CoverageTable* table, std::int32_t margin);
  // Three box filters along rows, then along columns; nothing below σ 0.05.
  static void blur(Cov& cov, float sigma);
};

struct Canvas {
  std::vector<std::uint8_t> pixels;  // RGBA, premultiplied, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool painted = false;
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // painted bounds, x1 and y1 exclusive

  Canvas(std::uint32_t w, std::uint32_t h);

  // Premultiplied source-over of a straight-alpha colour through the coverage.
  static void paint(Canvas& canvas, const Cov& cov, const Color& color, float alpha);
  static void fill_rect(Canvas& canvas, const Color& color);
};

// Box widths of the three-box Gaussian approximation for σ (d of the filter).
int blur_box_size(float sigma);

CoverageTable mask_gamma_lut(const Color& color, float contrast, float gamma);

std::optional<Path> round_rect_path(float x, float y, float w, float h, float radius);

// Every contour pushed outward by half the strength (the path's own units).
std::optional<Path> embolden(const Path& path, float strength);

}  // namespace strandel::text
