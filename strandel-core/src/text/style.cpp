/*
 * Reads a clip's loosely typed JSON style map into a Style, filling in defaults and dropping
 * effects that would not be visible. Style::of_map looks up each key through member, then converts
 * it strictly with text_of and number_of or leniently with js_number, and colours go through
 * parse_css_color or, for the shadow, hex_to_rgba. Bad values do not raise errors: they become a
 * default, an empty optional or an omitted effect. The lookup helpers return pointers into the
 * map, so it must stay alive and unchanged while they are in use.
 */
#include "strandel/text/style.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <stdlib.h>
#include <limits>
#include <vector>

#include "strandel/text/encoding.h"
#include "utf8.h"

namespace strandel::text {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool is_unicode_space(char32_t c) { return utf8::is_space(c); }

char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) { return utf8::decode(s, i, len); }

// Lets hex_to_rgba count characters instead of bytes, so a multi-byte character takes up one digit
// position.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    out.push_back(decode_at(s, i, len));
    i += len;
  }
  return out;
}

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Optional sign, digits with an optional point (one digit at least), and an
// optional exponent with at least one digit. Nothing else.
std::optional<double> parse_decimal(std::string_view s) {
  // Accepts ".5", "5." and "-1e3", and rejects ".", "1e" and text with surrounding spaces, so
  // callers trim first.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++digits; }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++digits; }
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++exp_digits; }
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The form is checked above; the C locale keeps "." the decimal point
  // whatever locale the program runs in.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // A string_view need not end in a zero byte, which strtod_l relies on.
  const std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// Rounds halves away from zero.
double round_half_away(double v) { return std::round(v); }

Color from_bytes(std::uint32_t rgb, float a = 1) {
  return {static_cast<float>((rgb >> 16) & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
          static_cast<float>(rgb & 0xFF) / 255.0f, a};
}

struct NamedColor {
  std::string_view name;
  std::uint32_t rgb;
};

// Names must be lowercase, because parse_css_color lowercases its input before comparing.
constexpr std::array<NamedColor, 28> kNames{{
    {"red", 0xff0000},      {"blue", 0x0000ff},      {"gray", 0x808080},      {"grey", 0x808080},
    {"lime", 0x00ff00},     {"aqua", 0x00ffff},      {"cyan", 0x00ffff},      {"pink", 0xffc0cb},
    {"navy", 0x000080},     {"teal", 0x008080},      {"gold", 0xffd700},      {"black", 0x000000},
    {"green", 0x008000},    {"yellow", 0xffff00},    {"orange", 0xffa500},    {"purple", 0x800080},
    {"silver", 0xc0c0c0},   {"maroon", 0x800000},    {"magenta", 0xff00ff},   {"fuchsia", 0xff00ff},
    {"dimgray", 0x696969},  {"dimgrey", 0x696969},   {"darkgray", 0xa9a9a9},  {"darkgrey", 0xa9a9a9},
    {"lightgray", 0xd3d3d3}, {"lightgrey", 0xd3d3d3}, {"white", 0xffffff},    {"olive", 0x808000},
}};

std::optional<Color> parse_rgb_function(std::string_view inner) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  // Commas, slashes and white space are interchangeable, so "1,2,3" and "1 2 3 / 50%" both split
  // correctly, and repeated separators produce no empty pieces.
  auto separator = [](char c) {
    return c == ' ' || c == ',' || c == '/' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < inner.size()) {
    while (i < inner.size() && separator(inner[i])) ++i;
    std::size_t start = i;
    while (i < inner.size() && !separator(inner[i])) ++i;
    if (i > start) pieces.push_back(inner.substr(start, i - start));
  }
  // The count alone decides whether there is an alpha, so rgb() may carry four values and rgba()
  // three.
  if (pieces.size() != 3 && pieces.size() != 4) return std::nullopt;
  std::array<float, 4> out{0, 0, 0, 1};
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    std::string_view piece = pieces[k];
    const bool percent = !piece.empty() && piece.back() == '%';
    if (percent) piece.remove_suffix(1);
    const auto number = parse_decimal(piece);
    if (!number) return std::nullopt;
    const float v = static_cast<float>(*number);
    if (k < 3) {
      // Colour channels snap to whole byte steps: 20% becomes 51 and is stored as 0.2. Alpha below
      // is clamped but not rounded.
      const float scaled = percent ? v * 2.55f : v;
      const float rounded = std::clamp(std::round(scaled), 0.0f, 255.0f);
      out[k] = rounded / 255.0f;
    } else {
      out[k] = std::clamp(percent ? v / 100.0f : v, 0.0f, 1.0f);
    }
  }
  return Color{out[0], out[1], out[2], out[3]};
}

// Returns null for a missing map, a map that is not an object and a missing key. A key holding
// JSON null gives a valid pointer instead, and callers rely on that difference.
const model::JsonValue* member(const model::JsonValue* map, std::string_view key) {
  if (map == nullptr || !map->is_object()) return nullptr;
  const auto it = map->find(key);
  return it == map->end() ? nullptr : &*it;
}

const std::string* text_of(const model::JsonValue* value) {
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<double> number_of(const model::JsonValue* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Missing or null means 700, but a value that is present and not understood means 400. Numbers are
// turned into text and take the same route as strings, so 600 and " 600 " agree, and 550.5 rounds
// to 551. "bolder" and "lighter" are fixed weights here, not relative ones.
std::uint16_t read_weight(const model::JsonValue* value) {
  std::string source;
  if (value == nullptr || value->is_null()) {
    source = "bold";
  } else if (value->is_string()) {
    source = value->get<std::string>();
  } else {
    // Replace rather than throw on a text that is not UTF-8.
    source = value->dump(-1, ' ', false, model::JsonValue::error_handler_t::replace);
  }
  const std::string word = ascii_lower(trim_unicode(source));
  if (word == "normal") return 400;
  if (word == "bold" || word == "bolder") return 700;
  if (word == "lighter") return 100;
  const auto number = parse_decimal(word);
  if (number && *number >= 1 && *number <= 1000) return static_cast<std::uint16_t>(round_half_away(*number));
  return 400;
}

// The fallback applies only when the value is not a string. A string that fails to parse gives an
// empty result, not the fallback colour.
std::optional<Color> read_color(const model::JsonValue* value, std::string_view fallback) {
  if (const auto* text = text_of(value)) return parse_css_color(*text);
  return parse_css_color(fallback);
}

}  // namespace

// The result is a view into the argument and is valid only as long as that text is.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    if (!is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 1;
    const char32_t c = decode_at(text, start, len);
    // If the decoded length does not reach the end exactly, the tail is not one whole character,
    // and trimming stops there.
    if (start + len != end || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Converts leniently: null and blank text are 0, booleans are 0 or 1, and a missing value, an
// array, an object or unreadable text is NaN. Callers must therefore handle NaN, and infinity as
// well.
double js_number(const model::JsonValue* value) {
  if (value == nullptr) return kNaN;
  if (value->is_null()) return 0;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return kNaN;
  const std::string_view s = trim_unicode(value->get_ref<const std::string&>());
  if (s.empty()) return 0;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    std::string_view rest = s.substr(2);
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
      negative = rest[0] == '-';
      rest.remove_prefix(1);
    }
    if (rest.empty()) return kNaN;
    // Accumulate negatively so the most negative value fits.
    std::int64_t acc = 0;
    for (char c : rest) {
      const int d = hex_value(static_cast<unsigned char>(c));
      if (d < 0) return kNaN;
      // Tests before multiplying, since signed overflow is undefined. The division rounds towards
      // zero, which for these negative values gives exactly the smallest acc that still fits.
      if (acc < (std::numeric_limits<std::int64_t>::min() + d) / 16) return kNaN;
      acc = acc * 16 - d;
    }
    if (!negative) {
      // The most negative value has no positive counterpart, so it cannot be negated.
      if (acc == std::numeric_limits<std::int64_t>::min()) return kNaN;
      acc = -acc;
    }
    return static_cast<double>(acc);
  }
  if (s == "Infinity" || s == "+Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
    if (!ok) return kNaN;
  }
  return parse_decimal(s).value_or(kNaN);
}

// More forgiving than parse_css_color: the first "#" is removed wherever it stands, and three
// digits are doubled.
std::optional<Rgb> hex_to_rgba(std::string_view text) {
  std::vector<char32_t> cps = code_points(text);
  if (const auto hash = std::find(cps.begin(), cps.end(), U'#'); hash != cps.end()) cps.erase(hash);
  if (cps.size() == 3) cps = {cps[0], cps[0], cps[1], cps[1], cps[2], cps[2]};
  // Any other length counts as black, so "#12" gives 0, 0, 0 and not a failure.
  if (cps.size() != 6) cps.assign(6, U'0');
  std::array<float, 3> channel{};
  for (std::size_t k = 0; k < 3; ++k) {
    const int hi = hex_value(cps[2 * k]);
    // A bad first digit of a pair fails the whole colour, while a bad second digit leaves the
    // first as the value: "1g" is 1.
    if (hi < 0) return std::nullopt;
    const int lo = hex_value(cps[2 * k + 1]);
    const int v = lo < 0 ? hi : hi * 16 + lo;
    channel[k] = static_cast<float>(v) / 255.0f;
  }
  return Rgb{channel[0], channel[1], channel[2]};
}

// Accepts hex with 3, 4, 6 or 8 digits, rgb() and rgba(), "transparent" and the names in kNames,
// ignoring case and surrounding white space. Anything else, including empty text, gives no colour.
std::optional<Color> parse_css_color(std::string_view input) {
  const std::string s = ascii_lower(trim_unicode(input));
  if (s.empty()) return std::nullopt;
  if (s[0] == '#') {
    const std::string_view digits = std::string_view(s).substr(1);
    std::vector<int> v;
    for (char c : digits) {
      const int d = hex_value(static_cast<unsigned char>(c));
      if (d < 0) return std::nullopt;
      v.push_back(d);
    }
    std::array<float, 4> out{0, 0, 0, 1};
    if (v.size() == 3 || v.size() == 4) {
      // Multiplying by 17 repeats the digit: "a" is 10 and becomes 170, the same as "aa". A fourth
      // digit sets alpha.
      for (std::size_t k = 0; k < v.size(); ++k) out[k] = static_cast<float>(v[k] * 17) / 255.0f;
    } else if (v.size() == 6 || v.size() == 8) {
      for (std::size_t k = 0; k < v.size() / 2; ++k) {
        out[k] = static_cast<float>(v[2 * k] * 16 + v[2 * k + 1]) / 255.0f;
      }
    } else {
      return std::nullopt;
    }
    return Color{out[0], out[1], out[2], out[3]};
  }
  const std::string_view sv = s;
  if ((sv.starts_with("rgba(") || sv.starts_with("rgb(")) && sv.ends_with(")")) {
    const std::size_t open = sv.find('(');
    return parse_rgb_function(sv.substr(open + 1, sv.size() - open - 2));
  }
  if (sv == "transparent") return Color{0, 0, 0, 0};
  for (const auto& named : kNames) {
    if (named.name == sv) return from_bytes(named.rgb);
  }
  return std::nullopt;
}

// A clip without a style still goes through of_map, where a null map makes every lookup fail and
// the defaults apply.
Style Style::of(const model::Clip& clip) {
  return of_map(clip.style ? &*clip.style : nullptr);
}

// The defaults are not all empty: a null map still yields bold weight, white text and a soft black
// shadow.
Style Style::of_map(const model::JsonValue* map) {
  Style st;
  if (const auto* family = text_of(member(map, "fontFamily"))) st.family = *family;
  // Size and position accept only JSON numbers, so "24" in quotes is ignored here, whereas the
  // box, outline and shadow settings below accept numeric text.
  if (const auto size = number_of(member(map, "fontSize"))) st.size = static_cast<float>(*size);
  st.weight = read_weight(member(map, "fontWeight"));
  st.color = read_color(member(map, "color"), "#ffffff");
  if (const auto* align = text_of(member(map, "textAlign"))) st.align = *align;
  if (const auto x = number_of(member(map, "x"))) st.x = *x;
  if (const auto y = number_of(member(map, "y"))) st.y = *y;
  // An unknown name leaves the animation at its initial value.
  if (const auto* anim = text_of(member(map, "entryAnim"))) {
    if (*anim == "waveup") st.anim = EntryAnim::waveup;
    else if (*anim == "pop") st.anim = EntryAnim::pop;
    else if (*anim == "reveal") st.anim = EntryAnim::reveal;
    else if (*anim == "highlight") st.anim = EntryAnim::highlight;
  }
  st.highlight_color = read_color(member(map, "highlightColor"), "#ffe600");
  st.highlight_text_color = read_color(member(map, "highlightTextColor"), "#000000");

  if (const auto* box_text = text_of(member(map, "boxColor"))) {
    const std::string_view trimmed = trim_unicode(*box_text);
    const auto* opacity_value = member(map, "boxOpacity");
    // A missing opacity means 100, but an explicit null converts to 0 and removes the box. NaN
    // fails the comparison below and removes it too.
    const double opacity = opacity_value == nullptr ? 100.0 : js_number(opacity_value);
    if (!trimmed.empty() && opacity > 0) {
      if (const auto color = parse_css_color(trimmed)) {
        // Percent becomes a fraction capped at 1, so 150 counts as fully opaque.
        st.box = BoxStyle{*color, static_cast<float>(std::min(opacity / 100.0, 1.0))};
      }
    }
  }

  const double w = js_number(member(map, "outlineWidth"));
  if (w != 0 && !std::isnan(w)) {
    // NaN was excluded above. Negative widths clamp to 0 and give no outline, and infinity becomes
    // 12.
    const double clamped = std::clamp(w, 0.0, 12.0);
    if (clamped > 0) {
      const auto* color_text = text_of(member(map, "outlineColor"));
      const auto color = parse_css_color(color_text ? std::string_view(*color_text) : "#000000");
      // An outline colour that does not parse becomes opaque black, so the outline itself is kept.
      st.outline = OutlineStyle{static_cast<float>(clamped), color.value_or(Color{0, 0, 0, 1})};
    }
  }

  // The fallback covers only a missing key. A null value converts to 0, so a null shadowOpacity
  // switches the shadow off.
  auto number_or = [&](std::string_view key, double fallback) {
    const auto* v = member(map, key);
    return v == nullptr ? fallback : js_number(v);
  };
  const double o = number_or("shadowOpacity", 70);
  const double b = number_or("shadowBlur", 8);
  const double dx = number_or("shadowOffsetX", 0);
  const double dy = number_or("shadowOffsetY", 2);
  const auto* shadow_text = text_of(member(map, "shadowColor"));
  const auto rgb = hex_to_rgba(shadow_text ? std::string_view(*shadow_text) : "#000000");
  // With no offset and no blur, the shadow would lie exactly behind the text. Writing !(o > 0) and
  // !(b > 0) makes NaN count as no opacity or no blur.
  const bool invisible = !(o > 0) || (dy == 0 && !(b > 0) && dx == 0);
  if (!invisible && rgb) {
    ShadowStyle sh;
    sh.r = rgb->r;
    sh.g = rgb->g;
    sh.b = rgb->b;
    sh.opacity = static_cast<float>(std::min(o / 100.0, 1.0));
    // Blur and offsets that are NaN or infinite are stored as 0, so later geometry gets finite
    // numbers.
    sh.blur = std::isfinite(b) && b > 0 ? static_cast<float>(b) : 0.0f;
    sh.dx = std::isfinite(dx) ? static_cast<float>(dx) : 0.0f;
    sh.dy = std::isfinite(dy) ? static_cast<float>(dy) : 0.0f;
    st.shadow = sh;
  } else {
    st.shadow.reset();
  }
  return st;
}

}  // namespace strandel::text
