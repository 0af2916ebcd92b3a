#include "strandel/text/caption.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "utf8.h"

namespace strandel::text {
namespace {

constexpr double kWordStagger = 0.055;
constexpr double kTimingLead = 0.18;
constexpr double kPopDuration = 0.3;
constexpr double kRevealDuration = 0.18;
constexpr float kLineHeight = 1.2f;
constexpr float kWrapShare = 0.95f;
constexpr const char* kPlaceholderLabel = "Leeg";
constexpr const char* kPlaceholderHint = "Rechtsklik om te vullen met b-roll, stock of animatie";

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    std::size_t len = 1;
    const bool space = utf8::is_space(utf8::decode(s, i, len));
    if (space && in_word) {
      out.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = i;
      in_word = true;
    }
    i += len;
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

std::string_view shown_text(const model::Clip& clip) {
  if (clip.display_text && !clip.display_text->empty()) return *clip.display_text;
  if (clip.text) return *clip.text;
  return {};
}

// Word starts when the clip's timings match its words one to one.
std::optional<std::vector<double>> timing_starts(const model::Clip& clip, std::size_t words) {
  if (!clip.word_timings || clip.word_timings->size() != words) return std::nullopt;
  std::vector<double> starts;
  for (const auto& w : *clip.word_timings) starts.push_back(w.start);
  return starts;
}

double word_delay(std::size_t k, const std::optional<std::vector<double>>& starts) {
  if (starts) return std::max((*starts)[k] - kTimingLead, 0.0);
  return static_cast<double>(k) * kWordStagger;
}

class Fnv {
 public:
  void byte(std::uint8_t b) {
    h_ ^= b;
    h_ *= 0x100000001b3ULL;
  }
  void bytes(std::string_view s) {
    for (char c : s) byte(static_cast<std::uint8_t>(c));
  }
  void value(std::uint64_t bits) {
    for (int k = 0; k < 8; ++k) byte(static_cast<std::uint8_t>(bits >> (8 * k)));
    byte(0xff);
  }
  void value(double v) { value(std::bit_cast<std::uint64_t>(v)); }
  std::uint64_t hash() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

Color css(std::string_view text) { return parse_css_color(text).value_or(Color{}); }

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

Overlay to_overlay(Canvas&& canvas) {
  Overlay o;
  o.width = canvas.width;
  o.height = canvas.height;
  o.x0 = canvas.x0;
  o.y0 = canvas.y0;
  o.x1 = canvas.x1;
  o.y1 = canvas.y1;
  o.pixels = std::move(canvas.pixels);
  return o;
}

void draw_clip(Ctx& ctx, const model::Clip& clip, const Style& st, const FontBook& book, std::uint32_t W,
               std::uint32_t H, double t) {
  const FontSel sel(book, st.family, st.weight, st.size);
  if (sel.faces.empty()) return;
  const std::string_view text = shown_text(clip);
  const double tau = std::max(t - clip.start_time, 0.0);
  const auto X = static_cast<float>(st.x * W / 100.0);
  const auto Y = static_cast<float>(st.y * H / 100.0);
  const auto lines = wrap_lines(ctx.cache, sel, text, kWrapShare * static_cast<float>(W));
  const float lh = kLineHeight * st.size;
  const auto n = static_cast<float>(lines.size());
  std::vector<float> line_y;
  for (std::size_t i = 0; i < lines.size(); ++i) line_y.push_back(Y - lh * n / 2 + lh / 2 + static_cast<float>(i) * lh);

  if (st.box) {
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
    for (std::size_t k = 0; k < words.size(); ++k) width += ctx.cache.measure(sel, words[k]) + (k > 0 ? space : 0);
    float x = left_edge(st.align, X, width);
    for (const auto word : words) {
      boxes.push_back({std::string(word), i, boxes.size(), x});
      x += ctx.cache.measure(sel, word) + space;
    }
  }
  const auto starts = timing_starts(clip, boxes.size());
  std::optional<std::size_t> active;
  if (st.anim == EntryAnim::highlight) active = active_word(boxes.size(), starts ? &*starts : nullptr, tau);

  for (const auto& box : boxes) {
    const WordAnim anim = entry_anim(st.anim, tau - word_delay(box.index, starts));
    if (!anim.drawn || anim.alpha <= 0.001f) continue;
    const float w = ctx.cache.measure(sel, box.text);
    const float y = line_y[box.line] + anim.offset;
    Transform tr;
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

WordAnim entry_anim(EntryAnim anim, double p) {
  WordAnim out;
  switch (anim) {
    case EntryAnim::waveup:
    case EntryAnim::pop: {
      const double rise = anim == EntryAnim::waveup ? 60 : 0;
      if (p < 0) {
        out.drawn = false;
        out.alpha = 0;
      } else if (p < kPopDuration) {
        const double u = p / kPopDuration - 1;
        const double e = 1 + 2.70158 * u * u * u + 1.70158 * u * u;
        out.offset = static_cast<float>(rise * (1 - e));
        out.scale = static_cast<float>(0.8 + 0.2 * e);
        out.alpha = static_cast<float>(std::min(1.6 * p / kPopDuration, 1.0));
      }
      break;
    }
    case EntryAnim::reveal:
      if (p < 0) {
        out.drawn = false;
        out.alpha = 0;
      } else if (p < kRevealDuration) {
        out.alpha = static_cast<float>(p / kRevealDuration);
      }
      break;
    case EntryAnim::highlight:
    case EntryAnim::none:
      break;
  }
  return out;
}

std::optional<std::size_t> active_word(std::size_t words, const std::vector<double>* starts, double tau) {
  std::optional<std::size_t> active;
  for (std::size_t k = 0; k < words; ++k) {
    const double start = starts ? (*starts)[k] : static_cast<double>(k) * kWordStagger;
    if (!(start <= tau)) break;
    active = k;
  }
  return active;
}

std::uint64_t overlay_key(const model::Project& project, double t) {
  const auto clips = active_text_clips(project, t);
  if (clips.empty()) return 0;
  Fnv h;
  for (const model::Clip* clip : clips) {
    h.bytes(clip->id);
    h.byte(0xff);
    h.value(clip->start_time);
    const Style st = Style::of(*clip);
    if (st.anim == EntryAnim::none) continue;
    const std::size_t words = split_whitespace(shown_text(*clip)).size();
    const auto starts = timing_starts(*clip, words);
    const double tau = std::max(t - clip->start_time, 0.0);
    if (st.anim == EntryAnim::highlight) {
      const auto active = active_word(words, starts ? &*starts : nullptr, tau);
      h.value(active ? static_cast<std::uint64_t>(*active) : static_cast<std::uint64_t>(-1));
      continue;
    }
    const double duration = st.anim == EntryAnim::reveal ? kRevealDuration : kPopDuration;
    for (std::size_t k = 0; k < words; ++k) {
      const double p = tau - word_delay(k, starts);
      if (p < 0) {
        h.value(std::uint64_t{1});
      } else if (p >= duration) {
        h.value(std::uint64_t{2});
      } else {
        h.value(p);
      }
    }
  }
  return h.hash() | 1;
}

std::vector<std::string> wrap_lines(FontCache& cache, const FontSel& sel, std::string_view text, float limit) {
  std::vector<std::string> lines;
  std::size_t para_begin = 0;
  while (true) {
    const std::size_t para_end = std::min(text.find('\n', para_begin), text.size());
    const std::string_view para = text.substr(para_begin, para_end - para_begin);
    std::string current;
    std::size_t word_begin = 0;
    while (true) {
      const std::size_t word_end = std::min(para.find(' ', word_begin), para.size());
      const std::string_view word = para.substr(word_begin, word_end - word_begin);
      if (current.empty()) {
        current = word;
      } else {
        std::string candidate = current + " " + std::string(word);
        if (cache.measure(sel, candidate) <= limit) {
          current = std::move(candidate);
        } else {
          lines.push_back(std::move(current));
          current = word;
        }
      }
      if (word_end >= para.size()) break;
      word_begin = word_end + 1;
    }
    if (!current.empty() || para.empty()) lines.push_back(std::move(current));
    if (para_end >= text.size()) break;
    para_begin = para_end + 1;
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

std::vector<Path> text_paths(FontCache& cache, const FontSel& sel, std::string_view text, int align,
                             const Transform& tr, bool stroke_flag, float x, float y, float stroke_width, float dx,
                             float dy) {
  std::vector<Path> out;
  const Shaped shaped = cache.shape(sel, text);
  if (align == kAlignCenter) x -= shaped.width / 2;
  if (align == kAlignRight) x -= shaped.width;
  const float mid = cache.middle_to_baseline(sel);
  const float px = sel.size * tr.s;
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
    if (px <= 256) {
      gx = std::floor((gx + 0.125f) * 4) / 4;
      gy = std::floor(gy + 0.5f);
    }
    const float k = px / outline->units_per_em;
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
    const std::int32_t margin = sigma < 0.05f ? 0 : static_cast<std::int32_t>(std::ceil(3 * sigma)) + 1;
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
  const Path mapped = path->transformed(tr.s, tr.s, tr.tx, tr.ty);
  if (auto cov = Cov::rasterize(std::span<const Path>(&mapped, 1), nullptr, 0)) Canvas::paint(canvas, *cov, color, alpha);
}

std::optional<Overlay> render_text_overlay(const model::Project& project, std::uint32_t W, std::uint32_t H,
                                           const FontBook& book, double t) {
  const auto clips = active_text_clips(project, t);
  if (W == 0 || H == 0 || clips.empty()) return std::nullopt;
  Ctx ctx(W, H, book);
  for (const model::Clip* clip : clips) {
    const Style st = Style::of(*clip);
    if (!(st.size > 0)) continue;
    draw_clip(ctx, *clip, st, book, W, H, t);
  }
  if (!ctx.canvas.painted) return std::nullopt;
  return to_overlay(std::move(ctx.canvas));
}

Overlay render_placeholder(std::optional<std::string_view> label, std::uint32_t width, std::uint32_t height,
                           const FontBook& book) {
  const std::uint32_t W = std::max(width, 2u), H = std::max(height, 2u);
  Ctx ctx(W, H, book);
  Canvas::fill_rect(ctx.canvas, css("#161616"));
  const float fw = static_cast<float>(W), fh = static_cast<float>(H);
  const float m = 0.04f * fw;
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
    if (auto stroked = stroke(dashed ? *dashed : border, style)) {
      if (auto cov = Cov::rasterize(std::span<const Path>(&*stroked, 1), nullptr, 0)) {
        Canvas::paint(ctx.canvas, *cov, css("#444"), 1);
      }
    }
  }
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
