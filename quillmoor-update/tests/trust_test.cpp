/*
 * Checks which base addresses is_sound_base_url accepts, and how the manifest, signature and
 * release addresses are built from a base. Both tests compare plain strings and need no server.
 */
#include "quillmoor/update/trust.h"

#include <gtest/gtest.h>

namespace quillmoor::update {
namespace {

TEST(Trust, BaseUrlMustPinHostAndReleasePath) {
  struct Case {
    std::string_view base;
    bool sound;
  } cases[] = {
      {"https://releases.example.test/downloads/quillmoor/", true},
      {"https://releases.example.test:8443/site/downloads/quillmoor/", true},
      {"http://releases.example.test/downloads/quillmoor/", false},
      {"HTTPS://releases.example.test/downloads/quillmoor/", false},
      {"https://releases.example.test/downloads/quillmoor", false},
      {"https://releases.example.test", false},
      {"https:///downloads/quillmoor/", false},
      {"https://user@evil.test/downloads/quillmoor/", false},
      {"https://evil.test?x=/downloads/quillmoor/", false},
      {"https://evil.test#/downloads/quillmoor/", false},
      {"https://evil.test\\@good.test/downloads/quillmoor/", false},
      {"https://good.test /downloads/quillmoor/", false},
  };
  // Printing the base names the failing row, which the loop would otherwise hide.
  for (const auto& c : cases) EXPECT_EQ(is_sound_base_url(c.base), c.sound) << c.base;
}

TEST(Trust, DerivedUrls) {
  // The base ends in a slash, so names are appended directly.
  constexpr std::string_view base = "https://releases.example.test/downloads/quillmoor/";
  EXPECT_EQ(manifest_url(base), "https://releases.example.test/downloads/quillmoor/latest.json");
  EXPECT_EQ(manifest_signature_url(base), "https://releases.example.test/downloads/quillmoor/latest.json.sig");
  EXPECT_EQ(release_directory_url("1.4.0", base), "https://releases.example.test/downloads/quillmoor/releases/1.4.0/");
  EXPECT_EQ(release_manifest_url("1.4.0", base),
            "https://releases.example.test/downloads/quillmoor/releases/1.4.0/latest.json");
  // Without an argument, the base must come from release_base_url().
  EXPECT_EQ(manifest_url(), std::string(release_base_url()) + "latest.json");
}

}  // namespace
}  // namespace quillmoor::update
