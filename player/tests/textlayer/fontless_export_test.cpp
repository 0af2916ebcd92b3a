#include <gtest/gtest.h>

#include <algorithm>

#include "exporter/file_probe.h"
#include "support/driver.h"

// Exported through the real player program: with its fonts and without.
namespace player::testing {
namespace {

// One second of a labelled placeholder card under a caption, at 320 × 180.
json carded() {
  const json captions = {{"id", "t1"},
                         {"type", "text"},
                         {"clips", json::array({{{"id", "k1"},
                                                 {"type", "text"},
                                                 {"text", "Hallo"},
                                                 {"style", json::object()},
                                                 {"startTime", 0},
                                                 {"duration", 1}}})}};
  auto p = project(1, 30, {{"settings", {{"width", 320}, {"height", 180}, {"fps", 30}}}});
  p["timeline"]["tracks"].push_back(captions);
  return p;
}

// The first exported frame as packed RGB.
std::vector<std::uint8_t> first_frame(const std::string& program) {
  Driver::Options options;
  options.program = program;
  options.env["STRANDEL_SOFTWARE"] = "1";
  Driver player(options);
  EXPECT_TRUE(player.wait_for("hello"));
  EXPECT_TRUE(player.send({{"type", "project"}, {"project", carded()}}));
  EXPECT_TRUE(player.send({{"type", "export"}, {"options", {{"mode", "crf"}}}}));
  EXPECT_TRUE(player.wait_for("export-done")) << player.stderr_text();
  return test::frame_rgb(player.folder() / "output.mp4", 0);
}

// Without fonts the card keeps its "#161616" ground and its border but no
// label, and the caption draws nothing: no pixel reaches the label's "#888".
TEST(EmbeddedFonts, WithoutFontsTheCardIsBareAndCaptionsEmpty) {
  for (const bool fonts : {true, false}) {
    SCOPED_TRACE(fonts);
    const auto rgb = first_frame(fonts ? PLAYER_PROGRAM : PLAYER_FONTLESS);
    ASSERT_EQ(rgb.size(), 320u * 180 * 3);
    for (const std::size_t at : {0ul, 319ul, 179ul * 320, 179ul * 320 + 319}) {
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb[at * 3 + c], 0x16, 6) << at;
    }
    std::size_t bright = 0;
    for (std::size_t k = 0; k < rgb.size(); k += 3) bright += std::min({rgb[k], rgb[k + 1], rgb[k + 2]}) > 0x70;
    std::size_t border = 0;
    for (std::size_t k = 0; k < rgb.size(); k += 3) border += rgb[k] >= 0x38 && rgb[k] <= 0x50;
    EXPECT_GT(border, 200u);  // the dashed "#444" border
    if (fonts) {
      EXPECT_GT(bright, 50u);
    } else {
      EXPECT_EQ(bright, 0u);
    }
  }
}

}  // namespace
}  // namespace player::testing
