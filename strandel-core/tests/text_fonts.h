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
