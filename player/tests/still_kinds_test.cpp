// Phone photos on clips of every "type" a page sends, through the real
// player over its link: the window, the preview and the export all show
// them upright, the 48-megapixel one included, and again after each seek.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "exporter/file_probe.h"
#include "quillmoor/link/message.h"
#include "support/driver.h"
#include "support/ffmpeg_fixture.h"
#include "support/window_control.h"

namespace player::testing {
namespace {

using Clock = std::chrono::steady_clock;
using test::MediaRoot;

struct Rgb {
  int r, g, b;
};

// A photo as it is to be seen (portrait, 3:4): one colour a quadrant, top
// left, top right, bottom left, bottom right. Stored turned a quarter the
// other way, with the EXIF orientation that turns it back.
struct Photo {
  const char* what;
  int orientation;
  int width, height;  // upright
  Rgb quadrants[4];
};

const Photo kPhotos[] = {
    {"EXIF 6", 6, 480, 640, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}}},
    {"EXIF 8", 8, 480, 640, {{0, 255, 255}, {255, 0, 255}, {255, 255, 255}, {255, 128, 0}}},
    {"48 MP", 6, 6000, 8000, {{128, 0, 255}, {0, 128, 0}, {255, 128, 128}, {128, 128, 128}}},
};

std::string hex(const Rgb& c) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X%02X%02X", c.r, c.g, c.b);
  return text;
}

// The photo as a camera writes it: the sensor's landscape picture and the
// orientation tag.
std::string make_photo(const Photo& p, const std::filesystem::path& out) {
  const int w = p.width / 2, h = p.height / 2;
  const auto box = [&](int x, int y, const Rgb& c) {
    return "drawbox=x=" + std::to_string(x) + ":y=" + std::to_string(y) + ":w=" + std::to_string(w) +
           ":h=" + std::to_string(h) + ":c=0x" + hex(c) + ":t=fill";
  };
  // Orientation 6 shows the stored picture turned a quarter clockwise, so it
  // is stored a quarter anticlockwise (transpose 2); 8 the other way round.
  const std::string turn = p.orientation == 6 ? "transpose=2" : "transpose=1";
  const std::string made = test::ffmpeg(
      "-f lavfi -i color=c=0x" + hex(p.quadrants[0]) + ":s=" + std::to_string(p.width) + "x" +
          std::to_string(p.height) + " -vf \"" + box(w, 0, p.quadrants[1]) + "," + box(0, h, p.quadrants[2]) + "," +
          box(w, h, p.quadrants[3]) + "," + turn + "\" -frames:v 1 -q:v 2",
      out);
  if (!made.empty()) return made;
  const auto tagged = quillmoor::testing::run_command("exiftool -q -n -overwrite_original -Orientation=" +
                                                      std::to_string(p.orientation) + " '" + out.string() + "' 2>&1");
  return tagged.exit_code == 0 ? std::string() : "exiftool: " + tagged.out;
}

bool near(const std::uint8_t* px, const Rgb& c, int tolerance = 28) {
  return std::abs(px[0] - c.r) <= tolerance && std::abs(px[1] - c.g) <= tolerance && std::abs(px[2] - c.b) <= tolerance;
}
std::string describe(const std::uint8_t* px) {
  return "(" + std::to_string(px[0]) + "," + std::to_string(px[1]) + "," + std::to_string(px[2]) + ")";
}

// A 3:4 picture fitted into a 16:9 area of `w` × `h` at (x0, y0): the
// centres of its quadrants.
struct Spots {
  std::uint32_t x[2], y[2];
};
Spots spots(double x0, double y0, double w, double h) {
  const double pw = h * 3 / 4, left = x0 + (w - pw) / 2;
  return {{std::uint32_t(left + pw / 4), std::uint32_t(left + pw * 3 / 4)},
          {std::uint32_t(y0 + h / 4), std::uint32_t(y0 + h * 3 / 4)}};
}

// Whether the first quadrant's spot shows one of the photo's colours: the
// photo is up, whichever way it is turned.
bool shows(const Photo& p, const std::uint8_t* first) {
  for (const auto& c : p.quadrants)
    if (near(first, c)) return true;
  return false;
}

// Each quadrant's spot in its own colour; `at` gives a spot's pixel.
template <typename At>
void expect_upright(const Photo& p, const Spots& s, At at, const std::string& where) {
  for (int q = 0; q < 4; ++q) {
    const auto* px = at(s.x[q % 2], s.y[q / 2]);
    EXPECT_TRUE(near(px, p.quadrants[q])) << where << ", " << p.what << ", quadrant " << q << ": " << describe(px)
                                          << " for " << hex(p.quadrants[q]);
  }
}

json load(const json& project) { return json{{"type", "project"}, {"project", project}}; }
json seek(double t) { return json{{"type", "seek"}, {"t", t}}; }

// The photos made once for every case: the large one takes a while.
class StillKinds : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    made_ = new quillmoor::test::TempDir;
    for (int i = 0; i < 3; ++i) {
      error_ = make_photo(kPhotos[i], made_->path() / ("photo" + std::to_string(i) + ".jpg"));
      if (!error_.empty()) return;
    }
  }
  static void TearDownTestSuite() {
    delete made_;
    made_ = nullptr;
  }
  static inline quillmoor::test::TempDir* made_ = nullptr;
  static inline std::string error_;
};

// One clip a photo, a second each, on a 640×360 canvas at 10 fps.
json photo_project(const std::string& type) {
  json clips = json::array();
  for (int i = 0; i < 3; ++i) {
    json c = {{"id", "p" + std::to_string(i)}, {"file", MediaRoot::name(i + 1, "jpg")}, {"startTime", i},
              {"duration", 1}};
    if (!type.empty()) c["type"] = type;
    clips.push_back(std::move(c));
  }
  return {{"name", "fotos"},
          {"settings", {{"width", 640}, {"height", 360}, {"fps", 10}}},
          {"timeline", {{"tracks", json::array({{{"id", "v1"}, {"type", "video"}, {"clips", clips}}})}}}};
}

// The photos' seconds, visited out of order so that each comes after a seek
// away from another picture.
constexpr int kOrder[] = {2, 0, 1};

TEST_P(StillKinds, UprightAndShownAfterEverySeekInWindowPreviewAndExport) {
  ASSERT_EQ(error_, "");
  const std::string type = GetParam();
  WindowControl control;
  auto options = control.options();
  options.env["QUILLMOOR_TEST_RUNNER"] = std::nullopt;  // the real export
  options.env["STRANDEL_SOFTWARE"] = "1";
  Driver player(options);
  for (int i = 0; i < 3; ++i) {
    std::filesystem::create_hard_link(made_->path() / ("photo" + std::to_string(i) + ".jpg"),
                                      player.folder() / MediaRoot::name(i + 1, "jpg"));
  }
  ASSERT_TRUE(player.wait_for("hello"));
  control.open();
  ASSERT_TRUE(player.send(load(photo_project(type))));

  // The window: the 640×360 canvas fills (16, 12) to (1424, 804).
  const Spots window = spots(16, 12, 1408, 792);
  for (int i : kOrder) {
    const Photo& p = kPhotos[i];
    const double t = i + 0.5;
    ASSERT_TRUE(player.send(seek(t)));
    // A 48 MP photo decoded beside two other runs on a machine loaded to many
    // times its cores can take minutes; this only turns a photo that never
    // comes into a message before ctest's hang guard.
    const auto deadline = Clock::now() + std::chrono::seconds(600);
    Shot shot;
    for (;;) {
      shot = control.shot(player);
      ASSERT_GT(shot.width, 0u);
      if (shot.t == t && shows(p, shot.at(window.x[0], window.y[0]))) break;
      ASSERT_TRUE(Clock::now() < deadline) << p.what << " never shown at " << t << ": "
                                        << shot.describe(window.x[0], window.y[0]);
    }
    expect_upright(p, window, [&](std::uint32_t x, std::uint32_t y) { return shot.at(x, y); }, "window");
  }

  // The preview: every still is loaded now, so the first picture after each
  // seek is the photo.
  ASSERT_TRUE(player.send(json{{"type", "stream"}, {"on", true}, {"width", 640}, {"height", 360}}));
  std::string stream;
  std::size_t packets = 0;
  std::vector<std::size_t> first_at;
  for (int i : kOrder) {
    const double t = i + 0.5;
    ASSERT_TRUE(player.send(seek(t)));
    for (;;) {
      auto frame = player.read();
      ASSERT_TRUE(frame);
      if (frame->kind != static_cast<std::uint8_t>(quillmoor::link::Kind::packet)) continue;
      auto packet = quillmoor::link::read_packet(frame->body);
      ASSERT_TRUE(packet);
      ASSERT_EQ(packet->header["width"], 640);
      stream += packet->payload;
      ++packets;
      if (packet->header["t"] == t) break;
    }
    first_at.push_back(packets - 1);
  }
  ASSERT_TRUE(player.send(json{{"type", "stream"}, {"on", false}, {"width", 640}, {"height", 360}}));
  const auto h264 = player.folder() / "preview.h264";
  std::ofstream(h264, std::ios::binary) << stream;
  const auto decoded = quillmoor::testing::run_command("ffmpeg -nostdin -v error -f h264 -i '" + h264.string() +
                                                       "' -fps_mode passthrough -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  constexpr std::size_t kPicture = 640 * 360 * 3;
  ASSERT_EQ(decoded.out.size(), packets * kPicture);
  const Spots small = spots(0, 0, 640, 360);
  for (std::size_t k = 0; k < first_at.size(); ++k) {
    const auto* picture = reinterpret_cast<const std::uint8_t*>(decoded.out.data()) + first_at[k] * kPicture;
    expect_upright(kPhotos[kOrder[k]], small,
                   [&](std::uint32_t x, std::uint32_t y) { return picture + (std::size_t(y) * 640 + x) * 3; },
                   "preview");
  }

  // The export.
  const json normalised = {{"audioBitrate", "192k"}, {"codec", "h264"},     {"crf", 18},
                           {"fps", "original"},      {"loopOnly", false},   {"mode", "crf"},
                           {"muteAudio", true},      {"resolution", "original"}, {"videoBitrate", "8M"}};
  ASSERT_TRUE(player.send(json{{"type", "export"}, {"options", normalised}}));
  const auto done = player.wait_for("export-done");
  ASSERT_TRUE(done) << player.stderr_text();
  for (int i = 0; i < 3; ++i) {
    const auto picture = test::frame_rgb(player.folder() / "output.mp4", i * 10 + 5);
    ASSERT_EQ(picture.size(), kPicture);
    expect_upright(kPhotos[i], small,
                   [&](std::uint32_t x, std::uint32_t y) { return picture.data() + (std::size_t(y) * 640 + x) * 3; },
                   "export");
  }
}

INSTANTIATE_TEST_SUITE_P(ClipTypes, StillKinds, ::testing::Values("image", "video", ""),
                         [](const auto& info) { return std::string(*info.param ? info.param : "none"); });

}  // namespace
}  // namespace player::testing
