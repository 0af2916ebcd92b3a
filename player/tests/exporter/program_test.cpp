/*
 * Each test starts its own player, waits for its hello, sends a project and then an export
 * request, and follows the messages that come back until one ends the export. The finished
 * output.mp4 in the player's folder is then probed for streams, sizes, rates and frame counts. One
 * test also decodes picture and sound, one cancels midway, and a table of cases varies the options
 * and the project around a shared base. Media has to be in the folder before the project naming it
 * is sent.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "exporter/file_probe.h"
#include "support/driver.h"
#include "support/ffmpeg_fixture.h"

// Exports through the real player program over its link, as the app asks
// for them, read back with ffprobe and ffmpeg.
namespace player::testing {
namespace {

// The options object as the app sends it after normalising the page's.
json normalised(const json& changes = json::object()) {
  // Values keep the types the link carries: crf is a number, while fps, resolution and the
  // bitrates are strings. The update replaces whole top-level keys, so a case names only what it
  // changes and {"muteAudio":true} leaves the other eight as they are.
  json o = {{"audioBitrate", "192k"}, {"codec", "h264"},    {"crf", 23},          {"fps", "original"},
            {"loopOnly", false},      {"mode", "crf"},      {"muteAudio", false}, {"resolution", "original"},
            {"videoBitrate", "8M"}};
  if (changes.is_object()) o.update(changes);
  return o;
}

json export_with(const json& options) { return {{"type", "export"}, {"options", options}}; }
json load(const json& project) { return {{"type", "project"}, {"project", project}}; }

Driver::Options headless() {
  Driver::Options o;
  o.env["STRANDEL_SOFTWARE"] = "1";
  return o;
}

std::string staged(int n, const std::string& extension) { return test::MediaRoot::name(n, extension); }

// ffprobe writes durations as JSON strings. A stream without one makes get throw, which fails the
// test rather than passing as zero.
double seconds(const json& value) { return std::stod(value.get<std::string>()); }

// Two seconds of test pattern, then a one-second still, with a tone under both.
TEST(ExportProgram, VideoStillAndToneIntoOneFile) {
  Driver player(headless());
  const auto& folder = player.folder();
  ASSERT_EQ(test::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=30 -t 2 -c:v libx264 -pix_fmt yuv420p",
                         folder / staged(1, "mp4")),
            "");
  ASSERT_EQ(test::ffmpeg("-f lavfi -i color=c=0x2050C0:s=320x240 -frames:v 1", folder / staged(2, "png")), "");
  ASSERT_EQ(test::ffmpeg("-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 3 -c:a pcm_s16le",
                         folder / staged(3, "wav")),
            "");
  // The two picture clips meet at second 2 and the tone spans both, so the export has to last 3 s:
  // 90 frames at 30 fps.
  const json project = {
      {"name", "proef"},
      {"settings", {{"width", 320}, {"height", 240}, {"fps", 30}}},
      {"timeline",
       {{"tracks",
         json::array({{{"id", "v1"},
                       {"type", "video"},
                       {"clips", json::array({{{"id", "c1"}, {"type", "video"}, {"file", staged(1, "mp4")},
                                               {"startTime", 0}, {"duration", 2}},
                                              {{"id", "c2"}, {"type", "image"}, {"file", staged(2, "png")},
                                               {"startTime", 2}, {"duration", 1}}})}},
                      {{"id", "a1"},
                       {"type", "audio"},
                       {"clips", json::array({{{"id", "s1"}, {"type", "audio"}, {"file", staged(3, "wav")},
                                               {"startTime", 0}, {"duration", 3}}})}}})}}}};
  ASSERT_TRUE(player.wait_for("hello"));
  ASSERT_TRUE(player.send(load(project)));
  ASSERT_TRUE(player.send(export_with(normalised())));
  std::vector<json> before;
  const auto done = player.wait_for("export-done", &before);
  ASSERT_TRUE(done) << player.stderr_text();
  EXPECT_EQ(*done, (json{{"type", "export-done"}, {"path", (folder / "output.mp4").string()}}));
  // Progress comes every ten frames, in order and without repeats, and the last message carries
  // the full total. Other kinds of message may arrive in between and are skipped.
  std::vector<int> counts;
  for (const auto& m : before) {
    if (m["type"] != "export-progress") continue;
    EXPECT_EQ(m["total"], 90);
    counts.push_back(m["done"]);
  }
  EXPECT_EQ(counts, (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90}));

  const auto file = folder / "output.mp4";
  const auto info = test::probe(file);
  ASSERT_TRUE(info.is_object());
  ASSERT_EQ(info["streams"].size(), 2u);
  const auto& video = info["streams"][0];
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["pix_fmt"], "yuv420p");
  EXPECT_EQ(video["width"], 320);
  EXPECT_EQ(video["height"], 240);
  EXPECT_EQ(video["color_space"], "bt709");
  EXPECT_EQ(video["color_primaries"], "bt709");
  EXPECT_EQ(video["color_transfer"], "bt709");
  EXPECT_EQ(video["color_range"], "tv");
  EXPECT_EQ(video["nb_read_frames"], "90");
  EXPECT_NEAR(seconds(video["duration"]), 3.0, 1e-6);
  const auto& audio = info["streams"][1];
  EXPECT_EQ(audio["codec_name"], "aac");
  EXPECT_EQ(audio["sample_rate"], "48000");
  EXPECT_EQ(audio["channels"], 2);
  // AAC is coded in blocks of 1024 samples, so the sound may miss 3 s by up to one block, about 21
  // ms at 48 kHz. The picture gets no such room.
  EXPECT_NEAR(seconds(audio["duration"]), 3.0, 1024.0 / 48000 + 1e-6);

  // The still shows in its second; the tone sounds without a gap to the end.
  const auto still = test::frame_rgb(file, 75);
  // The loop below reads three bytes per pixel up to this size, so a failed decode must stop here
  // instead of averaging over nothing. Frame 75 lies at 2.5 s, the middle of the still's second.
  ASSERT_EQ(still.size(), 320u * 240 * 3);
  double off = 0;
  for (std::size_t k = 0; k < still.size(); k += 3) {
    off += std::abs(still[k] - 0x20) + std::abs(still[k + 1] - 0x50) + std::abs(still[k + 2] - 0xC0);
  }
  // Lossy coding and the colour conversion shift values a little, so the mean error per channel is
  // bounded instead of asking for equality.
  EXPECT_LT(off / static_cast<double>(still.size()), 8);
  const auto pcm = test::audio_pcm(file);
  ASSERT_GE(pcm.size(), 2u * 3 * 48000);
  const double level = test::rms(pcm, 0, 3 * 48000);
  // A silent file would pass the loop below, since every window would equal a level of 0; this
  // floor rules that out.
  ASSERT_GT(level, 0.03);
  // Each window lasts about 21 ms, some 21 periods of the tone, so its level is steady and a short
  // dropout shows. The 140 whole windows leave the last 640 samples unchecked on their own.
  for (std::size_t f = 0; f + 1024 <= 3 * 48000; f += 1024) {
    ASSERT_NEAR(test::rms(pcm, f, 1024), level, 0.15 * level) << "frame " << f;
  }
}

TEST(ExportProgram, CancelEndsItWithoutAReadableFile) {
  Driver player(headless());
  ASSERT_TRUE(player.wait_for("hello"));
  ASSERT_TRUE(player.send(load(project(60, 30))));
  ASSERT_TRUE(player.send(export_with(normalised())));
  // Waiting for progress proves that frames are being written when the cancel is sent; the
  // 60-second project leaves plenty still to do.
  ASSERT_TRUE(player.wait_for("export-progress"));
  ASSERT_TRUE(player.send(json{{"type", "export-cancel"}}));
  for (;;) {
    auto frame = player.read();
    ASSERT_TRUE(frame);
    // Progress already under way may still arrive after the cancel. The first other export message
    // ends the loop, so an export-done here fails the comparison below.
    if (frame->body.find("export-") == std::string::npos || frame->body.find("export-progress") != std::string::npos)
      continue;
    EXPECT_EQ(frame->body, R"({"error":"afgebroken","type":"export-failed"})");
    break;
  }
  EXPECT_TRUE(test::probe(player.folder() / "output.mp4").is_null()) << "no trailer";
}

// The file shapes that the link and the event loop decide (sizes and rates
// in detail are the exporter's own tests).
struct OptionCase {
  // Also the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* what;
  const char* options;  // changes to the normalised options
  const char* project;  // on top of two seconds of placeholder at 320 × 240, 30 fps
  std::size_t streams;
  const char* codec;
  const char* tag;
  int width, height;
  const char* rate;
  // Text, as ffprobe reports it: two seconds at 30 fps give "60".
  const char* frames;
};

// Without this GoogleTest would print the raw bytes of the struct when a case fails.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.what; }

class ExportProgramOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ExportProgramOptions, ShapeTheFile) {
  const auto& c = GetParam();
  Driver player(headless());
  ASSERT_TRUE(player.wait_for("hello"));
  json extra = {{"settings", {{"width", 320}, {"height", 240}, {"fps", 30}}}};
  // A case that gives settings replaces the whole object, not single fields, which is why
  // odd_project spells out width, height and fps.
  extra.update(json::parse(c.project));
  ASSERT_TRUE(player.send(load(project(2, 30, extra))));
  ASSERT_TRUE(player.send(export_with(normalised(json::parse(c.options)))));
  ASSERT_TRUE(player.wait_for("export-done"));
  const auto info = test::probe(player.folder() / "output.mp4");
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["streams"].size(), c.streams);
  const auto& video = info["streams"][0];
  EXPECT_EQ(video["codec_name"], c.codec);
  EXPECT_EQ(video["codec_tag_string"], c.tag);
  EXPECT_EQ(video["width"], c.width);
  EXPECT_EQ(video["height"], c.height);
  EXPECT_EQ(video["r_frame_rate"], c.rate);
  EXPECT_EQ(video["nb_read_frames"], c.frames);
  // All it logged: the player has ended and its standard error closed.
  player.close_input();
  EXPECT_EQ(player.wait_exit(), 0);
  // The awaited text is not one the player logs, so the wait returns false only once the stream
  // has ended, and the search below sees the complete log.
  EXPECT_FALSE(player.wait_stderr("the end of standard error"));
  const bool audio_line = player.stderr_text().find("export-audio") != std::string::npos;
  EXPECT_EQ(audio_line, c.streams == 2) << "the audio encoder's line";
}

// The expected values show the rules: 1081 is rounded down to the even 1080, a rate of "0.5" falls
// back to the project's 30, and loopOnly cuts to seconds 1 to 2, 30 frames, only while the loop is
// enabled.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportProgramOptions,
    ::testing::Values(
        OptionCase{"mute", R"({"muteAudio":true})", "{}", 1, "h264", "avc1", 320, 240, "30/1", "60"},
        OptionCase{"h265", R"({"codec":"h265"})", "{}", 2, "hevc", "hvc1", 320, 240, "30/1", "60"},
        OptionCase{"odd_project", "{}", R"({"settings":{"width":1081,"height":1081,"fps":10}})", 2, "h264", "avc1",
                   1080, 1080, "10/1", "20"},
        OptionCase{"half_a_frame_a_second", R"({"fps":"0.5"})", "{}", 2, "h264", "avc1", 320, 240, "30/1", "60"},
        OptionCase{"loop", R"({"loopOnly":true})", R"({"loop":{"in":1,"out":2,"enabled":true}})", 2, "h264", "avc1",
                   320, 240, "30/1", "30"},
        OptionCase{"loop_disabled", R"({"loopOnly":true})", R"({"loop":{"in":1,"out":2,"enabled":false}})", 2, "h264",
                   "avc1", 320, 240, "30/1", "60"}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace player::testing
