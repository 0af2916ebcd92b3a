/*
 * Parses a version text and accepts just the plain three-number form. version() eats a view from
 * the front: read_number() takes the digits, and valid_identifiers() checks what follows a '-' or
 * '+'. A well-formed text with such a part is still refused, but with a different message from a
 * malformed one.
 */
#include "quillmoor/update/release_version.h"

#include <string>

namespace quillmoor::update {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// A numeric identifier: "0" or digits without a leading zero, fitting 64 bits.
bool read_number(std::string_view& s, std::uint64_t& out) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  if (n == 0 || (n > 1 && s[0] == '0')) return false;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(s[i] - '0');
    // Tests before multiplying, so value never wraps. After 1844674407370955161 a 5 still fits,
    // giving the 64-bit maximum, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  s.remove_prefix(n);
  return true;
}

// Dot-separated non-empty identifiers; pre-release numbers may not start with 0.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const auto ident = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (ident.empty()) return false;
    bool all_digits = true;
    for (char c : ident) {
      if (!is_ident_char(c)) return false;
      all_digits = all_digits && is_digit(c);
    }
    // Applies to pre-release parts only: "rc.01" fails after '-', but "01" passes after '+'. "0"
    // and "01a" pass in both.
    if (numeric_rule && all_digits && ident.size() > 1 && ident[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Outcome<Version> version(std::string_view text) {
  std::string_view s = text;
  Version v;
  // The comma drops the dot before the next number is read; the chain stops at the first part that
  // fails.
  const bool core = read_number(s, v.major) && s.starts_with('.') && (s.remove_prefix(1), read_number(s, v.minor)) &&
                    s.starts_with('.') && (s.remove_prefix(1), read_number(s, v.patch));
  if (!core) return refuse("Invalid release version");

  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  if (s.starts_with('-')) {
    has_pre = true;
    s.remove_prefix(1);
    // For "1.4.0-rc.1+7" this takes "rc.1" and leaves "+7" for the build step.
    pre = s.substr(0, s.find('+'));
    s.remove_prefix(pre.size());
    if (!valid_identifiers(pre, true)) return refuse("Invalid release version");
  }
  if (s.starts_with('+')) {
    has_build = true;
    s.remove_prefix(1);
    build = s;
    s = {};
    if (!valid_identifiers(build, false)) return refuse("Invalid release version");
  }
  if (!s.empty()) return refuse("Invalid release version");

  const std::string canonical =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (has_pre || has_build || canonical != text) return refuse("Release version must be major.minor.patch");
  return v;
}

}  // namespace quillmoor::update
