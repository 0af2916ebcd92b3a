/*
 * Blends coverage masks onto an RGBA byte canvas and records the rectangle touched so far. paint
 * clips the mask to the canvas, mixes the covered pixels and then widens the bounds; fill_rect
 * goes through it with a full mask, so it blends and is tracked in the same way.
 */
#include "strandel/text/raster.h"

#include <algorithm>
#include <cmath>

namespace strandel::text {

Canvas::Canvas(std::uint32_t w, std::uint32_t h) : pixels(std::size_t{w} * h * 4, 0), width(w), height(h) {}

void Canvas::paint(Canvas& canvas, const Cov& cov, const Color& color, float alpha) {
  const float a = std::clamp(alpha * color.a, 0.0f, 1.0f);
  if (!(a > 0)) return;
  const std::int64_t cx0 = std::max<std::int64_t>(cov.x0, 0), cy0 = std::max<std::int64_t>(cov.y0, 0);
  const std::int64_t cx1 = std::min<std::int64_t>(std::int64_t{cov.x0} + cov.width, canvas.width);
  const std::int64_t cy1 = std::min<std::int64_t>(std::int64_t{cov.y0} + cov.height, canvas.height);
  if (cx0 >= cx1 || cy0 >= cy1) return;
  // The fourth component is 1, so alpha accumulates like a colour and the stored colours are
  // premultiplied. White at t = 0.5 on an empty pixel gives 128 in all four channels.
  const std::array<float, 4> src{color.r, color.g, color.b, 1.0f};
  bool any = false;
  for (std::int64_t y = cy0; y < cy1; ++y) {
    for (std::int64_t x = cx0; x < cx1; ++x) {
      const float c = cov.values[static_cast<std::size_t>((y - cov.y0) * cov.width + (x - cov.x0))];
      if (!(c > 0)) continue;
      const float t = std::min(a * c, 1.0f);
      std::uint8_t* px = &canvas.pixels[static_cast<std::size_t>((y * canvas.width + x) * 4)];
      for (int k = 0; k < 4; ++k) {
        const float v = 255.0f * src[static_cast<std::size_t>(k)] * t + static_cast<float>(px[k]) * (1 - t);
        px[k] = static_cast<std::uint8_t>(std::min(std::round(v), 255.0f));
      }
      any = true;
    }
  }
  // A mask that covers no pixel must not mark the canvas as painted.
  if (!any) return;
  // The bounds take in the whole clipped mask, not just its covered pixels; x1 and y1 are
  // exclusive.
  const auto ux0 = static_cast<std::uint32_t>(cx0), uy0 = static_cast<std::uint32_t>(cy0);
  const auto ux1 = static_cast<std::uint32_t>(cx1), uy1 = static_cast<std::uint32_t>(cy1);
  if (!canvas.painted) {
    canvas.x0 = ux0, canvas.y0 = uy0, canvas.x1 = ux1, canvas.y1 = uy1;
    canvas.painted = true;
  } else {
    canvas.x0 = std::min(canvas.x0, ux0), canvas.y0 = std::min(canvas.y0, uy0);
    canvas.x1 = std::max(canvas.x1, ux1), canvas.y1 = std::max(canvas.y1, uy1);
  }
}

void Canvas::fill_rect(Canvas& canvas, const Color& color) {
  if (canvas.width == 0 || canvas.height == 0) return;
  Cov full;
  full.width = canvas.width;
  full.height = canvas.height;
  full.values.assign(std::size_t{canvas.width} * canvas.height, 1.0f);
  paint(canvas, full, color, 1.0f);
}

}  // namespace strandel::text
