#include "strandel/text/caption.h"

#include <algorithm>
#include <cmath>

#include "caption_internal.h"

namespace strandel::text {
namespace {

using caption_internal::to_overlay;

constexpr const char* kPlaceholderLabel = "Leeg";
constexpr const char* kPlaceholderHint = "Rechtsklik om te vullen met b-roll, stock of animatie";

// Text that does not parse gives a default Color instead of an error.
Color css(std::string_view text) { return parse_css_color(text).value_or(Color{}); }

}  // namespace

Overlay render_placeholder(std::optional<std::string_view> label, std::uint32_t width, std::uint32_t height,
                           const FontBook& book) {
  // Sizes of 0 or 1 are raised to 2, and the overlay reports the raised size.
  const std::uint32_t W = std::max(width, 2u), H = std::max(height, 2u);
  Ctx ctx(W, H, book);
  Canvas::fill_rect(ctx.canvas, css("#161616"));
  const float fw = static_cast<float>(W), fh = static_cast<float>(H);
  const float m = 0.04f * fw;
  // The inset comes from the width alone, so a very flat frame has no room for a border: 100 by 6
  // gives m = 4 and a height of -2.
  if (fw - 2 * m > 0 && fh - 2 * m > 0) {
    PathBuilder rect;
    rect.move_to(m, m);
    rect.line_to(fw - m, m);
    rect.line_to(fw - m, fh - m);
    rect.line_to(m, fh - m);
    rect.close();
    const Path border = *std::move(rect).finish();
    const float intervals[] = {0.02f * fw, 0.012f * fw};
    const auto dashed = dash(border, intervals, 0);
    const Stroke style{std::max(0.004f * fw, 2.0f), 4, LineCap::butt, LineJoin::miter};
    // When dashing yields nothing, the solid outline is stroked instead.
    if (auto stroked = stroke(dashed ? *dashed : border, style)) {
      if (auto cov = Cov::rasterize(std::span<const Path>(&*stroked, 1), nullptr, 0)) {
        Canvas::paint(ctx.canvas, *cov, css("#444"), 1);
      }
    }
  }
  // Text scales with the height: 1080 gives 54 for the label and 30 for the hint.
  const float u = std::round(0.05f * fh);
  const std::string_view text = label && !label->empty() ? *label : kPlaceholderLabel;
  const FontSel label_sel(book, "Inter", 600, u);
  ctx.fill_text(label_sel, text, kAlignCenter, {}, css("#888"), fw / 2, fh / 2 - 0.7f * u, 1);
  const FontSel hint_sel(book, "Inter", 400, std::round(0.55f * u));
  ctx.fill_text(hint_sel, kPlaceholderHint, kAlignCenter, {}, css("#666"), fw / 2, fh / 2 + 0.7f * u, 1);
  Overlay o = to_overlay(std::move(ctx.canvas));
  o.x0 = 0;
  o.y0 = 0;
  o.x1 = W;
  o.y1 = H;
  return o;
}

}  // namespace strandel::text
