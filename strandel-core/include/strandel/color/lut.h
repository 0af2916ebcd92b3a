#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "strandel/model.h"

namespace strandel::color {

// Largest edge length accepted from a .cube text (256³ entries are already
// 200 MB of floats). Larger sizes are refused before any table is made, and
// bounding n keeps 3·n³ from wrapping.
inline constexpr std::uint64_t kMaxCubeSize = 256;

// A 3-D colour table of edge length `size`: size³ (red, green, blue) entries,
// red index fastest, then green, then blue; entry (r, g, b) starts at
// 3 · (r + size · (g + size · b)). Values are not clamped.
struct Lut3d {
  std::uint32_t size = 0;
  std::vector<float> data;

  friend bool operator==(const Lut3d&, const Lut3d&) = default;
};

// The whole text of a .cube file, shared with the project document.
using CubeText = decltype(model::LutAsset::cube_text);

// One LUT of a layer: its text and its strength (1.0 is full strength).
struct LutEntry {
  CubeText text;
  float intensity = 1.0f;

  friend bool operator==(const LutEntry&, const LutEntry&) = default;
};

// Reads a .cube text. The error is the message shown to the user.
std::expected<Lut3d, std::string> parse_cube(std::string_view text);

// Looks up a colour in `lut` trilinearly (red, then green, then blue);
// components outside 0..1 are clamped to the table's edge.
std::array<float, 3> sample(const Lut3d& lut, std::array<float, 3> rgb);

// Parses every text, blends each toward the identity by its intensity and
// chains them in list order into one table of the largest size. Texts that
// do not parse are reported on standard error and left out; absent when
// nothing is left.
std::optional<Lut3d> build_lut(std::span<const LutEntry> luts);

}  // namespace strandel::color
