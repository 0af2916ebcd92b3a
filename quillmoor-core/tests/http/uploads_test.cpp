#include "quillmoor/http/uploads.h"

#include <gtest/gtest.h>

namespace quillmoor::uploads {
namespace {

// Standard alphabet, "=" completing the last group, nothing else accepted.
TEST(UploadsBase64, AcceptsOnlyCanonicalPaddedStandardText) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> bytes;
  } cases[] = {
      {"", ""},
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"+/8=", "\xFB\xFF"},
      {"QUI", std::nullopt},        // padding left out
      {"QQ=", std::nullopt},        // padding cut short
      {"QQ===", std::nullopt},      // padding past the group
      {"QUJD=", std::nullopt},
      {"QQ==QUJD", std::nullopt},   // data after the padding
      {"Q===", std::nullopt},
      {"QR==", std::nullopt},       // unused bits set
      {"QUJ=", std::nullopt},
      {"-_8=", std::nullopt},       // the URL-safe alphabet
      {"QUJD\nQUJD", std::nullopt}, // a line break
      {"QUJD QUJD", std::nullopt},
      {" QUJD", std::nullopt},
      {"QUJD\r\n", std::nullopt},
      {std::string_view("QU\0D", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = decode_base64(c.text);
    EXPECT_EQ(got.has_value(), c.bytes.has_value()) << testing::PrintToString(c.text);
    if (got && c.bytes) {
      EXPECT_EQ(*got, *c.bytes) << testing::PrintToString(c.text);
    }
  }
}

}  // namespace
}  // namespace quillmoor::uploads
