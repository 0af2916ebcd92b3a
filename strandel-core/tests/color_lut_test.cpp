/*
 * Tests parse_cube, sample and build_lut on .cube texts made in memory. cube_text writes a
 * function's values over the unit cube as text, parse_ok or build_lut turns such text into a
 * Lut3d, and entry picks grid points to compare with the function. The ColorCube tests take one
 * text at a time and check syntax, exact refusal messages, domain scaling and interpolation. The
 * ColorLut tests take lists of texts with intensities and check blending, skipping and chaining.
 */
#include "strandel/color/lut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

namespace strandel::color {
namespace {

using Rgb = std::array<double, 3>;
using Fn = std::function<Rgb(double, double, double)>;

// Writes a .cube text of edge n whose entry (r, g, b) is f at the grid point.
std::string cube_text(unsigned n, const Fn& f, const std::string& header = "") {
  std::ostringstream out;
  // Seventeen significant digits carry a double through text and back unchanged, so the tolerances
  // below need not allow for printing.
  out.precision(17);
  out << header << "LUT_3D_SIZE " << n << "\n";
  // Red runs fastest and blue slowest, the order entry() indexes by. n must be at least 2, since n
  // = 1 would divide 0 by 0 at every grid point.
  for (unsigned b = 0; b < n; ++b)
    for (unsigned g = 0; g < n; ++g)
      for (unsigned r = 0; r < n; ++r) {
        Rgb v = f(r / double(n - 1), g / double(n - 1), b / double(n - 1));
        out << v[0] << " " << v[1] << " " << v[2] << "\n";
      }
  return out.str();
}

// A refused text is recorded as a failure, but the test goes on with a default Lut3d. An ASSERT on
// lut.size before the first entry() call stops it there.
Lut3d parse_ok(const std::string& text) {
  auto lut = parse_cube(text);
  EXPECT_TRUE(lut.has_value()) << (lut ? "" : lut.error());
  return lut ? *lut : Lut3d{};
}

std::array<float, 3> entry(const Lut3d& lut, unsigned r, unsigned g, unsigned b) {
  // Three floats per entry, with no bounds check. For size 33, entry (0, 32, 16) starts at
  // 3·33·(32 + 33·16) = 55440. The cast on size makes the whole sum std::size_t.
  std::size_t i = 3 * (r + lut.size * (g + std::size_t{lut.size} * b));
  return {lut.data[i], lut.data[i + 1], lut.data[i + 2]};
}

// Each channel follows a different law, so swapped axes or channels show. Squares and roots are
// not linear between grid points, which is why samples are compared with an interpolated reference
// and not with this function.
const Fn kCurved = [](double r, double g, double b) { return Rgb{r * r, 0.25 + 0.5 * g * b, std::sqrt(b)}; };

TEST(ColorCube, GeneratedTableLoadsAndSamplesTrilinearly) {
  const unsigned n = 33;
  Lut3d lut = parse_ok(cube_text(n, kCurved, "TITLE \"generated\"\n# made by the test\n"));
  ASSERT_EQ(lut.size, n);
  ASSERT_EQ(lut.data.size(), 3u * n * n * n);
  EXPECT_FLOAT_EQ(entry(lut, 32, 0, 0)[0], 1.0f);
  // At g = 1 and b = 16/32 the generator gives 0.25 + 0.5·1·0.5 = 0.5.
  EXPECT_FLOAT_EQ(entry(lut, 0, 32, 16)[1], 0.5f);

  // Expected value from the eight surrounding grid points of the generator.
  auto trilinear = [&](Rgb c) {
    Rgb out{};
    int lo[3];
    double t[3];
    for (int k = 0; k < 3; ++k) {
      // Inputs outside 0..1 land on the edge: 1.7·32 = 54.4 becomes 32, and −0.3 becomes 0.
      double p = std::clamp(c[k] * (n - 1), 0.0, double(n - 1));
      lo[k] = int(std::floor(p));
      t[k] = p - lo[k];
    }
    for (int corner = 0; corner < 8; ++corner) {
      double w = 1;
      double at[3];
      for (int k = 0; k < 3; ++k) {
        // Bit k of corner picks the lower or upper neighbour on axis k, so 0..7 visits all eight
        // corners and their weights sum to 1.
        int up = (corner >> k) & 1;
        // At p = 32 the upper neighbour would be 33, off the grid. Its weight t is 0 there, but
        // the index still has to stay inside the generator's range.
        int idx = std::min(lo[k] + up, int(n - 1));
        w *= up ? t[k] : 1 - t[k];
        at[k] = idx / double(n - 1);
      }
      Rgb v = kCurved(at[0], at[1], at[2]);
      for (int k = 0; k < 3; ++k) out[k] += w * v[k];
    }
    return out;
  };
  const Rgb colours[] = {{0, 0, 0}, {1, 1, 1}, {0.5, 0.25, 0.75}, {0.123, 0.987, 0.456},
                         {0.01, 0.5, 0.99}, {1.7, -0.3, 0.5} /* clamped to the edge */};
  for (const Rgb& c : colours) {
    auto got = sample(lut, {float(c[0]), float(c[1]), float(c[2])});
    // The reference starts from the same rounded floats that sample receives. 0.123 has no exact
    // float, and rounding on one side only would add a difference unrelated to the lookup.
    Rgb cf{float(c[0]), float(c[1]), float(c[2])};
    Rgb want = trilinear(cf);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 1e-6) << c[0] << "," << c[1] << "," << c[2];
  }
}

TEST(ColorCube, RefusesWithItsMessages) {
  const std::string eight = cube_text(2, [](double r, double g, double b) { return Rgb{r, g, b}; });
  // Searching from size − 2 steps over the final newline and finds the one that ends row seven.
  // Keeping it leaves 7 rows, or 21 values.
  const std::string seven = eight.substr(0, eight.rfind('\n', eight.size() - 2) + 1);
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "LUT_3D_SIZE ontbreekt"},
      {"# only a comment\nTITLE x\n", "LUT_3D_SIZE ontbreekt"},
      {"0 0 0\n1 1 1\n", "LUT_3D_SIZE ontbreekt"},
      {"LUT_3D_SIZE\n", "LUT_3D_SIZE ontbreekt"},
      {"LUT_3D_SIZE -2\n", "LUT_3D_SIZE ontbreekt"},
      {"LUT_3D_SIZE 99999999999999999999999\n", "LUT_3D_SIZE ontbreekt"},
      {"LUT_3D_SIZE 2\nLUT_3D_SIZE two\n", "LUT_3D_SIZE ontbreekt"},  // a bad later line unsets it
      {"LUT_1D_SIZE 1024\n", "1D LUT wordt niet ondersteund"},
      {eight + "lut_1d_size 16\n", "1D LUT wordt niet ondersteund"},
      {seven, "ongeldige .cube: 21 waarden voor LUT_3D_SIZE 2"},
      {eight + "0.5 0.5 0.5\n", "ongeldige .cube: 27 waarden voor LUT_3D_SIZE 2"},
      {"LUT_3D_SIZE 1\n0 0 0\n", "ongeldige .cube: 3 waarden voor LUT_3D_SIZE 1"},
      {"LUT_3D_SIZE 0\n", "ongeldige .cube: 0 waarden voor LUT_3D_SIZE 0"},
      // 3·n³ of this size wraps to 0 in 64 bits: it must not pass as an empty table.
      {"LUT_3D_SIZE 4194304\n", "ongeldige .cube: 0 waarden voor LUT_3D_SIZE 4194304"},
      {"LUT_3D_SIZE 257\n", "ongeldige .cube: 0 waarden voor LUT_3D_SIZE 257"},
      {"LUT_3D_SIZE 18446744073709551615\n",
       "ongeldige .cube: 0 waarden voor LUT_3D_SIZE 18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto r = parse_cube(c.text);
    // Fatal, because error() below has a meaning only when there is no value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(ColorCube, KeywordsCaseCommentsAndColumns) {
  // Eight rows count here. Were the fourth column or the "abc" row taken as data, the total would
  // not be 24 and the text would be refused.
  const std::string text =
      "  title \"Mixed\"\r\n"
      "# comment\r\n"
      "\r\n"
      "Lut_3d_Size +2\r\n"
      "LUT_3D_INPUT_RANGE 0 1\r\n"
      "0 0 0 9\r\n"
      "1 0 0 9\r\n"
      "0 1 0\r\n"
      "abc 1 1\r\n"  // not three numbers: ignored
      "1 1 0\r\n"
      "0 0 1\r\n"
      "1 0 1\r\n"
      "0 1 1\r\n"
      "  1 1 1  ";
  Lut3d lut = parse_ok(text);
  ASSERT_EQ(lut.size, 2u);
  EXPECT_EQ(entry(lut, 1, 0, 0), (std::array<float, 3>{1, 0, 0}));
  // This is the row straight after the ignored one, so the skipped line must leave no gap in the
  // table.
  EXPECT_EQ(entry(lut, 1, 1, 0), (std::array<float, 3>{1, 1, 0}));
  EXPECT_EQ(entry(lut, 1, 1, 1), (std::array<float, 3>{1, 1, 1}));
}

TEST(ColorCube, DomainNormalisesValues) {
  const Fn twice = [](double r, double g, double b) { return Rgb{2 * r, 2 * g, 2 * b}; };
  // The top entry is written as 2 and becomes (2 − 0)/(2 − 0) = 1.
  Lut3d halved = parse_ok(cube_text(2, twice, "DOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 2 2\n"));
  EXPECT_EQ(entry(halved, 1, 1, 1), (std::array<float, 3>{1, 1, 1}));
  // A maximum written as 0 means 1; missing components keep their default.
  Lut3d as_is = parse_ok(cube_text(2, twice, "domain_max 0 0 0\ndomain_min 0\n"));
  EXPECT_EQ(entry(as_is, 1, 1, 1), (std::array<float, 3>{2, 2, 2}));
  // The unreadable x leaves that minimum at 0 and the absent third maximum stays 1. The top entry
  // gives (2 − 1)/(3 − 1) = 0.5, 2/2 = 1 and 2/1 = 2, so results above 1 are kept.
  Lut3d shifted = parse_ok(cube_text(2, twice, "DOMAIN_MIN 1 x 0\nDOMAIN_MAX 3 2\n"));
  EXPECT_EQ(entry(shifted, 1, 1, 1), (std::array<float, 3>{0.5f, 1, 2}));
}

LutEntry lut_of(std::string text, float intensity) {
  return {std::make_shared<const std::string>(std::move(text)), intensity};
}

TEST(ColorLut, IntensityBlendsTowardIdentity) {
  const Fn invert = [](double r, double g, double b) { return Rgb{1 - r, 1 - g, 1 - b}; };
  const std::string text = cube_text(3, invert);
  Lut3d full = *build_lut(std::vector{lut_of(text, 1.0f)});
  Lut3d half = *build_lut(std::vector{lut_of(text, 0.5f)});
  Lut3d none = *build_lut(std::vector{lut_of(text, 0.0f)});
  // Intensity is limited to 0..1, so 1.5 must equal the full table and −1 the untouched one.
  Lut3d over = *build_lut(std::vector{lut_of(text, 1.5f)});
  Lut3d negative = *build_lut(std::vector{lut_of(text, -1.0f)});
  EXPECT_NE(full, half);
  EXPECT_EQ(over, full);
  EXPECT_EQ(negative, none);
  // Grid point (2, 0, 1) of edge 3 is the colour (1, 0, 0.5). Inverted it is (0, 1, 0.5), and
  // halfway between the two lies (0.5, 0.5, 0.5).
  EXPECT_EQ(entry(full, 2, 0, 1), (std::array<float, 3>{0, 1, 0.5f}));
  EXPECT_EQ(entry(half, 2, 0, 1), (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(entry(none, 2, 0, 1), (std::array<float, 3>{1, 0, 0.5f}));
}

TEST(ColorLut, BrokenTextsAreLoggedAndSkipped) {
  const std::string good = cube_text(2, [](double r, double g, double b) { return Rgb{b, g, r}; });
  testing::internal::CaptureStderr();
  auto lut = build_lut(std::vector{lut_of("LUT_1D_SIZE 4\n", 1), lut_of(good, 1)});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "LUT: 1D LUT wordt niet ondersteund\n");
  ASSERT_TRUE(lut.has_value());
  // A single usable text at full intensity must come out exactly as parsed, with no trace of the
  // skipped entry before it.
  EXPECT_EQ(*lut, *parse_cube(good));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(build_lut(std::vector{lut_of("", 1)}).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "LUT: LUT_3D_SIZE ontbreekt\n");
  EXPECT_FALSE(build_lut({}).has_value());
}

TEST(ColorLut, TablesChainInListOrderAtTheLargestSize) {
  // Multilinear maps are reproduced exactly by trilinear lookup, so the
  // chained result can be checked at every grid point.
  const Fn rotate = [](double r, double g, double b) { return Rgb{g, b, r}; };
  const Fn product = [](double r, double g, double b) { return Rgb{r * g, g, b}; };
  // The first table turns (r, g, b) into (g, b, r), and the second makes that (g·b, b, r). In the
  // reverse order the result would be (g, b, r·g), so the checks below also fix the order.
  auto chained = build_lut(std::vector{lut_of(cube_text(2, rotate), 1), lut_of(cube_text(5, product), 1)});
  ASSERT_TRUE(chained.has_value());
  ASSERT_EQ(chained->size, 5u);
  ASSERT_EQ(chained->data.size(), 3u * 125);
  for (unsigned b = 0; b < 5; ++b)
    for (unsigned g = 0; g < 5; ++g)
      for (unsigned r = 0; r < 5; ++r) {
        double rr = r / 4.0, gg = g / 4.0, bb = b / 4.0;
        auto got = entry(*chained, r, g, b);
        EXPECT_NEAR(got[0], gg * bb, 1e-6);
        EXPECT_NEAR(got[1], bb, 1e-6);
        EXPECT_NEAR(got[2], rr, 1e-6);
      }

  auto sizes = build_lut(std::vector{lut_of(cube_text(17, rotate), 1), lut_of(cube_text(33, rotate), 1)});
  ASSERT_TRUE(sizes.has_value());
  EXPECT_EQ(sizes->size, 33u);
  // The point is the colour (1, 0, 0.5), so two rotations give (0.5, 1, 0), while a single one
  // would give (0, 0.5, 1).
  auto p = entry(*sizes, 32, 0, 16);  // rotated twice: (r, g, b) -> (b, r, g)
  EXPECT_NEAR(p[0], 0.5, 1e-6);
  EXPECT_NEAR(p[1], 1.0, 1e-6);
  EXPECT_NEAR(p[2], 0.0, 1e-6);
}

}  // namespace
}  // namespace strandel::color
