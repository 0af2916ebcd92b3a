/*
 * Pins down which texts version() accepts and how the parsed versions compare. A table pairs each
 * text with its expected error, and a second test checks the ordering.
 */
#include "quillmoor/update/release_version.h"

#include <gtest/gtest.h>

namespace quillmoor::update {
namespace {

TEST(ReleaseVersion, OnlyCanonicalMajorMinorPatch) {
  // Two kinds of refusal: text that is not a semantic version at all, and a valid one that carries
  // a pre-release or build part.
  constexpr std::string_view kNotSemantic = "Invalid release version";
  constexpr std::string_view kNotPlain = "Release version must be major.minor.patch";
  // The largest accepted number is 2^64 - 1, and one more is refused rather than wrapped.
  // "1.4.0-01" is malformed because a numeric pre-release part may not start with zero, while
  // build parts may, so "1.4.0+007" only fails for not being plain.
  struct Case {
    std::string_view text;
    std::string_view message;  // empty: accepted
  } cases[] = {
      {"1.4.0", ""},
      {"0.0.0", ""},
      {"18446744073709551615.0.0", ""},
      {"1.04.0", kNotSemantic},
      {"01.4.0", kNotSemantic},
      {"1.4", kNotSemantic},
      {"1.4.0.0", kNotSemantic},
      {"v1.4.0", kNotSemantic},
      {" 1.4.0", kNotSemantic},
      {"1.4.0 ", kNotSemantic},
      {"", kNotSemantic},
      {"18446744073709551616.0.0", kNotSemantic},
      {"1.4.0-", kNotSemantic},
      {"1.4.0-01", kNotSemantic},
      {"1.4.0-beta..1", kNotSemantic},
      {"1.4.0+", kNotSemantic},
      {"1.4.0+7+8", kNotSemantic},
      {"1.4.0-beta.1", kNotPlain},
      {"1.4.0+7", kNotPlain},
      {"1.4.0+007", kNotPlain},
      {"1.4.0-rc.1+build.5", kNotPlain},
  };
  for (const auto& c : cases) {
    const auto r = version(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.message) << c.text;
    }
  }
}

TEST(ReleaseVersion, ComparesNumerically) {
  // Compared as text, all three of these pairs would come out the other way round, except 2.0.0
  // against 1.99.99, which checks that the major number outweighs the rest.
  EXPECT_GT(*version("0.10.0"), *version("0.9.9"));
  EXPECT_GT(*version("2.0.0"), *version("1.99.99"));
  EXPECT_GT(*version("1.4.10"), *version("1.4.9"));
  EXPECT_EQ(*version("1.4.0"), (Version{1, 4, 0}));
}

}  // namespace
}  // namespace quillmoor::update
