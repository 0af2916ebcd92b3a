#include "strandel/text/font.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <hb.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "strandel/text/sip_hash.h"
#include "text_fonts.h"

namespace strandel::text {
namespace {

using testing::dejavu_book;

TEST(TextFont, SipHashMatchesTheReferenceVector) {
  // The published SipHash-2-4 vector: key 00..0f, message 00..0e.
  std::array<std::uint8_t, 15> msg{};
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(sip_hash(msg, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4), 0xa129ca6149be45e5ULL);
}

TEST(TextFont, WeightMatching) {
  struct Case {
    std::vector<std::uint16_t> available;
    std::uint16_t requested;
    std::uint16_t chosen;
  };
  const Case cases[] = {
      {{300, 400, 600}, 700, 600}, {{300, 400}, 700, 400},      {{300, 600, 800}, 450, 300},
      {{600, 800}, 450, 600},      {{400, 500}, 300, 400},      {{400, 500}, 550, 500},
      {{300, 450, 500}, 400, 450}, {{100, 200}, 150, 100},      {{700}, 700, 700},
      {{300, 900}, 650, 900},
  };
  for (const auto& c : cases) EXPECT_EQ(match_weight(c.available, c.requested), c.chosen) << c.requested;
  EXPECT_FALSE(match_weight({}, 400));
}

TEST(TextFont, SelectionFallsBackToInterAndMarksSyntheticBold) {
  const FontBook book = dejavu_book();
  const FontSel upper(book, "INTER", 700, 48);
  ASSERT_EQ(upper.faces.size(), 1u);  // Inter once, the italic face left out
  EXPECT_EQ(upper.faces[0].key, (FaceKey{1, 700, false}));

  const FontSel serif(book, "serif", 700, 48);
  ASSERT_EQ(serif.faces.size(), 2u);
  EXPECT_EQ(serif.faces[0].key, (FaceKey{3, 400, true}));  // only 400: bold is made up
  EXPECT_EQ(serif.faces[1].key, (FaceKey{1, 700, false}));
  EXPECT_EQ(serif.faces[0].ranges.size(), 1u);
  EXPECT_EQ(serif.faces[0].ranges[0].second, 126u);

  const FontSel unknown(book, "Nope", 400, 48);
  ASSERT_EQ(unknown.faces.size(), 1u);
  EXPECT_EQ(unknown.faces[0].key, (FaceKey{0, 400, false}));

  // The key follows family (case-blind), weight and size.
  EXPECT_EQ(FontSel(book, "Serif", 700, 48).key, serif.key);
  EXPECT_NE(FontSel(book, "Serif", 700, 47).key, serif.key);
  EXPECT_NE(FontSel(book, "Serif", 600, 48).key, serif.key);
  EXPECT_TRUE(FontSel(FontBook{}, "Inter", 400, 48).faces.empty());
}

TEST(TextFont, ShapingAndSpaces) {
  const FontBook book = dejavu_book();
  FontCache cache(book);
  const FontSel sel(book, "Inter", 400, 48);
  EXPECT_TRUE(cache.shape(sel, "").glyphs.empty());
  const Shaped space = cache.shape(sel, " ");
  ASSERT_EQ(space.glyphs.size(), 1u);
  EXPECT_GT(space.width, 0.0f);
  // DejaVu Sans: space advance 651 of 2048 units.
  EXPECT_NEAR(space.width, 651.0f * 48 / 2048, 1e-3f);
  const float one = cache.measure(sel, "AV AV");
  const float two = cache.measure(sel, "AV  AV");
  EXPECT_FLOAT_EQ(two - one, space.width);
  // Kerning applies within a word but never across a space.
  const float av = cache.measure(sel, "AV");
  EXPECT_LT(av, cache.measure(sel, "A") + cache.measure(sel, "V"));
  EXPECT_FLOAT_EQ(cache.measure(sel, "A V"), cache.measure(sel, "A") + space.width + cache.measure(sel, "V"));
  const Shaped word = cache.shape(sel, "Hi");
  ASSERT_EQ(word.glyphs.size(), 2u);
  EXPECT_EQ(word.glyphs[0].x, 0.0f);
  EXPECT_GT(word.glyphs[1].x, 0.0f);
  EXPECT_FLOAT_EQ(cache.measure(sel, "Hi"), word.width);
}

TEST(TextFont, CharactersChooseTheirFace) {
  const FontBook book = dejavu_book();
  FontCache cache(book);
  const FontSel sel(book, "Serif", 400, 20);
  // "é" lies outside the serif face's ranges and goes to Inter.
  const Shaped s = cache.shape(sel, "aé");
  ASSERT_EQ(s.glyphs.size(), 2u);
  EXPECT_EQ(s.glyphs[0].face.font, 3u);
  EXPECT_EQ(s.glyphs[1].face.font, 0u);
  // A character no face has: the face covering U+0020, its missing glyph.
  const Shaped emoji = cache.shape(sel, "\u4E2D");
  ASSERT_EQ(emoji.glyphs.size(), 1u);
  EXPECT_EQ(emoji.glyphs[0].face.font, 3u);
  EXPECT_EQ(emoji.glyphs[0].id, 0);

  // Both faces cover every code point; the character map decides: the serif
  // face (tried first) has no Hebrew, so "א" goes to the sans face.
  const char* manifest = R"({"faces":[
    {"family":"Mix","weight":400,"style":"normal","file":"DejaVuSans.ttf","unicodeRange":[]},
    {"family":"Mix","weight":400,"style":"normal","file":"DejaVuSerif.ttf","unicodeRange":[]}]})";
  const FontBook mix = FontBook::from_manifest(manifest, testing::dejavu_loader()).value();
  FontCache mix_cache(mix);
  const Shaped both = mix_cache.shape(FontSel(mix, "Mix", 400, 20), "A\u05D0");
  ASSERT_EQ(both.glyphs.size(), 2u);
  EXPECT_EQ(both.glyphs[0].face.font, 1u);
  EXPECT_EQ(both.glyphs[1].face.font, 0u);
  EXPECT_NE(both.glyphs[1].id, 0);
}

TEST(TextFont, OutlinesAndBaseline) {
  const FontBook book = dejavu_book();
  FontCache cache(book);
  const FontSel sel(book, "Inter", 400, 48);
  const Shaped h = cache.shape(sel, "H ");
  ASSERT_EQ(h.glyphs.size(), 2u);
  auto outline = cache.outline(h.glyphs[0].face, h.glyphs[0].id);
  ASSERT_TRUE(outline);
  EXPECT_EQ(outline->units_per_em, 2048.0f);
  const Rect r = outline->path.bounds();
  EXPECT_EQ(r.top, 0.0f);  // y up: the H stands on the baseline
  EXPECT_NEAR(r.bottom, 1493.0f, 1.0f);
  EXPECT_FALSE(cache.outline(h.glyphs[1].face, h.glyphs[1].id));  // the space
  auto again = cache.outline(h.glyphs[0].face, h.glyphs[0].id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path.points, outline->path.points);
  // Ascender 1901, descender 483 of 2048: the em box's middle on the line's middle.
  EXPECT_NEAR(cache.middle_to_baseline(sel), 14.28125f, 1e-4f);
}

TEST(TextFont, UnparsableFaceGivesNothing) {
  FontBook book;
  book.fonts.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3}));
  book.faces.push_back({"inter", {{0, 0x10FFFF}}, 0, 400, false});
  FontCache cache(book);
  const FontSel sel(book, "Inter", 400, 30);
  ASSERT_EQ(sel.faces.size(), 1u);
  const Shaped s = cache.shape(sel, "abc");
  EXPECT_TRUE(s.glyphs.empty());
  EXPECT_EQ(s.width, 0.0f);
  EXPECT_FLOAT_EQ(cache.middle_to_baseline(sel), 0.35f * 30);
  EXPECT_FALSE(cache.face_idx(sel.faces[0].key));
  EXPECT_FLOAT_EQ(cache.middle_to_baseline(FontSel(book, "x", 400, 10)), 0.35f * 10);
}

}  // namespace
}  // namespace strandel::text

namespace strandel::text {
namespace {

FontBook variable_book() {
  FontBook book;
  book.fonts.push_back(std::make_shared<const std::vector<std::uint8_t>>(testing::variable_test_font()));
  book.faces.push_back({"var", {{0, 0x10FFFF}}, 0, 400, false});
  book.faces.push_back({"var", {{0, 0x10FFFF}}, 0, 650, false});
  book.faces.push_back({"var", {{0, 0x10FFFF}}, 0, 900, false});
  return book;
}

TEST(TextFont, WeightAxisFollowsTheFaceWeight) {
  const FontBook book = variable_book();
  ASSERT_TRUE(is_font(*book.fonts[0]));
  FontCache cache(book);
  struct Case {
    std::uint16_t weight;
    float right;
  };
  for (const Case c : {Case{400, 200}, Case{650, 250}, Case{900, 300}}) {
    const FontSel sel(book, "Var", c.weight, 100);
    ASSERT_EQ(sel.faces.size(), 1u);
    const Shaped s = cache.shape(sel, "l");
    ASSERT_EQ(s.glyphs.size(), 1u);
    EXPECT_EQ(s.glyphs[0].id, 1);
    // The advance grows with the axis as the outline does.
    EXPECT_NEAR(s.width, (c.right + 100) / 10, 0.05f) << c.weight;
    auto outline = cache.outline(s.glyphs[0].face, 1);
    ASSERT_TRUE(outline);
    EXPECT_NEAR(outline->path.bounds().right, c.right, 0.5f) << c.weight;
    EXPECT_EQ(outline->path.bounds().left, 100.0f);
  }
  // Weights beyond the axis are held at its end; one loaded face per weight.
  auto beyond = cache.outline(FaceKey{0, 1000, false}, 1);
  ASSERT_TRUE(beyond);
  EXPECT_NEAR(beyond->path.bounds().right, 300, 0.5f);
  EXPECT_EQ(cache.face_idx(FaceKey{0, 650, true}), cache.face_idx(FaceKey{0, 650, false}));
  EXPECT_NE(cache.face_idx(FaceKey{0, 400, false}), cache.face_idx(FaceKey{0, 900, false}));
}

}  // namespace
}  // namespace strandel::text

namespace strandel::text {
namespace {

// The locale test runs itself again in fresh processes: the shaper reads the
// process locale once and keeps it, so each locale needs a process of its own.
constexpr const char* kLocaleProbeOut = "QUILLMOOR_TEST_LOCALE_PROBE_OUT";

int run_and_wait(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The environment without any locale setting, plus `extra`.
std::vector<std::string> env_without_locale(std::initializer_list<std::string> extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("LANG=") || v.starts_with("LANGUAGE=") || v.starts_with("LC_") || v.starts_with("LOCPATH=") ||
        v.starts_with(kLocaleProbeOut)) {
      continue;
    }
    out.emplace_back(v);
  }
  out.insert(out.end(), extra);
  return out;
}

TEST(TextFont, ShapingIgnoresTheProcessLocale) {
  if (const char* out = std::getenv(kLocaleProbeOut)) {
    // The probe: take the locale from the environment as a desktop toolkit
    // does, then shape "fi" with the serif face, whose Turkish forms drop the
    // "fi" ligature.
    const char* locale = std::setlocale(LC_ALL, "");
    const FontBook book = dejavu_book();
    FontCache cache(book);
    std::ofstream file(out);
    file << (locale != nullptr ? locale : "-") << ' ' << hb_language_to_string(hb_language_get_default());
    for (const auto& g : cache.shape(FontSel(book, "Serif", 400, 40), "fi").glyphs) file << ' ' << g.id;
    return;
  }
  char dir_template[] = "/tmp/quillmoor-locale-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  ASSERT_EQ(run_and_wait({"localedef", "-i", "tr_TR", "-f", "UTF-8", (dir / "tr_TR.UTF-8").string()},
                         env_without_locale({})),
            0);
  auto probe = [&](const std::string& lang) {
    const auto out = dir / ("probe-" + lang);
    const int rc = run_and_wait(
        {"/proc/self/exe", "--gtest_filter=TextFont.ShapingIgnoresTheProcessLocale"},
        env_without_locale({"LANG=" + lang, "LOCPATH=" + dir.string(), std::string(kLocaleProbeOut) + "=" + out.string()}));
    EXPECT_EQ(rc, 0) << lang;
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string c = probe("C");
  const std::string turkish = probe("tr_TR.UTF-8");
  std::filesystem::remove_all(dir);
  // The Turkish process really runs in Turkish, and shapes alike all the same.
  ASSERT_TRUE(turkish.starts_with("tr_TR.UTF-8 tr-tr ")) << turkish;
  ASSERT_TRUE(c.starts_with("C c ")) << c;
  EXPECT_EQ(turkish.substr(turkish.find(' ', 12)), c.substr(c.find(' ', 2)));
  EXPECT_EQ(std::count(c.begin(), c.end(), ' '), 2) << "one ligature glyph: " << c;
}

}  // namespace
}  // namespace strandel::text
