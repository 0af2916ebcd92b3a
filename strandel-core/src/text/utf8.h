/*
 * Reads UTF-8 text one code point at a time and tells which code points are white space. A caller
 * steps its index by the length `decode` reports, which is at least 1 even for malformed input, so
 * a loop over the string moves on.
 */
#pragma once

#include <cstddef>
#include <string_view>

namespace strandel::text::utf8 {

// Decodes the sequence at `i` and sets `len` to its byte length; a malformed
// byte decodes as U+FFFD of length 1.
inline char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  // `i` must lie inside `s`; just the bytes after it are bounds-checked.
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && cont(1)) {
    len = 2;
    return (char32_t(b & 0x1F) << 6) | at(1);
  }
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    // The bytes E2 82 AC give 0x2000 | 0x80 | 0x2C, which is U+20AC.
    return (char32_t(b & 0x0F) << 12) | (at(1) << 6) | at(2);
  }
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return (char32_t(b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
  }
  len = 1;
  return 0xFFFD;
}

// Unicode White_Space.
inline bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace strandel::text::utf8
