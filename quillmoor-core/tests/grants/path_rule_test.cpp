/*
 * Table tests for the text rules on names: which relative paths validate_relative accepts, which
 * of two errors it gives, and which extensions count as media, output or picture. Nothing here
 * touches the disk. The path check first looks at the string as a whole (length, characters,
 * leading slash) and then at each segment between slashes, and the error tells which stage
 * refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "quillmoor/grants/grants.h"
#include "quillmoor/grants/picture_ext.h"

namespace quillmoor {
namespace {

constexpr Error kRelative = Error::invalid("Invalid relative path");
constexpr Error kComponent = Error::invalid("Invalid path component");

// `segments` repeated "abc/" and trimmed to an exact byte length.
std::string path_of_length(std::size_t bytes) {
  // `bytes` must be at least 1, because back() on an empty string is undefined. For 4097 the loop
  // stops at 4100 bytes and the cut leaves a final "a".
  std::string out;
  while (out.size() < bytes) out += "abc/";
  out.resize(bytes);
  // At 4096 bytes the text ends exactly on a slash, which would be refused as an empty last
  // segment. Turning it into "abcx" leaves the length as the only thing tested.
  if (out.back() == '/') out.back() = 'x';
  return out;
}

TEST(PathRule, RefusesAbsoluteEmptyHiddenReservedAndOddCharacters) {
  struct Case {
    std::string path;
    std::optional<Error> expected;  // none: accepted
  };
  // The NUL case passes its length, 7, since a plain literal would end at "a" and be accepted.
  // Device names such as CON or COM1 are matched in any case against the text before the first
  // dot: "Con.tar.gz" is refused, while "console.mp4", "con .mp4" and "COM0" pass. The UTF-8
  // literal is split before "code" because a hex escape would take the "c" as one more digit.
  const Case cases[] = {
      {"", kRelative},
      {std::string("a\0b.mp4", 7), kRelative},
      {"50%.mp4", kRelative},
      {"a:b.mp4", kRelative},
      {"a\\b.mp4", kRelative},
      {"/clip.mp4", kRelative},
      {"clips/", kComponent},
      {"a//b.mp4", kComponent},
      {"./a.mp4", kComponent},
      {"a/./b.mp4", kComponent},
      {"a/../b.mp4", kComponent},
      {"..", kComponent},
      {".hidden", kComponent},
      {".hidden.mp4", kComponent},
      {"name.", kComponent},
      {"clip.", kComponent},
      {"name ", kComponent},
      {"trip /a.mp4", kComponent},
      {"CON", kComponent},
      {"con.mp4", kComponent},
      {"Con.tar.gz", kComponent},
      {"com1.txt", kComponent},
      {"com1/x.mp4", kComponent},
      {"lpt9", kComponent},
      {"aux", kComponent},
      {"COM0", std::nullopt},
      {"com0.mp4", std::nullopt},
      {"LPT0", std::nullopt},
      {"console.mp4", std::nullopt},
      {"con .mp4", std::nullopt},
      {"CONX.mp4", std::nullopt},
      {"Reise/\xC3\x9Cn\xC3\xAF" "code clip.mp4", std::nullopt},
      {"a<b>?*\tc.mp4", std::nullopt},
      {"clip.mp4", std::nullopt},
      {path_of_length(4096), std::nullopt},
      {path_of_length(4097), kRelative},
  };
  for (const auto& c : cases) {
    auto result = grants::validate_relative(c.path);
    if (c.expected) {
      // Only the first 40 bytes are printed, which keeps the 4 KB paths out of a failure message.
      ASSERT_FALSE(result) << c.path.substr(0, 40);
      EXPECT_EQ(result.error(), *c.expected) << c.path.substr(0, 40);
    } else {
      EXPECT_TRUE(result) << c.path.substr(0, 40) << ": " << result.error().diagnostic();
    }
  }
}

TEST(PathRule, CharacterChecksComeBeforeSegmentChecks) {
  // ".a%" breaks both rules; the character rule decides.
  EXPECT_EQ(grants::validate_relative(".a%").error(), kRelative);
  // The leading slash also belongs to the whole-string stage, so it decides before the hidden
  // segment is looked at.
  EXPECT_EQ(grants::validate_relative("/.hidden").error(), kRelative);
}

TEST(Extensions, MediaOutputAndPictureListsDiffer) {
  struct Case {
    const char* path;
    bool media, output, picture;
  };
  // The extension is what follows the last dot of the last segment, in any case: "clip.mp4.part"
  // counts as "part", and ".mp4" has none. The lists overlap without one containing another: mp4
  // is media and output, tif is output and picture, heic is media and picture.
  const Case cases[] = {
      {"Clip.MP4", true, true, false},
      {"A/B/c.WebM", true, true, false},
      {"x.tif", false, true, true},
      {"x.TIFF", false, true, true},
      {"x.gif", true, false, false},
      {"x.flac", true, false, false},
      {"x.mkv", true, false, false},
      {"photo.HEIC", true, false, true},
      {"raw.CR3", false, false, true},
      {"raw.x3f", false, false, true},
      {"raw.3fr", false, false, true},
      {"clip.mp4.part", false, false, false},
      {"archive.tar", false, false, false},
      {".mp4", false, false, false},
      {".jpg", false, false, false},
      {"clip.", false, false, false},
      {"README", false, false, false},
      {"folder.mp4/", false, false, false},
      {"x.\xC3\xA9mp4", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grants::media_extension(c.path), c.media) << c.path;
    EXPECT_EQ(grants::output_extension(c.path), c.output) << c.path;
    EXPECT_EQ(pictures::extension(c.path), c.picture) << c.path;
  }
}

TEST(Extensions, EveryPictureExtensionIsRecognisedInAnyCase) {
  const char* all[] = {"cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "srw", "dng", "raf",
                       "rw2", "orf", "pef", "kdc", "dcr", "x3f", "3fr", "fff", "iiq", "mrw", "erf",
                       "mef", "mos", "jpeg", "heic", "heif", "webp", "tiff", "avif", "jpg", "png", "tif"};
  // Guards the list above against an entry lost in an edit.
  EXPECT_EQ(std::size(all), 33u);
  for (const char* ext : all) {
    std::string upper(ext);
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The folder name has a dot too, which must not be taken for the start of the extension.
    EXPECT_TRUE(pictures::extension(std::string("dir.d/p.") + ext)) << ext;
    EXPECT_TRUE(pictures::extension("P." + upper)) << upper;
  }
  EXPECT_FALSE(pictures::extension("p.gif"));
  EXPECT_FALSE(pictures::extension("p.bmp"));
}

}  // namespace
}  // namespace quillmoor
