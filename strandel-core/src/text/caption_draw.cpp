/*
 * Turns text into glyph outlines and paints them in layers. text_paths shapes the text, places the
 * outlines in canvas pixels and can replace them with their strokes; the Ctx methods rasterize
 * those paths into a coverage mask and paint it in one colour. draw_glyph stacks shadow, outline
 * and fill from back to front, with the shadow mask blurred before painting. round_rect sends a
 * plain shape through the same steps without a gamma table.
 */
#include "strandel/text/caption.h"

#include <algorithm>
#include <cmath>

namespace strandel::text {
namespace {

// Any margin of this size makes an area beyond Cov::kMaxArea.
constexpr std::int32_t kMaxShadowMargin = 8001;

}  // namespace

std::vector<Path> text_paths(FontCache& cache, const FontSel& sel, std::string_view text, int align,
                             const Transform& tr, bool stroke_flag, float x, float y, float stroke_width, float dx,
                             float dy) {
  std::vector<Path> out;
  const Shaped shaped = cache.shape(sel, text);
  if (align == kAlignCenter) x -= shaped.width / 2;
  if (align == kAlignRight) x -= shaped.width;
  // Callers pass the vertical middle of the line; this distance takes it to the baseline the
  // glyphs stand on.
  const float mid = cache.middle_to_baseline(sel);
  const float px = sel.size * tr.s;
  // Extra weight as a share of the em: 1/24 up to 9 px, falling evenly to 1/32 from 36 px on. It
  // is multiplied by units_per_em because emboldening happens before scaling to pixels.
  const float f = 1.0f / 24 - (1.0f / 96) * std::clamp((px - 9) / 27, 0.0f, 1.0f);
  for (const auto& g : shaped.glyphs) {
    auto outline = cache.outline(g.face, g.id);
    if (!outline) continue;
    Path glyph = std::move(outline->path);
    if (g.face.synthetic_bold) {
      auto bold = embolden(glyph, f * outline->units_per_em);
      if (!bold) continue;
      glyph = std::move(*bold);
    }
    float gx = tr.tx + tr.s * (x + g.x);
    float gy = tr.ty + tr.s * (y + mid + g.y);
    // Up to 256 px, glyphs snap to quarter pixels across and whole pixels down: 10.3 becomes 10.25
    // and 20.6 becomes 21. Larger text keeps its exact position.
    if (px <= 256) {
      gx = std::floor((gx + 0.125f) * 4) / 4;
      gy = std::floor(gy + 0.5f);
    }
    const float k = px / outline->units_per_em;
    // Font outlines have y pointing up and the canvas has it pointing down, hence -k. dx and dy
    // are added after the snapping and are not scaled by tr.
    Path mapped = glyph.transformed(k, -k, gx + dx, gy + dy);
    if (!stroke_flag) {
      out.push_back(std::move(mapped));
      continue;
    }
    if (auto stroked = stroke(mapped, {stroke_width * tr.s, 2, LineCap::butt, LineJoin::round})) {
      out.push_back(std::move(*stroked));
    }
  }
  return out;
}

Ctx::Ctx(std::uint32_t width, std::uint32_t height, const FontBook& book)
    : canvas(width, height), cache(book), text_contrast(book.text_contrast), text_gamma(book.text_gamma) {}

void Ctx::fill_text(const FontSel& sel, std::string_view text, int align, const Transform& tr,
                    const std::optional<Color>& color, float x, float y, float alpha) {
  if (!color) return;
  const auto paths = text_paths(cache, sel, text, align, tr, false, x, y, 0, 0, 0);
  const CoverageTable table = mask_gamma_lut(*color, text_contrast, text_gamma);
  if (auto cov = Cov::rasterize(paths, &table, 0)) Canvas::paint(canvas, *cov, *color, alpha);
}

void Ctx::draw_glyph(const Style& st, const FontSel& sel, std::string_view text, int align, const Transform& tr,
                     const std::optional<Color>& color, float x, float y, float alpha) {
  if (st.shadow) {
    const auto& sh = *st.shadow;
    const auto paths = text_paths(cache, sel, text, align, tr, false, x, y, 0, sh.dx, sh.dy);
    const float sigma = sh.blur / 2;
    // A margin past the coverage limit only has to be too large to fit:
    // holding it there keeps the conversion defined for any blur.
    const float wide = std::min(std::ceil(3 * sigma) + 1, static_cast<float>(kMaxShadowMargin));
    // The blur spreads coverage outwards and would be cut off at the mask's edge without this
    // room. A blur of 8 gives sigma 4 and a margin of 13.
    const std::int32_t margin = sigma < 0.05f ? 0 : static_cast<std::int32_t>(wide);
    std::optional<CoverageTable> table;
    if (color) table = mask_gamma_lut(*color, text_contrast, text_gamma);
    if (auto cov = Cov::rasterize(paths, table ? &*table : nullptr, margin)) {
      Cov::blur(*cov, sigma);
      Canvas::paint(canvas, *cov, {sh.r, sh.g, sh.b, sh.opacity}, alpha);
    }
    fill_text(sel, text, align, tr, color, x, y, alpha);
  }
  if (st.outline) {
    const auto& ol = *st.outline;
    // A stroke is centred on the glyph's edge, so twice the width leaves ol.width outside; the
    // fill painted last covers the inner half.
    const auto paths = text_paths(cache, sel, text, align, tr, true, x, y, 2 * ol.width, 0, 0);
    const CoverageTable table = mask_gamma_lut(ol.color, text_contrast, text_gamma);
    if (auto cov = Cov::rasterize(paths, &table, 0)) Canvas::paint(canvas, *cov, ol.color, alpha);
  }
  fill_text(sel, text, align, tr, color, x, y, alpha);
}

void Ctx::round_rect(Canvas& canvas, const Transform& tr, const Color& color, float x, float y, float w, float h,
                     float radius, float alpha) {
  auto path = round_rect_path(x, y, w, h, radius);
  if (!path) return;
  // The shape is already in canvas coordinates, so y is not flipped here.
  const Path mapped = path->transformed(tr.s, tr.s, tr.tx, tr.ty);
  if (auto cov = Cov::rasterize(std::span<const Path>(&mapped, 1), nullptr, 0)) Canvas::paint(canvas, *cov, color, alpha);
}

}  // namespace strandel::text
