#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "exporter/run.h"
#include "exporter/runner.h"
#include "exporter/project_parts.h"
#include "support/ffmpeg_fixture.h"

// The exported picture is pinned: a graded project (curve, LUT, a still over
// it, a caption) is exported losslessly and frames of the file are compared
// with frames kept in tests/exporter/pinned/. Any change
// to the compositor, the shader, the read-back or the colour conversion that
// moves the picture shows here. QUILLMOOR_WRITE_PINNED=1 rewrites the kept
// frames from the code as it is.
namespace player::exporter {
namespace {

namespace model = strandel::model;
using test::track_of;

// A clip of a second on `file` (none when empty).
model::Clip clip_of(const std::string& id, const std::string& type, const std::string& file) {
  return test::clip_of(id, type, file, 1);
}
using quillmoor::testing::run_command;

constexpr int kW = 160;
constexpr int kH = 90;
constexpr std::size_t kFrameBytes = kW * kH + 2 * (kW / 2) * (kH / 2);
constexpr int kFrames[] = {0, 17};

std::filesystem::path pinned(const std::string& name) {
  return std::filesystem::path(QUILLMOOR_SOURCE_DIR) / "player/tests/exporter/pinned" / (name + ".yuv");
}

// The chosen frames of a file as yuv420p, one after the other.
std::string frames_of(const std::filesystem::path& file) {
  const auto r = run_command("ffmpeg -nostdin -v error -i '" + file.string() + "' -f rawvideo -pix_fmt yuv420p - 2>/dev/null");
  if (r.exit_code != 0) return {};
  std::string out;
  for (const int n : kFrames) {
    if ((n + 1) * kFrameBytes > r.out.size()) return {};
    out += r.out.substr(n * kFrameBytes, kFrameBytes);
  }
  return out;
}

struct Difference {
  int max = 0;
  double psnr = 100;
};

Difference compare(const std::string& a, const std::string& b) {
  Difference d;
  double sum = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const int e = std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]));
    d.max = std::max(d.max, e);
    sum += e * e;
  }
  const double mse = sum / static_cast<double>(std::max<std::size_t>(a.size(), 1));
  if (mse > 0) d.psnr = 10 * std::log10(255.0 * 255.0 / mse);
  return d;
}

// A size-3 cube that warms and crushes.
std::string warm_cube() {
  std::string text = "LUT_3D_SIZE 3\n";
  for (int b = 0; b < 3; ++b)
    for (int g = 0; g < 3; ++g)
      for (int r = 0; r < 3; ++r) {
        text += std::to_string(std::pow(r / 2.0, 0.7) * 0.95) + " " + std::to_string(g / 2.0 * 0.9) + " " +
                std::to_string(std::pow(b / 2.0, 1.5)) + "\n";
      }
  return text;
}

class PinnedPicture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("STRANDEL_SOFTWARE", "1", 1);
    ASSERT_EQ(root_.make(1, "mp4", "-f lavfi -i testsrc2=size=160x90:rate=30 -t 1 -c:v libx264 -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709"), "");
    ASSERT_EQ(root_.make(2, "png", "-f lavfi -i testsrc=size=64x48 -frames:v 1"), "");
    job_.project.settings = {kW, kH, 30};
    job_.options.crf = 0;  // lossless: the file holds exactly what was encoded
    job_.options.mute_audio = true;
    job_.options.output = out_.path() / "output.mp4";
  }

  // Exports the project and compares its frames with the kept ones.
  Difference check(const std::string& name) {
    auto done = default_runner()(job_, {});
    EXPECT_TRUE(done) << (done ? "" : done.error());
    if (!done) return {255, 0};
    const std::string frames = frames_of(*done);
    EXPECT_EQ(frames.size(), std::size(kFrames) * kFrameBytes) << name;
    if (std::getenv("QUILLMOOR_WRITE_PINNED") != nullptr) {
      std::filesystem::create_directories(pinned(name).parent_path());
      std::ofstream(pinned(name), std::ios::binary) << frames;
    }
    std::ifstream in(pinned(name), std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept.size(), frames.size()) << pinned(name);
    return compare(frames, kept);
  }

  test::MediaRoot root_;
  quillmoor::test::TempDir out_;
  Job job_;
};

// A lone clip filling the canvas untouched, in the encoder's colours and
// size, reaches the file as it was decoded: not one value differs.
TEST_F(PinnedPicture, AnUntouchedClipIsExportedAsItsSource) {
  job_.project.timeline.tracks.push_back(
      track_of("v1", model::TrackType::video, clip_of("c1", "video", root_.name(1, "mp4"))));
  auto done = default_runner()(job_, {});
  ASSERT_TRUE(done) << done.error();
  const std::string exported = frames_of(*done);
  const std::string source = frames_of(root_.path(1, "mp4"));
  ASSERT_EQ(exported.size(), std::size(kFrames) * kFrameBytes);
  ASSERT_EQ(source.size(), exported.size());
  EXPECT_EQ(compare(exported, source).max, 0);
}

TEST_F(PinnedPicture, AGradedProjectWithStillAndCaptionIsExportedAsBefore) {
  auto video = clip_of("c1", "video", root_.name(1, "mp4"));
  model::Effects grade;
  grade.exposure = 0.4;
  grade.saturate = 140;
  grade.contrast = 110;
  grade.curve = model::ToneCurve{{{0, 0.05}, {0.5, 0.55}, {1, 0.95}}};
  grade.lut = model::LutAsset{std::make_shared<const std::string>(warm_cube()), 80.0};
  video.effects = grade;
  auto still = clip_of("s1", "image", root_.name(2, "png"));
  model::Effects placed;
  placed.scale = 40;
  placed.x = 30;
  placed.opacity = 70;
  still.effects = placed;
  auto caption = clip_of("t1", "text", "");
  caption.text = "Ondertitel";
  caption.style = model::JsonValue::parse("{}");
  job_.project.timeline.tracks.push_back(track_of("v1", model::TrackType::video, video));
  job_.project.timeline.tracks.push_back(track_of("v2", model::TrackType::video, still));
  job_.project.timeline.tracks.push_back(track_of("x1", model::TrackType::text, caption));
  const auto d = check("graded");
  EXPECT_GE(d.psnr, 50.0) << "largest difference " << d.max;
}

}  // namespace
}  // namespace player::exporter
