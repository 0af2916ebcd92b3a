#pragma once

// Test fonts from the system's DejaVu package, served by name to the book.

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "strandel/text/font_book.h"

namespace strandel::text::testing {

inline const std::string kFontDir = "/usr/share/fonts/truetype/dejavu/";

inline std::optional<std::vector<std::uint8_t>> read_font_file(std::string_view name) {
  std::ifstream in(kFontDir + std::string(name), std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline FontBook::Loader dejavu_loader() {
  return [](std::string_view name) { return read_font_file(name); };
}

// "Inter" stands for DejaVu Sans here (regular 400, bold 700); "Serif" has
// only a regular face.
inline FontBook dejavu_book() {
  const char* manifest = R"({"source":"test","faces":[
    {"family":"Inter","weight":400,"style":"normal","file":"DejaVuSans.ttf","unicodeRange":[]},
    {"family":"Inter","weight":700,"style":"normal","file":"DejaVuSans-Bold.ttf","unicodeRange":[]},
    {"family":"Inter","weight":400,"style":"italic","file":"DejaVuSans-Oblique.ttf","unicodeRange":[]},
    {"family":"Serif","weight":400,"style":"normal","file":"DejaVuSerif.ttf","unicodeRange":[[32,126]]}
  ]})";
  return FontBook::from_manifest(manifest, dejavu_loader()).value();
}

}  // namespace strandel::text::testing

namespace strandel::text::testing {

// A tiny variable TrueType font made here: one glyph for "l", a bar from
// x 100 to 200 (advance 300) whose right edge and advance grow by 100 at the
// top of its weight axis (100..900, default 400). Units per em 1000.
inline std::vector<std::uint8_t> variable_test_font() {
  struct Bytes {
    std::vector<std::uint8_t> b;
    void u16(std::uint32_t v) { b.push_back(static_cast<std::uint8_t>(v >> 8)), b.push_back(static_cast<std::uint8_t>(v)); }
    void u32(std::uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); }
    void tag(const char* t) { b.insert(b.end(), t, t + 4); }
    void pad() { while (b.size() % 4) b.push_back(0); }
  };
  Bytes head, hhea, maxp, hmtx, glyf, loca, cmap, fvar, gvar;
  head.u32(0x00010000), head.u32(0x00010000), head.u32(0), head.u32(0x5F0F3CF5), head.u16(0x000B), head.u16(1000);
  for (int i = 0; i < 4; ++i) head.u32(0);       // created, modified
  head.u16(100), head.u16(0), head.u16(200), head.u16(1000);  // bounds
  head.u16(0), head.u16(8), head.u16(2), head.u16(0), head.u16(0);  // style, ppem, hint, short loca, format
  hhea.u32(0x00010000), hhea.u16(800), hhea.u16(0x10000 - 200), hhea.u16(0), hhea.u16(500);
  hhea.u16(0), hhea.u16(0), hhea.u16(200), hhea.u16(1), hhea.u16(0), hhea.u16(0);
  for (int i = 0; i < 5; ++i) hhea.u16(0);
  hhea.u16(2);  // number of metrics
  maxp.u32(0x00010000), maxp.u16(2), maxp.u16(4), maxp.u16(1), maxp.u16(0), maxp.u16(0), maxp.u16(2);
  for (int i = 0; i < 8; ++i) maxp.u16(0);
  hmtx.u16(500), hmtx.u16(0), hmtx.u16(300), hmtx.u16(100);
  // Glyph 1: one contour (100,0) (100,1000) (200,1000) (200,0), all on the curve.
  glyf.u16(1), glyf.u16(100), glyf.u16(0), glyf.u16(200), glyf.u16(1000), glyf.u16(3), glyf.u16(0);
  for (int i = 0; i < 4; ++i) glyf.b.push_back(0x01);
  glyf.u16(100), glyf.u16(0), glyf.u16(100), glyf.u16(0);
  glyf.u16(0), glyf.u16(1000), glyf.u16(0), glyf.u16(0x10000 - 1000);
  while (glyf.b.size() % 4) glyf.b.push_back(0);
  loca.u16(0), loca.u16(0), loca.u16(static_cast<std::uint32_t>(glyf.b.size() / 2));
  cmap.u16(0), cmap.u16(1), cmap.u16(3), cmap.u16(1), cmap.u32(12);
  cmap.u16(4), cmap.u16(32), cmap.u16(0), cmap.u16(4), cmap.u16(4), cmap.u16(1), cmap.u16(0);
  cmap.u16('l'), cmap.u16(0xFFFF), cmap.u16(0), cmap.u16('l'), cmap.u16(0xFFFF);
  cmap.u16((1 - 'l') & 0xFFFF), cmap.u16(1), cmap.u16(0), cmap.u16(0);
  fvar.u16(1), fvar.u16(0), fvar.u16(16), fvar.u16(2), fvar.u16(1), fvar.u16(20), fvar.u16(0), fvar.u16(8);
  fvar.tag("wght"), fvar.u32(100 << 16), fvar.u32(400 << 16), fvar.u32(900 << 16), fvar.u16(0), fvar.u16(256);
  // gvar: glyph 1 has one tuple peaking at the axis maximum; all 8 points
  // (4 outline, 4 phantom) get x deltas, no y deltas.
  gvar.u16(1), gvar.u16(0), gvar.u16(1), gvar.u16(0), gvar.u32(26), gvar.u16(2), gvar.u16(0), gvar.u32(26);
  gvar.u16(0), gvar.u16(0), gvar.u16(11);
  gvar.u16(1), gvar.u16(10), gvar.u16(11), gvar.u16(0xA000), gvar.u16(0x4000);
  for (std::uint8_t v : {0x00, 0x07, 0, 0, 100, 100, 0, 100, 0, 0, 0x87}) gvar.b.push_back(v);
  gvar.b.push_back(0);

  const std::pair<const char*, Bytes*> tables[] = {{"cmap", &cmap}, {"fvar", &fvar}, {"glyf", &glyf},
                                                   {"gvar", &gvar}, {"head", &head}, {"hhea", &hhea},
                                                   {"hmtx", &hmtx}, {"loca", &loca}, {"maxp", &maxp}};
  Bytes font;
  font.u32(0x00010000), font.u16(9), font.u16(128), font.u16(3), font.u16(9 * 16 - 128);
  std::uint32_t offset = 12 + 9 * 16;
  for (const auto& [tag, table] : tables) {
    font.tag(tag), font.u32(0), font.u32(offset), font.u32(static_cast<std::uint32_t>(table->b.size()));
    offset += static_cast<std::uint32_t>((table->b.size() + 3) / 4 * 4);
  }
  for (const auto& [tag, table] : tables) {
    font.b.insert(font.b.end(), table->b.begin(), table->b.end());
    font.pad();
  }
  return font.b;
}

}  // namespace strandel::text::testing
