/*
 * Reads .cube text into 3D colour tables, looks colours up in them and folds a list of tables into
 * one. build_lut parses each entry, fades it towards the identity by its intensity and, if several
 * remain, sends a fresh grid of colours through them in list order with sample. Tables store three
 * floats per node with red varying fastest and blue slowest; the loops that fill them and the
 * index in sample must agree on this. An entry that fails to parse is reported on stderr and left
 * out.
 */
#include "strandel/color/lut.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "strandel/text/encoding.h"
namespace strandel::color {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at runs of white space; empty pieces are never produced.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A lone leading "+" is allowed, as writers of these files sometimes add one.
std::string_view strip_plus(std::string_view s) {
  // from_chars refuses a leading plus. Pairs such as "+-" are left in place so that they still
  // fail.
  if (s.size() > 1 && s.front() == '+' && s[1] != '+' && s[1] != '-') s.remove_prefix(1);
  return s;
}

std::optional<double> read_float(std::string_view token) {
  token = strip_plus(token);
  double value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // The whole token has to be a number: "1.5x" is refused rather than read as 1.5.
  if (ec != std::errc{} || end != token.data() + token.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> read_size(std::string_view token) {
  token = strip_plus(token);
  std::uint64_t value = 0;
  // For an unsigned type from_chars accepts no minus sign, so a negative size yields nothing.
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc{} || end != token.data() + token.size()) return std::nullopt;
  return value;
}

bool starts_with(const std::string& lower, std::string_view word) { return lower.starts_with(word); }

// Component c of a domain line: its token when it is a non-zero number (NaN
// is neither above nor below 0), else the default.
void read_domain(const std::vector<std::string_view>& toks, double fallback, std::array<double, 3>& out) {
  for (std::size_t c = 0; c < 3; ++c) {
    double v = fallback;
    if (c + 1 < toks.size()) {
      double t = read_float(toks[c + 1]).value_or(std::nan(""));
      if (t < 0 || t > 0) v = t;
    }
    out[c] = v;
  }
}

std::string size_message(std::size_t values, std::uint64_t n) {
  return "ongeldige .cube: " + std::to_string(values) + " waarden voor LUT_3D_SIZE " + std::to_string(n);
}

float identity_at(std::uint32_t index, std::uint32_t size) {
  // `size` must be at least 2, or this divides by zero; parse_cube refuses smaller tables.
  return static_cast<float>(index) / static_cast<float>(size - 1);
}

}  // namespace

std::expected<Lut3d, std::string> parse_cube(std::string_view text) {
  std::optional<std::uint64_t> size;
  std::array<double, 3> domain_min{0, 0, 0};
  std::array<double, 3> domain_max{1, 1, 1};
  std::vector<double> values;

  std::size_t pos = 0;
  // Going up to and including text.size() lets a last line without a newline through; setting pos
  // one past the end then stops the loop.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;

    // Keywords are matched by prefix; the longest one has 11 letters.
    std::string lower = text::ascii_lower(line.substr(0, 11));
    if (starts_with(lower, "title")) continue;
    auto toks = tokens(line);
    if (starts_with(lower, "lut_3d_size")) {
      // The last size line counts. An unreadable one clears an earlier size and so leads to the
      // missing-size error below.
      size = toks.size() > 1 ? read_size(toks[1]) : std::nullopt;
    } else if (starts_with(lower, "lut_1d_size")) {
      return std::unexpected(std::string("1D LUT wordt niet ondersteund"));
    } else if (starts_with(lower, "domain_min")) {
      read_domain(toks, 0.0, domain_min);
    } else if (starts_with(lower, "domain_max")) {
      read_domain(toks, 1.0, domain_max);
    } else {
      std::array<double, 3> rgb{};
      std::size_t count = 0;
      // Anything else is tried as a data row. It adds all three values or none, so unknown
      // keywords drop out without shifting the rows after them; tokens past the third are ignored.
      for (std::size_t i = 0; i < toks.size() && i < 3; ++i) {
        if (auto v = read_float(toks[i])) rgb[count++] = *v;
      }
      if (count == 3) values.insert(values.end(), rgb.begin(), rgb.end());
    }
  }

  if (!size) return std::unexpected(std::string("LUT_3D_SIZE ontbreekt"));
  const std::uint64_t n = *size;
  // Bounding n first keeps 3·n³ far from overflow: a wrapped product could
  // otherwise "match" a short table and every later lookup would read past it.
  if (n < 2 || n > kMaxCubeSize || values.size() != 3 * n * n * n) {
    return std::unexpected(size_message(values.size(), n));
  }

  Lut3d lut;
  lut.size = static_cast<std::uint32_t>(n);
  lut.data.resize(values.size());
  std::array<double, 3> span{};
  for (std::size_t c = 0; c < 3; ++c) {
    span[c] = domain_max[c] - domain_min[c];
    // Equal bounds would otherwise divide by zero.
    if (span[c] == 0) span[c] = 1;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::size_t c = i % 3;
    lut.data[i] = static_cast<float>((values[i] - domain_min[c]) / span[c]);
  }
  return lut;
}

// Trilinear lookup between the eight nodes around a colour. An empty or too short table returns
// the colour unchanged instead of reading past its data.
std::array<float, 3> sample(const Lut3d& lut, std::array<float, 3> rgb) {
  const std::uint32_t a = lut.size;
  if (a == 0 || lut.data.size() < 3ull * a * a * a) return rgb;
  const float top = static_cast<float>(a - 1);
  std::array<std::uint32_t, 3> lo{}, hi{};
  std::array<float, 3> frac{};
  for (std::size_t c = 0; c < 3; ++c) {
    // With 33 nodes per axis, 0.51 becomes 16.32: between nodes 16 and 17, at fraction 0.32.
    float p = rgb[c] * top;
    if (!(p > 0)) p = 0;  // NaN lands on the first entry
    if (p > top) p = top;
    float fl = std::floor(p);
    lo[c] = static_cast<std::uint32_t>(fl);
    // On the top node there is no next one, so both ends are the same entry.
    hi[c] = std::min(lo[c] + 1, a - 1);
    frac[c] = p - fl;
  }
  auto at = [&](std::uint32_t r, std::uint32_t g, std::uint32_t b, std::size_t c) {
    // Red moves by one node, green by a row and blue by a plane: with size 2, node (1, 0, 1) is
    // number 1 + 2 * (0 + 2 * 1) = 5, so its values start at 15. The casts keep the product out of
    // 32-bit arithmetic.
    return lut.data[3 * (static_cast<std::size_t>(r) + a * (static_cast<std::size_t>(g) + std::size_t{a} * b)) + c];
  };
  auto mix = [](float x, float y, float t) { return x + (y - x) * t; };
  std::array<float, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    // Blending along red turns eight corners into four, green makes two of those, and blue leaves
    // one.
    float c00 = mix(at(lo[0], lo[1], lo[2], c), at(hi[0], lo[1], lo[2], c), frac[0]);
    float c10 = mix(at(lo[0], hi[1], lo[2], c), at(hi[0], hi[1], lo[2], c), frac[0]);
    float c01 = mix(at(lo[0], lo[1], hi[2], c), at(hi[0], lo[1], hi[2], c), frac[0]);
    float c11 = mix(at(lo[0], hi[1], hi[2], c), at(hi[0], hi[1], hi[2], c), frac[0]);
    float c0 = mix(c00, c10, frac[1]);
    float c1 = mix(c01, c11, frac[1]);
    out[c] = mix(c0, c1, frac[2]);
  }
  return out;
}

std::optional<Lut3d> build_lut(std::span<const LutEntry> luts) {
  std::vector<Lut3d> tables;
  for (const auto& entry : luts) {
    // A null text is parsed as an empty one, so it fails for lack of a size and is skipped like
    // other bad entries.
    auto parsed = parse_cube(entry.text ? std::string_view(*entry.text) : std::string_view{});
    if (!parsed) {
      std::string line = "LUT: " + parsed.error() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      continue;
    }
    Lut3d table = std::move(*parsed);
    // Near-full intensity needs no blending. The negated test lets NaN in, and the next line turns
    // it into 0, the plain identity.
    if (!(entry.intensity >= 0.999f)) {
      const float w = entry.intensity > 0 ? entry.intensity : 0.0f;
      const std::uint32_t n = table.size;
      // Runs through the data in storage order, so the loops must keep red innermost.
      std::size_t i = 0;
      for (std::uint32_t b = 0; b < n; ++b)
        for (std::uint32_t g = 0; g < n; ++g)
          for (std::uint32_t r = 0; r < n; ++r) {
            const float id[3] = {identity_at(r, n), identity_at(g, n), identity_at(b, n)};
            for (float channel : id) {
              // At weight 0.5 an entry of 0.8 whose own input is 0.6 becomes 0.7.
              table.data[i] = channel + w * (table.data[i] - channel);
              ++i;
            }
          }
    }
    tables.push_back(std::move(table));
  }

  if (tables.empty()) return std::nullopt;
  // A single table keeps its own size and values, with no resampling.
  if (tables.size() == 1) return std::move(tables.front());

  std::uint32_t n = 0;
  // The largest size is used for the combined grid: 17 and 33 give 33.
  for (const auto& t : tables) n = std::max(n, t.size);
  Lut3d out;
  out.size = n;
  out.data.resize(3ull * n * n * n);
  std::size_t i = 0;
  for (std::uint32_t b = 0; b < n; ++b)
    for (std::uint32_t g = 0; g < n; ++g)
      for (std::uint32_t r = 0; r < n; ++r) {
        std::array<float, 3> c{identity_at(r, n), identity_at(g, n), identity_at(b, n)};
        // Each table takes the output of the one before, so order matters. sample clamps its
        // input, so results outside 0..1 are cut before the next lookup, while the last table's
        // pass through.
        for (const auto& t : tables) c = sample(t, c);
        out.data[i++] = c[0];
        out.data[i++] = c[1];
        out.data[i++] = c[2];
      }
  return out;
}

}  // namespace strandel::color
