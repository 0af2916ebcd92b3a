// Figures in the player's log lines keep their decimals: "30.000 fps", not "30 fps".
#include <gtest/gtest.h>

#include "support/driver.h"
#include "support/ffmpeg_fixture.h"

namespace player::testing {
namespace {

using test::MediaRoot;

// The text of the log line holding `part`, from `from` on; empty when none does.
std::string line_with(const std::string& text, const std::string& part, const std::string& from) {
  const auto at = text.find(part);
  if (at == std::string::npos) return {};
  // Without an earlier newline the match is on the first line, which starts at 0; otherwise the
  // line starts one past that newline.
  const auto begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  // The last line may lack its newline, in which case it runs to the end of the text.
  const auto end = text.find('\n', at);
  const auto line = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  // Cuts off whatever the logger puts before `from`, so callers can compare exact text.
  const auto start = line.find(from);
  return start == std::string::npos ? std::string() : line.substr(start);
}

TEST(LogLines, DecoderAndExportFiguresHaveFixedDecimals) {
  Driver player;
  const auto video = MediaRoot::name(1, "mp4");
  // The source really is 320×180 at 25 fps, so the decoder line must show those figures and not
  // the project's 1280×720 at 30.
  ASSERT_EQ(test::ffmpeg("-f lavfi -i testsrc2=s=320x180:r=25:d=1 -c:v libx264 -pix_fmt yuv420p",
                         player.folder() / video),
            "");
  ASSERT_TRUE(player.wait_for("hello"));
  const json clips = json::array({{{"id", "v"}, {"type", "video"}, {"startTime", 0}, {"duration", 0.2}, {"file", video}}});
  ASSERT_TRUE(player.send({{"type", "project"},
                           {"project",
                            {{"name", "proef"},
                             {"settings", {{"width", 1280}, {"height", 720}, {"fps", 30}}},
                             {"timeline", {{"tracks", json::array({{{"id", "v1"}, {"type", "video"}, {"clips", clips}}})}}}}}}));
  ASSERT_TRUE(player.send({{"type", "export"}, {"options", {{"mode", "crf"}}}}));
  const auto done = player.wait_for("export-done");
  ASSERT_TRUE(done) << player.stderr_text();
  // The message and the log travel over different streams, so `export-done` doesn't prove that the
  // decoder line has arrived yet.
  ASSERT_TRUE(player.wait_stderr(video + ": h264"));

  const auto text = player.stderr_text();
  EXPECT_EQ(line_with(text, video + ": h264", video), video + ": h264 320×180 25.000 fps, software") << text;
  // 1280×720 at 30 fps and crf 23: 30/30 × 921,600/2,073,600 × 8,000,000 bit/s.
  const auto exported = line_with(text, " Mbps", "export: ");
  ASSERT_FALSE(exported.empty()) << text;
  // The formula gives 0.4444 × 8,000,000 = 3,555,556 bit/s, which is shown as 3.6. Only the end is
  // compared, leaving the start of the line free.
  EXPECT_TRUE(exported.ends_with(" 1280×720 @ 30.000 fps, 3.6 Mbps")) << exported;
}

}  // namespace
}  // namespace player::testing
