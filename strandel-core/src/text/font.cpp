/*
 * Turns a family, weight and size into an ordered list of font faces, then uses it to shape text
 * into positioned glyphs, measure it and fetch glyph outlines. FontSel picks faces from the book
 * without opening them; FontCache opens a face on first use through face_idx, with FreeType for
 * character maps and outlines and with HarfBuzz for shaping. The shape method splits text at
 * spaces and at changes of face, and passes the pieces to shape_run, which moves a shared pen.
 * Widths and outlines are kept after the first request.
 */
#include "strandel/text/font.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H
#include <hb.h>

#include "strandel/text/sip_hash.h"
#include "strandel/text/encoding.h"
#include "utf8.h"

namespace strandel::text {
namespace {

// Fraction of the font size that middle_to_baseline returns when it has no usable face to ask.
constexpr float kMiddleFallback = 0.35f;
constexpr hb_tag_t kWght = HB_TAG('w', 'g', 'h', 't');
// Shaping takes one fixed language: left unset, the shaper would take the
// process locale's, and a caption would shape differently per machine.
constexpr const char* kShapingLanguage = "en";

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Forwards the parser's outline operations unchanged to the path builder.
struct Builder {
  PathBuilder path;
  // FreeType reports no end of contour, so this remembers that one is under way: the next move_to
  // closes it, and outline closes the last one.
  bool open = false;

  static Builder& of(void* user) { return *static_cast<Builder*>(user); }
  static int move_to(const FT_Vector* to, void* user) {
    auto& b = of(user);
    if (b.open) b.path.close();
    b.path.move_to(static_cast<float>(to->x), static_cast<float>(to->y));
    b.open = true;
    // Zero tells FreeType to go on; any other value would abort the decomposition.
    return 0;
  }
  static int line_to(const FT_Vector* to, void* user) {
    of(user).path.line_to(static_cast<float>(to->x), static_cast<float>(to->y));
    return 0;
  }
  static int conic_to(const FT_Vector* c, const FT_Vector* to, void* user) {
    of(user).path.quad_to(static_cast<float>(c->x), static_cast<float>(c->y), static_cast<float>(to->x),
                          static_cast<float>(to->y));
    return 0;
  }
  static int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    of(user).path.cubic_to(static_cast<float>(c1->x), static_cast<float>(c1->y), static_cast<float>(c2->x),
                           static_cast<float>(c2->y), static_cast<float>(to->x), static_cast<float>(to->y));
    return 0;
  }
};

}  // namespace

// One font opened at one weight, in both libraries. Neither copies the font bytes, so those must
// outlive the face, and the FreeType library must still be alive when the destructor runs.
struct FontCache::Face {
  FaceKey key;
  FT_Face ft = nullptr;
  hb_font_t* hb = nullptr;
  float units_per_em = 1000;

  ~Face() {
    if (hb != nullptr) hb_font_destroy(hb);
    if (ft != nullptr) FT_Done_Face(ft);
  }
};

// Both ends of a range are included. An empty list covers nothing, which is why the book stores
// the full range for a face that lists none.
bool SelFace::covers(char32_t c) const {
  return std::any_of(ranges.begin(), ranges.end(), [c](const auto& r) { return r.first <= c && c <= r.second; });
}

// Picks the closest available weight by the CSS matching order. The list must be sorted ascending,
// since both helpers return the first hit of a directed walk. An empty list is the only case
// without a result.
std::optional<std::uint16_t> match_weight(std::span<const std::uint16_t> w, std::uint16_t r) {
  if (w.empty()) return std::nullopt;
  if (std::find(w.begin(), w.end(), r) != w.end()) return r;
  auto largest_below = [&](int limit) -> std::optional<std::uint16_t> {
    for (auto it = w.rbegin(); it != w.rend(); ++it) {
      if (*it < limit) return *it;
    }
    return std::nullopt;
  };
  auto smallest_above = [&](int limit) -> std::optional<std::uint16_t> {
    for (auto v : w) {
      if (v > limit) return v;
    }
    return std::nullopt;
  };
  // Requests from 400 to 500 look upwards as far as 500 first, then down, then above 500. With 300
  // and 500 on offer, 400 gives 500; with 300 and 700, it gives 300.
  if (r >= 400 && r <= 500) {
    for (auto v : w) {
      if (v >= r && v <= 500) return v;
    }
    if (auto v = largest_below(r)) return v;
    return smallest_above(500);
  }
  // Light requests prefer lighter faces and heavy ones prefer heavier: 350 from {300, 400} gives
  // 300, while 600 from {500, 700} gives 700.
  if (r < 400) {
    if (auto v = largest_below(r)) return v;
    return smallest_above(r);
  }
  if (auto v = smallest_above(r)) return v;
  return largest_below(r);
}

FontSel::FontSel(const FontBook& book, std::string_view family, std::uint16_t weight, float sz) : size(sz) {
  std::vector<std::string> candidates{ascii_lower(family)};
  // Inter backs up every other family, so characters the requested family lacks can still find a
  // face. Its weight is matched separately.
  if (candidates[0] != "inter") candidates.emplace_back("inter");
  for (const auto& name : candidates) {
    std::vector<std::uint16_t> weights;
    for (const auto& e : book.faces) {
      if (e.family == name && !e.italic) weights.push_back(e.weight);
    }
    std::sort(weights.begin(), weights.end());
    weights.erase(std::unique(weights.begin(), weights.end()), weights.end());
    const auto w = match_weight(weights, weight);
    if (!w) continue;
    // Walked backwards so that where ranges overlap, the face listed last in the book is tried
    // first.
    for (auto it = book.faces.rbegin(); it != book.faces.rend(); ++it) {
      if (it->family != name || it->italic || it->weight != *w) continue;
      // The key holds the matched weight, not the requested one. The flag marks a bold request
      // that only a lighter face could meet: 700 from {400} gives weight 400 with the flag set.
      faces.push_back({FaceKey{it->font, static_cast<float>(*w), weight >= 600 && *w < 600}, it->ranges});
    }
  }
  // The hash input is the lowercased family, a 0xff separator that valid UTF-8 cannot contain, the
  // weight and the exact bits of the size. Shifting the bytes out one by one keeps the key
  // independent of machine byte order. FontCache::measure uses it to tell selections apart.
  std::vector<std::uint8_t> bytes(candidates[0].begin(), candidates[0].end());
  bytes.push_back(0xff);
  bytes.push_back(static_cast<std::uint8_t>(weight & 0xff));
  bytes.push_back(static_cast<std::uint8_t>(weight >> 8));
  const auto bits = std::bit_cast<std::uint32_t>(sz);
  for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
  key = sip_hash(bytes, 0, 0, 1, 3);
}

FontCache::FontCache(const FontBook& book) : book_(book) {
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) == 0) library_ = lib;
}

FontCache::~FontCache() {
  // Faces must go before the library: FT_Done_FreeType releases the faces it still holds, and the
  // Face destructors would then release them again.
  faces_.clear();
  if (library_ != nullptr) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

// Returns the index of an opened face, opening it on first use. A font that cannot be opened is
// not recorded, so the next request tries again.
std::optional<std::size_t> FontCache::face_idx(const FaceKey& key) {
  for (std::size_t i = 0; i < faces_.size(); ++i) {
    // The third key field is not compared: a flagged and an unflagged key share one opened face.
    if (faces_[i]->key.font == key.font && faces_[i]->key.weight == key.weight) return i;
  }
  if (library_ == nullptr || key.font >= book_.fonts.size() || !book_.fonts[key.font]) return std::nullopt;
  const auto& bytes = *book_.fonts[key.font];
  auto face = std::make_unique<Face>();
  face->key = key;
  if (FT_New_Memory_Face(static_cast<FT_Library>(library_), bytes.data(), static_cast<FT_Long>(bytes.size()), 0,
                         &face->ft) != 0) {
    face->ft = nullptr;
    return std::nullopt;
  }
  face->units_per_em = face->ft->units_per_EM > 0 ? static_cast<float>(face->ft->units_per_EM) : 1000.0f;
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* hb_face = hb_face_create(blob, 0);
  // Each HarfBuzz object holds its own reference to the one below it, so the local references can
  // be dropped at once and the font keeps the chain alive.
  hb_blob_destroy(blob);
  face->hb = hb_font_create(hb_face);
  hb_face_destroy(hb_face);

  FT_MM_Var* mm = nullptr;
  if (FT_HAS_MULTIPLE_MASTERS(face->ft) && FT_Get_MM_Var(face->ft, &mm) == 0) {
    std::vector<FT_Fixed> coords(mm->num_axis);
    // FreeType takes coordinates for the whole axis list, so the other axes are filled with their
    // defaults.
    for (FT_UInt a = 0; a < mm->num_axis; ++a) coords[a] = mm->axis[a].def;
    for (FT_UInt a = 0; a < mm->num_axis; ++a) {
      if (mm->axis[a].tag != FT_MAKE_TAG('w', 'g', 'h', 't')) continue;
      // Axis limits are 16.16 fixed point, hence the 65536. A weight of 950 on an axis from 100 to
      // 900 is held at 900.
      const double lo = mm->axis[a].minimum / 65536.0, hi = mm->axis[a].maximum / 65536.0;
      // An axis whose minimum lies above its maximum keeps its maximum.
      const double v = std::min(std::max(static_cast<double>(key.weight), lo), hi);
      coords[a] = static_cast<FT_Fixed>(std::lround(v * 65536.0));
      const hb_variation_t variation{kWght, static_cast<float>(v)};
      // Both libraries get the same weight; otherwise the advances from shaping would not fit the
      // outlines that are drawn.
      hb_font_set_variations(face->hb, &variation, 1);
      FT_Set_Var_Design_Coordinates(face->ft, mm->num_axis, coords.data());
      break;
    }
    FT_Done_MM_Var(static_cast<FT_Library>(library_), mm);
  }
  faces_.push_back(std::move(face));
  return faces_.size() - 1;
}

// Leaves the last tried character map selected on the FreeType face. Shaping is unaffected,
// because HarfBuzz reads the font through its own face.
bool FontCache::has_glyph(std::size_t face, char32_t c) {
  // Subtables in the font's order; only Unicode-platform ones, Windows BMP
  // (encoding 1) and Windows full-repertoire (encoding 10) in formats 12 and 13.
  FT_Face ft = faces_[face]->ft;
  for (FT_Int i = 0; i < ft->num_charmaps; ++i) {
    FT_CharMap map = ft->charmaps[i];
    const FT_Long format = FT_Get_CMap_Format(map);
    const bool asked = map->platform_id == TT_PLATFORM_APPLE_UNICODE ||
                       (map->platform_id == TT_PLATFORM_MICROSOFT && map->encoding_id == TT_MS_ID_UNICODE_CS) ||
                       (map->platform_id == TT_PLATFORM_MICROSOFT && map->encoding_id == TT_MS_ID_UCS_4 &&
                        (format == 12 || format == 13));
    if (!asked || FT_Set_Charmap(ft, map) != 0) continue;
    if (FT_Get_Char_Index(ft, c) != 0) return true;
  }
  return false;
}

// Shapes one run in one face, appends its glyphs to out and moves pen on by their advances. If the
// face cannot be opened, the run adds neither glyphs nor width.
void FontCache::shape_run(const FontSel& sel, const FaceKey& key, std::string_view run, float& pen, Shaped& out) {
  const auto idx = face_idx(key);
  if (!idx) return;
  const Face& face = *faces_[*idx];
  hb_buffer_t* buf = hb_buffer_create();
  hb_buffer_add_utf8(buf, run.data(), static_cast<int>(run.size()), 0, static_cast<int>(run.size()));
  hb_buffer_set_language(buf, hb_language_from_string(kShapingLanguage, -1));
  hb_buffer_guess_segment_properties(buf);  // direction and script from the text
  hb_shape(face.hb, buf, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
  // The font's scale is its units per em, so positions come in font units.
  int x_scale = 0, y_scale = 0;
  hb_font_get_scale(face.hb, &x_scale, &y_scale);
  const float units = x_scale > 0 ? static_cast<float>(x_scale) : face.units_per_em;
  // With 1000 units per em and size 16, an advance of 500 units moves the pen by 8.
  const float scale = sel.size / units;
  for (unsigned i = 0; i < count; ++i) {
    // After shaping, codepoint holds a glyph index rather than a character. The vertical offset
    // changes sign because HarfBuzz counts upwards.
    out.glyphs.push_back({key, pen + static_cast<float>(pos[i].x_offset) * scale,
                          -(static_cast<float>(pos[i].y_offset) * scale), static_cast<std::uint16_t>(info[i].codepoint)});
    pen += static_cast<float>(pos[i].x_advance) * scale;
  }
  hb_buffer_destroy(buf);
}

// Each space is shaped alone and each stretch between spaces separately, so kerning and ligatures
// never reach across a space. "ab  c" gives four segments: "ab", two single spaces and "c".
Shaped FontCache::shape(const FontSel& sel, std::string_view text) {
  Shaped out;
  if (text.empty() || sel.faces.empty()) return out;
  // A tab, vertical tab, form feed or CR is drawn as a space, as a browser
  // draws it, not as the missing-glyph box of a font that lacks it.
  std::string spaced;
  if (text.find_first_of("\t\v\f\r") != std::string_view::npos) {
    // One byte replaces one byte, so offsets hold. The copy is declared outside this block because
    // text goes on pointing into it.
    spaced = text;
    std::replace_if(spaced.begin(), spaced.end(), [](char c) { return c == '\t' || c == '\v' || c == '\f' || c == '\r'; }, ' ');
    text = spaced;
  }
  // The face for characters that no face can supply. It needs at least one face, which the early
  // return above guarantees.
  auto fallback = [&]() -> const FaceKey& {
    for (const auto& f : sel.faces) {
      if (f.covers(U' ')) return f.key;
    }
    return sel.faces.front().key;
  };
  float pen = 0;
  std::size_t seg_begin = 0;
  while (seg_begin < text.size()) {
    std::size_t seg_end = seg_begin;
    if (text[seg_begin] == ' ') {
      seg_end = seg_begin + 1;
    } else {
      while (seg_end < text.size() && text[seg_end] != ' ') ++seg_end;
    }
    const std::string_view segment = text.substr(seg_begin, seg_end - seg_begin);
    std::optional<FaceKey> run_key;
    std::size_t run_begin = 0;
    for (std::size_t i = 0; i < segment.size();) {
      std::size_t len = 1;
      const char32_t c = utf8::decode(segment, i, len);
      std::optional<FaceKey> chosen;
      for (const auto& f : sel.faces) {
        if (!f.covers(c)) continue;
        const auto idx = face_idx(f.key);
        if (!idx) continue;
        // Control characters seldom have a glyph, so the declared range is enough for them. Others
        // need a real glyph, as a range may promise more than the font holds.
        if (is_control(c) || has_glyph(*idx, c)) {
          chosen = f.key;
          break;
        }
      }
      const FaceKey key = chosen ? *chosen : fallback();
      // A change of face ends the run just before this character. Neighbours with equal keys stay
      // together so they are shaped in context.
      if (run_key && !(*run_key == key)) {
        shape_run(sel, *run_key, segment.substr(run_begin, i - run_begin), pen, out);
        run_begin = i;
      }
      run_key = key;
      i += len;
    }
    if (run_key) shape_run(sel, *run_key, segment.substr(run_begin), pen, out);
    seg_begin = seg_end;
  }
  out.width = pen;
  return out;
}

// The text is looked up without copying it; a copy is made only when a new width is stored. The
// selection's hash stands in for family, weight and size.
float FontCache::measure(const FontSel& sel, std::string_view text) {
  if (const auto it = widths_.find(std::pair<std::string_view, std::uint64_t>(text, sel.key)); it != widths_.end()) {
    return it->second;
  }
  const float w = shape(sel, text).width;
  widths_.emplace(std::pair<std::string, std::uint64_t>(std::string(text), sel.key), w);
  return w;
}

// Returns the outline in font units, to be scaled by size over units per em. The key's third field
// plays no part, so a flagged key gets the same plain outline.
std::optional<GlyphOutline> FontCache::outline(const FaceKey& key, std::uint16_t glyph) {
  const auto idx = face_idx(key);
  if (!idx) return std::nullopt;
  Face& face = *faces_[*idx];
  const auto cache_key = std::make_tuple(key.font, key.weight, glyph);
  auto it = outlines_.find(cache_key);
  if (it == outlines_.end()) {
    std::optional<Path> path;
    if (FT_Load_Glyph(face.ft, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP | FT_LOAD_IGNORE_TRANSFORM) == 0 &&
        face.ft->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
      Builder builder;
      FT_Outline_Funcs funcs{};
      funcs.move_to = &Builder::move_to;
      funcs.line_to = &Builder::line_to;
      funcs.conic_to = &Builder::conic_to;
      funcs.cubic_to = &Builder::cubic_to;
      if (FT_Outline_Decompose(&face.ft->glyph->outline, &funcs, &builder) == 0) {
        if (builder.open) builder.path.close();
        path = std::move(builder.path).finish();
      }
    }
    // A glyph without an outline, such as a space, is stored as empty too, so it is loaded only
    // once.
    it = outlines_.emplace(cache_key, std::move(path)).first;
  }
  if (!it->second) return std::nullopt;
  return GlyphOutline{*it->second, face.units_per_em};
}

// Gives the distance from the middle of a line box, as high as the font size, down to the
// baseline. It asks the same face that shape falls back to: the first that covers a space, or else
// the first.
float FontCache::middle_to_baseline(const FontSel& sel) {
  if (sel.faces.empty()) return kMiddleFallback * sel.size;
  const FaceKey* key = &sel.faces.front().key;
  for (const auto& f : sel.faces) {
    if (f.covers(U' ')) {
      key = &f.key;
      break;
    }
  }
  const auto idx = face_idx(*key);
  if (!idx) return kMiddleFallback * sel.size;
  const Face& face = *faces_[*idx];
  hb_font_extents_t ext{};
  hb_font_get_h_extents(face.hb, &ext);
  int x_scale = 0, y_scale = 0;
  hb_font_get_scale(face.hb, &x_scale, &y_scale);
  const float units = y_scale > 0 ? static_cast<float>(y_scale) : face.units_per_em;
  const float scale = sel.size / units;
  const float a = static_cast<float>(ext.ascender) * scale;
  const float d = -static_cast<float>(ext.descender) * scale;
  const float total = a + d;
  // Unusual metrics, such as a descender above the baseline, skip the normalising step, which
  // relies on both parts being non-negative and their sum positive.
  if (total < a || a < 0 || total <= 0) return (a - d) / 2;
  // Ascent and descent are scaled to add up to the font size, with the ascent rounded to 1/64. At
  // size 16, an ascent of 14.4 and descent of 4.8 become 12 and 4, giving a result of 4.
  const float a2 = std::round(sel.size * a / total * 64.0f) / 64.0f;
  return (a2 - (sel.size - a2)) / 2;
}

}  // namespace strandel::text
