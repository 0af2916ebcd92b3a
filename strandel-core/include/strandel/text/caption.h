#pragma once

// Captions and titles: the active caption clips at a time, their layout and
// word animation, and the frame-sized overlay picture they are drawn into.
// The same drawing code makes the placeholder tile of an empty media slot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "strandel/model.h"
#include "strandel/text/font.h"
#include "strandel/text/font_book.h"
#include "strandel/text/raster.h"
#include "strandel/text/style.h"

namespace strandel::text {

// A premultiplied RGBA picture with the bounds of what was painted.
struct Overlay {
  std::vector<std::uint8_t> pixels;  // width × height × 4, rows top to bottom
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 exclusive
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WordBox {
  std::string text;
  std::size_t line = 0;
  std::size_t index = 0;  // over the whole caption
  float x = 0;            // left edge, frame pixels
};

// (x, y) ↦ (s·x + tx, s·y + ty).
struct Transform {
  float s = 1;
  float tx = 0;
  float ty = 0;
};

// Alignment codes of the text operations: where x lies on the text.
enum Align : int { kAlignLeft = 0, kAlignCenter = 1, kAlignRight = 2 };

std::vector<const model::Clip*> active_text_clips(const model::Project& project, double t);

// 0 with no active caption clip, else an odd key that changes whenever the
// picture at t can differ.
std::uint64_t overlay_key(const model::Project& project, double t);

std::optional<Overlay> render_text_overlay(const model::Project& project, std::uint32_t width, std::uint32_t height,
                                           const FontBook& book, double t);

Overlay render_placeholder(std::optional<std::string_view> label, std::uint32_t width, std::uint32_t height,
                           const FontBook& book);

std::vector<Path> text_paths(FontCache& cache, const FontSel& sel, std::string_view text, int align,
                             const Transform& tr, bool stroke, float x, float y, float stroke_width, float dx, float dy);

// Where a caption's lines go on a width × height frame: the anchor (x, y),
// the line height and the vertical middle of each of its `lines` lines,
// the block centred on the anchor.
struct LineLayout {
  float x = 0;
  float y = 0;
  double line_height = 0;
  std::vector<double> middles;
};
LineLayout line_layout(const Style& style, std::uint32_t width, std::uint32_t height, std::size_t lines);

// Breaks the text into lines no wider than `limit` where spaces allow.
std::vector<std::string> wrap_lines(FontCache& cache, const FontSel& sel, std::string_view text, float limit);

// One word's entry animation at phase p (seconds since its delay).
struct WordAnim {
  bool drawn = true;
  float offset = 0;  // pixels, added to y
  float scale = 1;
  float alpha = 1;
};
WordAnim entry_anim(EntryAnim anim, double phase);

// The highlighted word: the last whose start has come, or nothing.
std::optional<std::size_t> active_word(std::size_t words, const std::vector<double>* starts, double tau);

struct Ctx {
  Canvas canvas;
  FontCache cache;
  float text_contrast = 0.2f;
  float text_gamma = 1.2f;

  Ctx(std::uint32_t width, std::uint32_t height, const FontBook& book);

  void fill_text(const FontSel& sel, std::string_view text, int align, const Transform& tr,
                 const std::optional<Color>& color, float x, float y, float alpha);
  void draw_glyph(const Style& style, const FontSel& sel, std::string_view text, int align, const Transform& tr,
                  const std::optional<Color>& color, float x, float y, float alpha);
  static void round_rect(Canvas& canvas, const Transform& tr, const Color& color, float x, float y, float w, float h,
                         float radius, float alpha);
};

}  // namespace strandel::text
