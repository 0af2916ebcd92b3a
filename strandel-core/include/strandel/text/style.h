#pragma once

// The typed style of a caption or title clip, read leniently from the
// editor's free-form style object: every key has a default and nothing fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "strandel/model.h"

namespace strandel::text {

// Straight (not premultiplied) alpha, every channel 0..1.
struct Color {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 1;
  friend bool operator==(const Color&, const Color&) = default;
};

enum class EntryAnim : std::uint8_t { none = 0, waveup = 1, pop = 2, reveal = 3, highlight = 4 };

struct BoxStyle {
  Color color;        // its own alpha kept
  float opacity = 1;  // above 0, at most 1
};

struct OutlineStyle {
  float width = 0;  // pixels, above 0, at most 12
  Color color;
};

struct ShadowStyle {
  float r = 0;
  float g = 0;
  float b = 0;
  float opacity = 0.7f;  // above 0, at most 1
  float blur = 8;        // pixels, 0 or more
  float dx = 0;
  float dy = 2;  // y grows downward
};

struct Style {
  std::string family = "Inter";
  float size = 48;
  std::uint16_t weight = 700;
  std::optional<Color> color;  // absent: no fill
  std::string align = "center";
  double x = 50;  // percent of the frame width
  double y = 90;  // percent of the frame height
  EntryAnim anim = EntryAnim::none;
  std::optional<Color> highlight_color;
  std::optional<Color> highlight_text_color;
  std::optional<BoxStyle> box;
  std::optional<OutlineStyle> outline;
  std::optional<ShadowStyle> shadow;

  // Reads the clip's "style" object (a clip without one reads as empty).
  static Style of(const model::Clip& clip);
  static Style of_map(const model::JsonValue* style);
};

// Web-style number of one JSON value; nullptr stands for an absent key.
// NaN means "not a number".
double js_number(const model::JsonValue* value);

// Hexadecimal-only colour reader: "#rgb" or "#rrggbb" (no alpha).
struct Rgb {
  float r = 0;
  float g = 0;
  float b = 0;
};
std::optional<Rgb> hex_to_rgba(std::string_view text);

// The CSS colour subset captions use: hex, rgb()/rgba(), a few names.
std::optional<Color> parse_css_color(std::string_view text);

// Unicode whitespace trimmed from both ends of a UTF-8 text.
std::string_view trim_unicode(std::string_view text);

}  // namespace strandel::text
