/*
 * Reads JSON text from left to right, handing values to the caller without building a tree first.
 * The caller opens an object or array, calls member or element until it gives false, and reads one
 * value after each true. Malformed input stops the scanner for good, and later reads then fail. A
 * false from member or element means either the closing bracket or a stop, so loops end with a
 * check of stopped_. skip and value are built on the same calls and recurse through nested values.
 */
#include "strandel/json_scanner.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace strandel::json {
namespace {

// Bytes a string holds as they are: printable ASCII apart from '"' and '\\'
// (DEL included, as the tree's parser takes it).
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false, which sends them to string_rest for the UTF-8 checks.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes: U+20AC becomes E2 82 AC. Surrogates are not checked
// here, so the caller has to rule them out.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Holds pointers into the text, which must outlive the scanner and the keys that member takes
// straight from it.
Scanner::Scanner(std::string_view text, std::size_t max_depth) noexcept
    : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {
  // A byte order mark is skipped, as the tree's parser does.
  if (text.starts_with("\xEF\xBB\xBF")) p_ += 3;
}

// Past the separator before the next member or element: false at the
// closing bracket (which it consumes) or on a stop.
bool Scanner::next(char close, bool first) noexcept {
  if (stopped_) return false;
  const char c = peek();
  if (c == close) {
    ++p_;
    --depth_;
    return false;
  }
  // Taking the comma here does not allow a trailing one: in "[1,]" this gives true, and the read
  // of a value then meets the bracket and fails.
  if (!first) {
    if (c != ',') return stop();
    ++p_;
  }
  return true;
}

bool Scanner::member(bool first, std::string_view& key) {
  if (!next('}', first)) return false;
  if (peek() != '"') return stop();
  const char* start = ++p_;
  while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
  if (p_ < end_ && *p_ == '"') {
    // A key without escapes or non-ASCII bytes is a view into the text; others are decoded into
    // key_. That buffer is reused by later members, nested ones included, so a caller that needs
    // the key after reading the value must copy it first.
    key = {start, static_cast<std::size_t>(p_ - start)};
    ++p_;
  } else {
    key_.assign(start, p_);
    if (!string_rest(key_)) return false;
    key = key_;
  }
  if (peek() != ':') return stop();
  ++p_;
  return true;
}

bool Scanner::element(bool first) noexcept { return next(']', first); }

// Looks at p_ as it stands, skipping no whitespace, and stops on a value of another kind. A caller
// that wants to try another kind must test the first character beforehand.
bool Scanner::string(std::string& out) {
  if (stopped_ || p_ == end_ || *p_ != '"') return stop();
  const char* start = ++p_;
  while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
  // The plain start is copied in one go; string_rest appends to it if the string goes on.
  out.assign(start, p_);
  if (p_ < end_ && *p_ == '"') {
    ++p_;
    return true;
  }
  return string_rest(out);
}

// Past the plain start of a string: escapes, UTF-8 sequences (checked as
// well-formed) and the closing quote.
bool Scanner::string_rest(std::string& out) {
  while (p_ < end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (kPlain[c]) {
      const char* run = p_;
      while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, p_);
      continue;
    }
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (end_ - p_ < 2) return stop();
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // Reads four hex digits and moves past them only when all four are valid, else gives -1.
          auto four = [this]() -> int {
            if (end_ - p_ < 4) return -1;
            int v = 0;
            for (int k = 0; k < 4; ++k) {
              const int h = hex(p_[k]);
              if (h < 0) return -1;
              v = v * 16 + h;
            }
            p_ += 4;
            return v;
          };
          const int hi = four();
          if (hi < 0) return stop();
          std::uint32_t cp = static_cast<std::uint32_t>(hi);
          // Characters past U+FFFF come as two escapes: D83D DE00 gives 0x10000 + (0x3D << 10) +
          // 0x200 = U+1F600. A first half without its second, or a second half alone, stops the
          // scan.
          if (hi >= 0xD800 && hi <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return stop();
            p_ += 2;
            const int lo = four();
            // The -1 for bad digits is below 0xDC00, so this test catches it too.
            if (lo < 0xDC00 || lo > 0xDFFF) return stop();
            cp = 0x10000 + ((static_cast<std::uint32_t>(hi) - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
          } else if (hi >= 0xDC00 && hi <= 0xDFFF) {
            return stop();
          }
          put_utf8(out, cp);
          break;
        }
        default: return stop();
      }
      continue;
    }
    if (c < 0x80) return stop();  // a control character
    // Well-formed UTF-8 only: no overlong forms, no surrogates, nothing past U+10FFFF.
    std::size_t n;
    // The limits apply to the second byte only. C0, C1 and bytes from F5 up match no branch and
    // stop the scan, as does a stray continuation byte.
    unsigned char lo = 0x80, hi = 0xBF;
    if (in(c, 0xC2, 0xDF)) {
      n = 2;
    } else if (c == 0xE0) {
      n = 3, lo = 0xA0;
    } else if (c == 0xED) {
      n = 3, hi = 0x9F;
    } else if (in(c, 0xE1, 0xEF)) {
      n = 3;
    } else if (c == 0xF0) {
      n = 4, lo = 0x90;
    } else if (c == 0xF4) {
      n = 4, hi = 0x8F;
    } else if (in(c, 0xF1, 0xF3)) {
      n = 4;
    } else {
      return stop();
    }
    // Must come before the look at p_[1], as the text may end inside a sequence.
    if (static_cast<std::size_t>(end_ - p_) < n) return stop();
    if (!in(static_cast<unsigned char>(p_[1]), lo, hi)) return stop();
    for (std::size_t k = 2; k < n; ++k)
      if (!in(static_cast<unsigned char>(p_[k]), 0x80, 0xBF)) return stop();
    out.append(p_, n);
    p_ += n;
  }
  // The text ran out before the closing quote.
  return stop();
}

// Checks the grammar with q and moves p_ once the whole number has passed. Integers keep their
// exact 64-bit value where they fit; the rest become doubles.
bool Scanner::number(Number& out) noexcept {
  if (stopped_) return false;
  const char* start = p_;
  const char* q = p_;
  const bool negative = q < end_ && *q == '-';
  if (negative) ++q;
  auto digit = [&](const char* at) { return at < end_ && *at >= '0' && *at <= '9'; };
  if (!digit(q)) return stop();
  std::uint64_t mantissa = 0;
  int digits = 0;
  // A leading zero ends the integer part, so "01" reads as 0 and the 1 fails at the next
  // separator.
  if (*q == '0') {
    ++q;
    digits = 1;
  } else {
    for (; digit(q); ++q, ++digits) {
      // Nineteen digits cannot overflow 64 bits; later ones are merely counted here.
      if (digits < 19) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q - '0');
    }
  }
  bool integer = true;
  if (q < end_ && *q == '.') {
    ++q;
    if (!digit(q)) return stop();
    while (digit(q)) ++q;
    integer = false;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (!digit(q)) return stop();
    while (digit(q)) ++q;
    integer = false;
  }
  p_ = q;
  if (integer && digits <= 20) {
    bool fits = true;
    if (digits == 20) {
      // The 20th digit may still fit 64 bits.
      const char* last = q - 1;
      // 18446744073709551615 still fits; 18446744073709551616 overflows and falls through to a
      // double.
      fits = !__builtin_mul_overflow(mantissa, 10u, &mantissa) &&
             !__builtin_add_overflow(mantissa, static_cast<std::uint64_t>(*last - '0'), &mantissa);
    }
    if (fits && !negative) {
      out.kind = Number::Kind::unsigned_integer;
      out.u = mantissa;
      return true;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (fits && mantissa <= kMinMagnitude) {
      out.kind = Number::Kind::signed_integer;
      // The magnitude 2^63 has no positive int64 counterpart to negate, so the minimum is given
      // directly.
      out.i = mantissa == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(mantissa);
      return true;
    }
  }
  // A fraction, an exponent, or an integer past 64 bits: a double, which
  // must be finite. Underflow is left to the full parser too.
  double v = 0;
  const auto res = std::from_chars(start, q, v);
  if (res.ec != std::errc() || res.ptr != q || !std::isfinite(v)) return stop();
  out.kind = Number::Kind::floating;
  out.f = v;
  return true;
}

// What follows the word is not looked at: "truex" passes here and fails at the next separator.
bool Scanner::literal(bool& out) noexcept {
  if (stopped_) return false;
  const std::size_t left = static_cast<std::size_t>(end_ - p_);
  if (left >= 4 && std::memcmp(p_, "true", 4) == 0) {
    p_ += 4;
    out = true;
    return true;
  }
  if (left >= 5 && std::memcmp(p_, "false", 5) == 0) {
    p_ += 5;
    out = false;
    return true;
  }
  return stop();
}

bool Scanner::null() noexcept {
  if (stopped_) return false;
  if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
    p_ += 4;
    return true;
  }
  return stop();
}

// Checks the value as strictly as a real read does. Strings are decoded into the scratch member
// skip_, which is reused from one call to the next.
bool Scanner::skip() {
  switch (peek()) {
    case '"': return string(skip_);
    case 't':
    case 'f': {
      bool b;
      return literal(b);
    }
    case 'n': return null();
    case '{': {
      if (!open_object()) return false;
      std::string_view key;
      for (bool first = true; member(first, key); first = false)
        if (!skip()) return false;
      return !stopped_;
    }
    case '[': {
      if (!open_array()) return false;
      for (bool first = true; element(first); first = false)
        if (!skip()) return false;
      return !stopped_;
    }
    default: {
      Number n;
      return number(n);
    }
  }
}

// A repeated key finds the slot it already has, so the last value wins. On failure out may be
// partly filled.
bool Scanner::value(nlohmann::ordered_json& out) {
  switch (peek()) {
    case '"': {
      std::string s;
      if (!string(s)) return false;
      out = std::move(s);
      return true;
    }
    case 't':
    case 'f': {
      bool b;
      if (!literal(b)) return false;
      out = b;
      return true;
    }
    case 'n':
      if (!null()) return false;
      out = nullptr;
      return true;
    case '{': {
      if (!open_object()) return false;
      out = nlohmann::ordered_json::object();
      std::string_view key;
      for (bool first = true; member(first, key); first = false)
        if (!value(out[std::string(key)])) return false;
      return !stopped_;
    }
    case '[': {
      if (!open_array()) return false;
      out = nlohmann::ordered_json::array();
      for (bool first = true; element(first); first = false) {
        out.emplace_back();
        // Filling the element in place is sound because this array does not grow until the nested
        // value is done.
        if (!value(out.back())) return false;
      }
      return !stopped_;
    }
    default: {
      Number n;
      if (!number(n)) return false;
      switch (n.kind) {
        case Number::Kind::unsigned_integer: out = n.u; break;
        case Number::Kind::signed_integer: out = n.i; break;
        default: out = n.f; break;
      }
      return true;
    }
  }
}

}  // namespace strandel::json
