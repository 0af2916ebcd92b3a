/*
 * Checks how a JSON manifest and a file loader become a font book. Fonts are shared between faces,
 * which refer to them by index. A bad manifest, a missing file or bytes that are no font give an
 * error text instead of a book. The loader is passed in, so tests can count its calls or supply
 * junk.
 */
#include "strandel/text/font_book.h"

#include <gtest/gtest.h>

#include <string>

#include "text_fonts.h"

namespace strandel::text {
namespace {

using testing::dejavu_loader;

// Pastes its arguments into the JSON unescaped; ranges is itself JSON, so it goes in without
// quotes.
std::string face(const std::string& family, int weight, const std::string& style, const std::string& file,
                 const std::string& ranges = "[]") {
  return R"({"family":")" + family + R"(","weight":)" + std::to_string(weight) + R"(,"style":")" + style +
         R"(","file":")" + file + R"(","unicodeRange":)" + ranges + "}";
}

TEST(TextFontBook, SharesOneBufferPerFileAndKeepsFaceOrder) {
  const std::string files[] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSerif.ttf"};
  std::string faces;
  int loads = 0;
  for (int i = 0; i < 9; ++i) {
    if (!faces.empty()) faces += ",";
    // Nine faces cycle through three files, so face i must point at font i % 3. Only face 4 is
    // italic; oblique does not count as such.
    faces += face(i % 2 ? "Playfair Display" : "Inter", 100 * (i + 1), i == 4 ? "italic" : "oblique", files[i % 3]);
  }
  auto loader = [&](std::string_view name) {
    ++loads;
    return testing::read_font_file(name);
  };
  auto book = FontBook::from_manifest(R"({"source":"x","faces":[)" + faces + "]}", loader);
  // The stream after the macro is evaluated only on failure, so error() is not read from a result
  // that holds a book.
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ(book->fonts.size(), 3u);
  EXPECT_EQ(loads, 3);
  ASSERT_EQ(book->faces.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(book->faces[i].font, i % 3);
    EXPECT_EQ(book->faces[i].weight, 100 * (i + 1));
    EXPECT_EQ(book->faces[i].italic, i == 4);
  }
  EXPECT_EQ(book->faces[1].family, "playfair display");
  // An empty range list covers every code point.
  ASSERT_EQ(book->faces[0].ranges.size(), 1u);
  EXPECT_EQ(book->faces[0].ranges[0], (std::pair<std::uint32_t, std::uint32_t>{0, 0x10FFFF}));
  // The manifest gives neither value, so these are the defaults.
  EXPECT_EQ(book->text_contrast, 0.2f);
  EXPECT_EQ(book->text_gamma, 1.2f);
}

TEST(TextFontBook, KeepsGivenRangesAndIgnoresUnknownKeys) {
  auto book = FontBook::from_manifest(
      R"({"faces":[{"family":"A","weight":400,"style":"normal","file":"DejaVuSans.ttf","extra":1,"unicodeRange":[[32,126],[160,255]]}]})",
      dejavu_loader());
  ASSERT_TRUE(book) << book.error();
  ASSERT_EQ(book->faces[0].ranges.size(), 2u);
  EXPECT_EQ(book->faces[0].ranges[1].first, 160u);
  EXPECT_EQ(book->faces[0].ranges[1].second, 255u);
}

TEST(TextFontBook, Failures) {
  struct Case {
    std::string manifest;
    std::string error_start;
  };
  const std::string ok = face("Inter", 400, "normal", "DejaVuSans.ttf");
  // The JSON cases cover a wrong root, a missing or repeated field, text after the document, a
  // weight out of range and a range with one bound. Where only the prefix is listed, the rest of
  // the message is left open.
  const Case cases[] = {
      {"[]", "font-manifest: "},
      {"{}", "font-manifest: missing field `faces`"},
      {R"({"faces":[)" + ok + "]} x", "font-manifest: "},
      {R"({"faces":[{"family":"A","style":"normal","file":"DejaVuSans.ttf","unicodeRange":[]}]})",
       "font-manifest: missing field `weight`"},
      {R"({"faces":[{"family":"A","family":"B","weight":1,"style":"normal","file":"DejaVuSans.ttf","unicodeRange":[]}]})",
       "font-manifest: duplicate field `family`"},
      {R"({"faces":[{"family":"A","weight":70000,"style":"normal","file":"DejaVuSans.ttf","unicodeRange":[]}]})",
       "font-manifest: "},
      {R"({"faces":[{"family":"A","weight":400,"style":"normal","file":"DejaVuSans.ttf","unicodeRange":[[1]]}]})",
       "font-manifest: "},
      {R"({"faces":[)" + ok + "," + face("B", 400, "normal", "Nope.ttf") + "]}", "font ontbreekt: Nope.ttf"},
  };
  for (const auto& c : cases) {
    auto book = FontBook::from_manifest(c.manifest, dejavu_loader());
    ASSERT_FALSE(book) << c.manifest;
    EXPECT_TRUE(book.error().starts_with(c.error_start)) << book.error();
  }
}

TEST(TextFontBook, RefusesBytesThatAreNoFont) {
  // Bytes are returned for any name, so the refusal comes from parsing the font, not from a
  // missing file.
  auto loader = [](std::string_view) { return std::optional<std::vector<std::uint8_t>>({'n', 'o', 'p', 'e'}); };
  auto book = FontBook::from_manifest(R"({"faces":[)" + face("A", 400, "normal", "junk.ttf") + "]}", loader);
  ASSERT_FALSE(book);
  EXPECT_EQ(book.error(), "geen geldig font: junk.ttf");
}

}  // namespace
}  // namespace strandel::text
