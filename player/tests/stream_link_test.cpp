// The live preview over the link: "frame" packets of the real player, read
// back by ffprobe, their pacing, size changes and key requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <thread>

#include "quillmoor/link/message.h"
#include "support/driver.h"
#include "support/ffmpeg_fixture.h"
#include "support/run_command.h"

namespace player::testing {
namespace {

namespace qlink = quillmoor::link;
using test::MediaRoot;

struct FramePacket {
  json header;
  std::string payload;
};

// The next "frame" packet; text messages are skipped.
std::optional<FramePacket> next_packet(Driver& player) {
  for (;;) {
    auto frame = player.read();
    if (!frame) return std::nullopt;
    if (frame->kind != static_cast<std::uint8_t>(qlink::Kind::packet)) continue;
    auto packet = qlink::read_packet(frame->body);
    if (!packet) return std::nullopt;
    return FramePacket{packet->header, std::string(packet->payload)};
  }
}

json load(const json& project) { return json{{"type", "project"}, {"project", project}}; }
json stream(bool on, int w, int h) { return json{{"type", "stream"}, {"on", on}, {"width", w}, {"height", h}}; }

json project_with(const std::string& file, int width, int height, double fps) {
  return {{"name", "proef"},
          {"settings", {{"width", width}, {"height", height}, {"fps", fps}}},
          {"timeline",
           {{"tracks", json::array({{{"id", "v1"},
                                     {"type", "video"},
                                     {"clips", json::array({{{"id", "c"},
                                                             {"type", "video"},
                                                             {"file", file},
                                                             {"startTime", 0},
                                                             {"duration", 10}}})}}})}}}};
}

class StreamLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::ffmpeg("-f lavfi -i testsrc2=s=320x180:r=30:d=10 -c:v libx264 -pix_fmt yuv420p -g 30",
                           player_.folder() / video_),
              "");
    ASSERT_TRUE(player_.wait_for("hello"));
  }
  Driver player_;
  std::string video_ = MediaRoot::name(1, "mp4");
};

TEST_F(StreamLink, PlayingSendsH264FramesOneAPacket) {
  ASSERT_TRUE(player_.send(load(project_with(video_, 1920, 1080, 30))));
  ASSERT_TRUE(player_.send(stream(true, 1280, 720)));
  ASSERT_TRUE(player_.send(json{{"type", "play"}, {"t", 0}}));

  const std::regex codec("^avc1\\.[0-9A-F]{6}$");
  std::vector<FramePacket> packets;
  while (packets.size() < 30) {
    auto p = next_packet(player_);
    ASSERT_TRUE(p);
    packets.push_back(std::move(*p));
  }
  std::string all;
  std::vector<double> times;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& h = packets[i].header;
    std::vector<std::string> keys;
    for (const auto& [k, v] : h.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"codec", "encodeMs", "height", "key", "t", "type", "width"})) << h.dump();
    EXPECT_EQ(h["type"], "frame");
    EXPECT_TRUE(std::regex_match(h["codec"].get<std::string>(), codec)) << h.dump();
    EXPECT_EQ(h["width"], 1280);
    EXPECT_EQ(h["height"], 720);
    if (i == 0) {
      EXPECT_EQ(h["key"], true);
    }
    times.push_back(h["t"]);
    all += packets[i].payload;
  }
  // The first packet may show the paused frame before playback began; from then on, 30 fps pacing.
  for (std::size_t i = 2; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 0.03 - 1e-9) << i;

  quillmoor::test::TempDir dir;
  {
    std::ofstream out(dir.path() / "s.h264", std::ios::binary);
    out << all;
  }
  const auto r = quillmoor::testing::run_command(
      "ffprobe -v error -f h264 -count_frames -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
      (dir.path() / "s.h264").string() + "'");
  EXPECT_EQ(r.out, "h264,1280,720,30\n");
}

// Frames of 4:2:0 pictures in one raw file.
std::vector<std::string> raw_frames(const std::string& input, int w, int h) {
  const auto r = quillmoor::testing::run_command("ffmpeg -nostdin -v error " + input + " -vf scale=" +
                                                 std::to_string(w) + ":" + std::to_string(h) +
                                                 ",format=yuv420p -fps_mode passthrough -f rawvideo pipe:1 2>/dev/null");
  EXPECT_EQ(r.exit_code, 0) << input;
  const std::size_t size = static_cast<std::size_t>(w) * h * 3 / 2;
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + size <= r.out.size(); at += size) frames.push_back(r.out.substr(at, size));
  return frames;
}

// Mean absolute difference of the luma of two pictures.
double luma_difference(const std::string& a, const std::string& b, std::size_t luma) {
  double sum = 0;
  for (std::size_t i = 0; i < luma; ++i) sum += std::abs(int(std::uint8_t(a[i])) - int(std::uint8_t(b[i])));
  return sum / static_cast<double>(luma);
}

// A clip shown as it is over a canvas of its size (the preview hands such
// pictures to its encoder undrawn): each packet shows one of the clip's own
// pictures, scaled, and they move on with playback.
TEST_F(StreamLink, AClipShownAsItIsStreamsItsOwnPictures) {
  const std::string clip = MediaRoot::name(2, "mp4");
  ASSERT_EQ(test::ffmpeg("-f lavfi -i testsrc2=s=640x360:r=30:d=8 -vf scale=out_color_matrix=bt709 -c:v libx264 "
                         "-pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709 -g 30",
                         player_.folder() / clip),
            "");
  ASSERT_TRUE(player_.send(load(project_with(clip, 640, 360, 30))));
  ASSERT_TRUE(player_.send(stream(true, 320, 180)));
  const auto source = raw_frames("-i '" + (player_.folder() / clip).string() + "'", 320, 180);
  ASSERT_EQ(source.size(), 240u);
  constexpr std::size_t kLuma = 320 * 180;
  // Packets of 4 s of playback. A busy machine may keep the clip's first
  // picture from them all: then the clip plays again from its start, its
  // decoder opened by now, and the stream goes on (one stream, so it still
  // decodes from its first key frame).
  std::string all;
  std::vector<double> times;
  std::vector<std::string> streamed;
  std::size_t first = 0;  // the first packet of the last playback that shows the clip
  quillmoor::test::TempDir dir;
  for (int plays = 0;; ++plays) {
    ASSERT_LT(plays, 5) << "the clip's pictures never came";
    ASSERT_TRUE(player_.send(json{{"type", "play"}, {"t", 0}}));
    std::size_t from = times.size();
    while (times.size() == from || times.back() < 4.0) {
      auto p = next_packet(player_);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->header["width"], 320);
      // Packets still on their way from the playback before.
      if (plays > 0 && times.size() == from && p->header["t"].get<double>() >= 4.0) from = times.size() + 1;
      times.push_back(p->header["t"]);
      all += p->payload;
    }
    {
      std::ofstream out(dir.path() / "s.h264", std::ios::binary | std::ios::trunc);
      out << all;
    }
    streamed = raw_frames("-f h264 -i '" + (dir.path() / "s.h264").string() + "'", 320, 180);
    ASSERT_EQ(streamed.size(), times.size());
    // Past the packets before the clip's first picture came (black).
    first = from;
    while (first < streamed.size() && luma_difference(streamed[first], std::string(kLuma, char(16)), kLuma) < 1)
      ++first;
    if (first + 10 < streamed.size()) break;
  }
  std::vector<std::size_t> shown;
  for (std::size_t k = first; k < streamed.size(); ++k) {
    std::size_t best = 0;
    double least = 1e9;
    // Any picture up to a second past the packet's time: on a busy machine
    // the decoder's latest picture may lag the clock by far more.
    const auto due = static_cast<std::size_t>(std::max(0.0, times[k] * 30));
    for (std::size_t i = 0; i < std::min(source.size(), due + 30); ++i) {
      const double d = luma_difference(streamed[k], source[i], kLuma);
      if (d < least) least = d, best = i;
    }
    EXPECT_LT(least, 3.0) << "packet " << k << " against picture " << best;
    shown.push_back(best);
  }
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  EXPECT_GE(shown.back(), shown.front() + 10);
}

// A placeholder card: its picture is made in the frame that shows it, so
// nothing changes after the first streamed frame.
json card_project(int width, int height) {
  return project(10, 30, {{"settings", {{"width", width}, {"height", height}, {"fps", 30}}}});
}

TEST(StreamLinkPaused, FramesComeOnceAndOnRequest) {
  Driver player;
  ASSERT_TRUE(player.wait_for("hello"));
  ASSERT_TRUE(player.send(load(card_project(640, 360))));
  ASSERT_TRUE(player.send(json{{"type", "seek"}, {"t", 1}}));
  ASSERT_TRUE(player.send(stream(true, 1280, 720)));
  auto first = next_packet(player);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header["key"], true);
  EXPECT_EQ(first->header["width"], 640);
  // Nothing changes for a second; then every further packet answers what is sent next.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(player.send(json{{"type", "stream-key"}}));
  auto keyed = next_packet(player);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->header["key"], true) << keyed->header.dump();
  EXPECT_EQ(keyed->header["t"], 1.0);

  // A new project size: a new encoder at the new size, starting with a key frame.
  ASSERT_TRUE(player.send(load(card_project(320, 180))));
  auto resized = next_packet(player);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->header["key"], true);
  EXPECT_EQ(resized->header["width"], 320);
  EXPECT_EQ(resized->header["height"], 180);
  EXPECT_TRUE(player.wait_stderr("stream: libx264 320×180"));

  // The same project again: a new generation, exactly one more frame, then
  // the key frame asked for after it.
  ASSERT_TRUE(player.send(load(card_project(320, 180))));
  auto reloaded = next_packet(player);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->header["key"], false);
  EXPECT_EQ(reloaded->header["t"], 1.0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(player.send(json{{"type", "stream-key"}}));
  auto last = next_packet(player);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header["key"], true);
}

}  // namespace
}  // namespace player::testing
