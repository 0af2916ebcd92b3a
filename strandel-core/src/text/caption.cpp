/*
 * Draws the text clips showing at time t onto one canvas and returns it as an overlay, or nothing
 * when no pixel was painted. render_text_overlay collects the clips, resolves their styles and
 * passes them to draw_clip in track order, so later clips land on top. draw_clip wraps the text,
 * takes the line positions from line_layout and paints background boxes first. Without an entry
 * animation it then draws whole lines; otherwise it places the words one by one and asks
 * entry_anim how each looks at this moment.
 */
#include "strandel/text/caption.h"

#include <algorithm>
#include <cmath>

#include "caption_internal.h"

namespace strandel::text {
namespace {

using caption_internal::shown_text;
using caption_internal::split_whitespace;
using caption_internal::timing_starts;
using caption_internal::to_overlay;
using caption_internal::word_delay;

constexpr double kLineHeight = 1.2;
constexpr float kWrapShare = 0.95f;

// x is the anchor, not the left side: with x 100 and width 40, "right" starts at 60 and a centred
// line at 80.
float left_edge(std::string_view align, float x, float width) {
  if (align == "left") return x;
  if (align == "right") return x - width;
  return x - width / 2;
}

int static_align_code(std::string_view align) {
  if (align == "end" || align == "right") return kAlignRight;
  if (align == "center") return kAlignCenter;
  return kAlignLeft;
}

void draw_clip(Ctx& ctx, const model::Clip& clip, const Style& st, const FontBook& book, std::uint32_t W,
               std::uint32_t H, double t) {
  const FontSel sel(book, st.family, st.weight, st.size);
  if (sel.faces.empty()) return;
  const std::string_view text = shown_text(clip);
  const double tau = std::max(t - clip.start_time, 0.0);
  const auto lines = wrap_lines(ctx.cache, sel, text, kWrapShare * static_cast<float>(W));
  const LineLayout layout = line_layout(st, W, H, lines.size());
  const float X = layout.x;
  const auto lh = static_cast<float>(layout.line_height);
  std::vector<float> line_y;
  for (const double middle : layout.middles) line_y.push_back(static_cast<float>(middle));

  if (st.box) {
    // Padding and corner radius follow the text size, with minimums for small text. Size 40 gives
    // mx 14, a height of 52.8 and a radius of 10.4; the cap at bh / 2 keeps the corners from
    // overlapping.
    const float mx = std::max(0.35f * st.size, 6.0f);
    const float my = std::max(0.16f * st.size, 3.0f);
    const float bh = st.size + 2 * my;
    const float r = std::min(std::max(0.26f * st.size, 4.0f), bh / 2);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const float w = ctx.cache.measure(sel, lines[i]);
      if (!(w > 0)) continue;
      const float lx = left_edge(st.align, X, w);
      Ctx::round_rect(ctx.canvas, {}, st.box->color, lx - mx, line_y[i] - bh / 2, w + 2 * mx, bh, r, st.box->opacity);
    }
  }

  if (st.anim == EntryAnim::none) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ctx.draw_glyph(st, sel, lines[i], static_align_code(st.align), {}, st.color, X, line_y[i], 1);
    }
    return;
  }

  const float space = ctx.cache.measure(sel, " ");
  std::vector<WordBox> boxes;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto words = split_whitespace(lines[i]);
    float width = 0;
    // Words are set apart by one measured space however much whitespace the line holds, so the
    // width is summed the same way instead of measuring the line.
    for (std::size_t k = 0; k < words.size(); ++k) width += ctx.cache.measure(sel, words[k]) + (k > 0 ? space : 0);
    float x = left_edge(st.align, X, width);
    for (const auto word : words) {
      // boxes.size() is the word's index across all lines of the clip, which is what the timings
      // and the stagger are counted by.
      boxes.push_back({std::string(word), i, boxes.size(), x});
      x += ctx.cache.measure(sel, word) + space;
    }
  }
  // Empty unless the clip has exactly one timing per word drawn; the fixed stagger then applies.
  const auto starts = timing_starts(clip, boxes.size());
  std::optional<std::size_t> active;
  if (st.anim == EntryAnim::highlight) active = active_word(boxes.size(), starts ? &*starts : nullptr, tau);

  for (const auto& box : boxes) {
    const WordAnim anim = entry_anim(st.anim, tau - word_delay(box.index, starts));
    if (!anim.drawn || anim.alpha <= 0.001f) continue;
    const float w = ctx.cache.measure(sel, box.text);
    const float y = line_y[box.line] + anim.offset;
    Transform tr;
    // Scales about the word's own centre, since s * c + (1 - s) * c = c. At scale 0.8 a centre of
    // 100 gets a shift of 20 and maps to 80 + 20 = 100.
    if (anim.scale != 1) tr = {anim.scale, (1 - anim.scale) * (box.x + w / 2), (1 - anim.scale) * y};
    std::optional<Color> color = st.color;
    if (active && *active == box.index) {
      if (st.highlight_color) {
        const float hx = std::max(0.2f * st.size, 4.0f);
        const float radius = std::min(lh / 2, std::max(0.16f * st.size, 4.0f));
        Ctx::round_rect(ctx.canvas, tr, *st.highlight_color, box.x - hx, y - lh / 2, w + 2 * hx, lh, radius, anim.alpha);
      }
      color = st.highlight_text_color ? st.highlight_text_color : st.highlight_color;
    }
    ctx.draw_glyph(st, sel, box.text, kAlignLeft, tr, color, box.x, y, anim.alpha);
  }
}

}  // namespace

// Centres the block of lines on st.y, a percentage of the height. With H 1000, y 50, size 50 and
// two lines, the line height is 60 and the middles are 470 and 530.
LineLayout line_layout(const Style& st, std::uint32_t W, std::uint32_t H, std::size_t lines) {
  LineLayout out;
  out.x = static_cast<float>(st.x * W / 100.0);
  out.y = static_cast<float>(st.y * H / 100.0);
  out.line_height = kLineHeight * static_cast<double>(st.size);
  const double lh = out.line_height, n = static_cast<double>(lines);
  for (std::size_t i = 0; i < lines; ++i) out.middles.push_back(out.y - lh * n / 2 + lh / 2 + static_cast<double>(i) * lh);
  return out;
}

// The end is exclusive: a clip starting at 2 and lasting 3 shows for 2 <= t < 5, so back-to-back
// clips never overlap. The pointers lead into `project`, which must outlive them.
std::vector<const model::Clip*> active_text_clips(const model::Project& project, double t) {
  std::vector<const model::Clip*> out;
  for (const auto& track : project.timeline.tracks) {
    if (track.type != model::TrackType::text || track.disabled) continue;
    for (const auto& clip : track.clips) {
      if (clip.type && *clip.type == "text" && clip.start_time <= t && t < clip.start_time + clip.duration) {
        out.push_back(&clip);
      }
    }
  }
  return out;
}

std::optional<Overlay> render_text_overlay(const model::Project& project, std::uint32_t W, std::uint32_t H,
                                           const FontBook& book, double t) {
  const auto clips = active_text_clips(project, t);
  if (W == 0 || H == 0 || clips.empty()) return std::nullopt;
  Ctx ctx(W, H, book);
  for (const model::Clip* clip : clips) {
    const Style st = Style::of(*clip);
    // The negated test skips a NaN size as well as zero and negative ones.
    if (!(st.size > 0)) continue;
    draw_clip(ctx, *clip, st, book, W, H, t);
  }
  if (!ctx.canvas.painted) return std::nullopt;
  return to_overlay(std::move(ctx.canvas));
}

}  // namespace strandel::text
