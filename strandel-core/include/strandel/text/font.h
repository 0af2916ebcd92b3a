#pragma once

// Font selection against the font book, and the per-render cache that loads
// faces, shapes and measures text and gives glyph outlines.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "strandel/text/font_book.h"
#include "strandel/text/path.h"

namespace strandel::text {

struct FaceKey {
  std::size_t font = 0;  // font file index in the book
  float weight = 400;    // also the "wght" axis value of a variable font
  bool synthetic_bold = false;
  friend bool operator==(const FaceKey&, const FaceKey&) = default;
};

struct SelFace {
  FaceKey key;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  bool covers(char32_t c) const;
};

// The CSS font-weight matching rule over ascending, distinct weights.
std::optional<std::uint16_t> match_weight(std::span<const std::uint16_t> available, std::uint16_t requested);

struct FontSel {
  std::vector<SelFace> faces;  // tried in order
  float size = 0;              // frame pixels
  std::uint64_t key = 0;

  FontSel(const FontBook& book, std::string_view family, std::uint16_t weight, float size);
};

struct ShapedGlyph {
  FaceKey face;
  float x = 0;  // frame pixels from the start of the text
  float y = 0;  // from the baseline, y down
  std::uint16_t id = 0;
};

struct Shaped {
  std::vector<ShapedGlyph> glyphs;
  float width = 0;
};

struct GlyphOutline {
  Path path;  // font units, y up
  float units_per_em = 0;
};

class FontCache {
 public:
  explicit FontCache(const FontBook& book);
  ~FontCache();
  FontCache(const FontCache&) = delete;
  FontCache& operator=(const FontCache&) = delete;

  std::optional<std::size_t> face_idx(const FaceKey& key);
  Shaped shape(const FontSel& sel, std::string_view text);
  float measure(const FontSel& sel, std::string_view text);
  std::optional<GlyphOutline> outline(const FaceKey& key, std::uint16_t glyph);
  float middle_to_baseline(const FontSel& sel);

  const FontBook& book() const { return book_; }

 private:
  struct Face;
  void shape_run(const FontSel& sel, const FaceKey& key, std::string_view run, float& pen, Shaped& out);
  bool has_glyph(std::size_t face, char32_t c);

  const FontBook& book_;
  void* library_ = nullptr;  // the font parser's library handle
  std::vector<std::unique_ptr<Face>> faces_;
  struct WidthLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, std::uint64_t>(a.first, a.second) <
             std::pair<std::string_view, std::uint64_t>(b.first, b.second);
    }
  };
  std::map<std::pair<std::string, std::uint64_t>, float, WidthLess> widths_;
  std::map<std::tuple<std::size_t, float, std::uint16_t>, std::optional<Path>> outlines_;
};

}  // namespace strandel::text
