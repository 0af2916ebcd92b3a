#pragma once

// A forward-only JSON scanner for readers that build their own records
// straight from the text, without a generic tree in between. It accepts
// exactly what `parse_strict` accepts (the same syntax, UTF-8 rules, number
// forms and nesting limit) but only answers "not this way" on anything else:
// it gives no positions or messages, so a caller that needs those reads the
// text again with `parse_strict`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace strandel::json {

// A JSON number held as the tree would hold it: a non-negative integer that
// fits 64 bits unsigned, a negative one that fits 64 bits signed, or else a
// finite double.
struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  double as_double() const noexcept {
    switch (kind) {
      case Kind::unsigned_integer: return static_cast<double>(u);
      case Kind::signed_integer: return static_cast<double>(i);
      default: return f;
    }
  }
  bool is_zero() const noexcept { return as_double() == 0.0; }
};

class Scanner {
 public:
  // Where a value starts, to read it again another way.
  struct Mark {
    const char* at;
    std::size_t depth;
  };

  Scanner(std::string_view text, std::size_t max_depth) noexcept;

  // True once the text turned out to need the full parser (a syntax error, too
  // deep, a number that is not a finite double, or something the caller gave
  // up on). Every reading function returns false from then on.
  bool stopped() const noexcept { return stopped_; }
  bool stop() noexcept {
    stopped_ = true;
    return false;
  }

  // The first byte of the next value, after whitespace; 0 at the end.
  char peek() noexcept {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ < end_ ? *p_ : '\0';
  }
  // Only whitespace is left.
  bool at_end() noexcept {
    peek();
    return p_ == end_;
  }

  Mark mark() const noexcept { return {p_, depth_}; }
  // The text from `from` up to here.
  std::string_view since(Mark from) const noexcept {
    return {from.at, static_cast<std::size_t>(p_ - from.at)};
  }
  void rewind(Mark m) noexcept {
    p_ = m.at;
    depth_ = m.depth;
  }

  // Containers: `open_*` at '{' / '['; then `member`/`element` with
  // first = true for the first call, until it returns false at the closing
  // bracket (or on a stop). `member` leaves the scanner at the value; the key
  // stays valid until the next key is read.
  bool open_object() noexcept { return open(); }
  bool member(bool first, std::string_view& key);
  bool open_array() noexcept { return open(); }
  bool element(bool first) noexcept;

  // Scalars at their first byte (see `peek`).
  bool string(std::string& out);
  bool number(Number& out) noexcept;
  bool literal(bool& out) noexcept;  // true or false
  bool null() noexcept;

  // Any one value: checked and passed over, or built as a generic tree
  // (members in document order, a repeated key keeping its first place and
  // its last value).
  bool skip();
  bool value(nlohmann::ordered_json& out);

 private:
  bool open() noexcept {
    ++p_;
    if (++depth_ > max_depth_) return stop();
    return true;
  }
  bool next(char close, bool first) noexcept;
  bool string_rest(std::string& out);

  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  bool stopped_ = false;
  std::string key_;   // a key that had escapes, decoded
  std::string skip_;  // strings passed over
};

}  // namespace strandel::json
