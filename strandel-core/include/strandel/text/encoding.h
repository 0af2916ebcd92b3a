#pragma once

// The byte-level text rules every program shares: well-formed UTF-8 and ASCII
// case folding. Case folding never goes through the C locale, so a name
// compares the same on every machine.

#include <cstddef>
#include <string>
#include <string_view>

namespace strandel::text {

// Length of the well-formed UTF-8 sequence starting at `i` (no overlong
// forms, surrogates or code points past U+10FFFF), or 0.
inline std::size_t utf8_sequence(std::string_view in, std::size_t i) {
  auto cont = [&](std::size_t k) { return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80; };
  const auto c = static_cast<unsigned char>(in[i]);
  const auto d = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const bool ok = cont(i + 1) && cont(i + 2) && !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d > 0x9F);
    return ok ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const bool ok = cont(i + 1) && cont(i + 2) && cont(i + 3) && !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d > 0x8F);
    return ok ? 4 : 0;
  }
  return 0;
}

inline bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Every byte that does not start a well-formed sequence becomes U+FFFD: the
// text a display would show.
inline std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t len = utf8_sequence(in, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
  }
  return out;
}

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace strandel::text
