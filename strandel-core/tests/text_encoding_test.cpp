#include "strandel/text/encoding.h"

#include <gtest/gtest.h>

namespace strandel::text {
namespace {

TEST(TextEncoding, WellFormedUtf8AtEachBoundary) {
  struct Case {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC2\x80", true},                  // U+0080, the first two-byte form
      {"\xEF\xBF\xBF", true},              // U+FFFF
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF, the last code point
      {"\xC0\xAF", false},                 // overlong "/"
      {"\xC1\xBF", false},                 // overlong
      {"\xE0\x9F\xBF", false},             // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},         // overlong four-byte form
      {"\xED\xA0\x80", false},             // a surrogate
      {"\xF4\x90\x80\x80", false},         // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},                     // a continuation byte first
      {"a\xE2\x82", false},                // cut inside a sequence
      {"\xE2\x82\xAC", true},              // the euro sign
      {std::string_view("a\0b", 3), true}, // NUL is a character
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(TextEncoding, LossyTextReplacesEachBadByte) {
  EXPECT_EQ(utf8_lossy("a\xC0\xAF" "b\xE2\x82\xAC"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xE2\x82\xAC");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextEncoding, AsciiLowerLeavesEveryOtherByte) {
  EXPECT_EQ(ascii_lower("MP4.Wav-[AZ]@`{"), "mp4.wav-[az]@`{");
  // Upper-case letters outside ASCII and the bytes of their UTF-8 forms stay.
  EXPECT_EQ(ascii_lower("\xC3\x84I\xC4\xB0"), "\xC3\x84i\xC4\xB0");
}

}  // namespace
}  // namespace strandel::text
