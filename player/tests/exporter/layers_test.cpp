#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "comps/comps.h"
#include "exporter/file_probe.h"
#include "exporter/project_parts.h"
#include "exporter/run.h"
#include "images/images.h"
#include "log.h"
#include "support/ffmpeg_fixture.h"
#include "textlayer/fonts.h"
#include "textlayer/text_layer.h"

namespace player::exporter {
namespace {

namespace model = strandel::model;
using quillmoor::testing::run_command;

constexpr int kW = 320;
constexpr int kH = 240;

// A clip without a file, lasting `duration` from `start`.
model::Clip clip_of(const std::string& id, const std::string& type, double start, double duration) {
  return test::clip_of(id, type, "", duration, start);
}

// One track of `type` holding `clips`, at kW x kH and 30 frames a second.
model::Project project_with(model::TrackType type, std::vector<model::Clip> clips) {
  return test::project_of(kW, kH, 30, test::track_of("t1", type, std::move(clips)));
}

std::string png_of(const std::string& colour, const std::filesystem::path& out) {
  return test::ffmpeg("-f lavfi -i color=c=" + colour + ":s=320x240 -frames:v 1", out);
}

// The mean absolute difference per channel between a frame (RGB) and a
// picture over black (premultiplied RGBA) within the picture's painted box.
double difference(const std::vector<std::uint8_t>& rgb, const std::vector<std::uint8_t>& rgba) {
  std::uint32_t x0 = kW, y0 = kH, x1 = 0, y1 = 0;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      if (rgba[(y * kW + x) * 4 + 3] == 0) continue;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
    }
  }
  if (x1 == 0) return 255;
  double sum = 0;
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      for (int c = 0; c < 3; ++c) sum += std::abs(int(rgb[(y * kW + x) * 3 + c]) - int(rgba[(y * kW + x) * 4 + c]));
    }
  }
  return sum / (3.0 * (x1 - x0) * (y1 - y0));
}

std::vector<std::uint8_t> solid(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(kW) * kH * 4);
  for (std::size_t k = 0; k < p.size(); k += 4) p[k] = r, p[k + 1] = g, p[k + 2] = b, p[k + 3] = 255;
  return p;
}

class ExportLayers : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("STRANDEL_SOFTWARE", "1", 1);
    job_.options.crf = 18;
    job_.options.mute_audio = true;
    job_.options.output = out_.path() / "output.mp4";
  }
  // Exports with the program's runner and gives frame n of the file.
  std::vector<std::uint8_t> frame(int n) {
    auto done = default_runner()(job_, {});
    EXPECT_TRUE(done) << (done ? "" : done.error());
    if (!done) return {};
    auto rgb = test::frame_rgb(*done, n);
    EXPECT_EQ(rgb.size(), static_cast<std::size_t>(kW) * kH * 3);
    return rgb;
  }
  test::MediaRoot root_;
  quillmoor::test::TempDir out_;
  Job job_;
};

// Each source kind reaches the picture: a frame of the file matches the
// source's own pixels over the black canvas.
TEST_F(ExportLayers, StillsCardsCompositionsAndCaptionsAreDrawn) {
  ASSERT_EQ(png_of("0xE02010", root_.path(1, "png")), "");
  auto still = clip_of("s", "image", 0, 2);
  still.file = root_.name(1, "png");
  job_.project = project_with(model::TrackType::video, {still});
  EXPECT_LT(difference(frame(15), solid(0xE0, 0x20, 0x10)), 8) << "still";

  job_.project = project_with(model::TrackType::video, {clip_of("p", "placeholder", 0, 2)});
  job_.project.timeline.tracks[0].clips[0].label = "Proef";
  const auto card = textlayer::placeholder("Proef", kW, kH);
  EXPECT_LT(difference(frame(15), card.pixels), 8) << "placeholder card";

  // Two composition frames a second: red, then blue.
  comps::Comps comps;
  comps.begin("k1", "key", 2, 1);
  for (const auto& [index, colour] : {std::pair{0, "red"}, std::pair{1, "blue"}}) {
    const auto png = out_.path() / (std::string(colour) + ".png");
    ASSERT_EQ(png_of(colour, png), "");
    comps.frame("key", index, quillmoor::test::read_file(png));
  }
  comps.end("key");
  job_.comps = std::make_shared<comps::CompSnapshot>(comps.snapshot());
  job_.project = project_with(model::TrackType::video, {clip_of("k1", "composition", 0, 2)});
  EXPECT_LT(difference(frame(15), solid(255, 0, 0)), 8) << "first composition frame";
  EXPECT_LT(difference(frame(45), solid(0, 0, 255)), 8) << "second composition frame";

  auto caption = clip_of("c", "text", 0, 2);
  caption.text = "Hallo wereld";
  caption.style = model::JsonValue::parse("{}");
  job_.project = project_with(model::TrackType::text, {caption});
  const auto overlay = strandel::text::render_text_overlay(job_.project, kW, kH, *textlayer::fonts::book(), 0.5);
  ASSERT_TRUE(overlay);
  EXPECT_LT(difference(frame(15), overlay->pixels), 12) << "caption";
}

// A still that cannot be read is reported once and not tried again on
// later frames; the export goes on without it.
TEST_F(ExportLayers, ABrokenOrMissingStillIsReportedOnce) {
  {
    std::ofstream broken(root_.path(2, "png"));
    broken << "not a picture";
  }
  auto broken = clip_of("b", "image", 0, 1);
  broken.file = root_.name(2, "png");
  auto missing = clip_of("m", "image", 0, 1);
  missing.file = root_.name(3, "png");
  job_.project = project_with(model::TrackType::video, {broken, missing});
  test::StderrCapture captured;
  log::init();
  const auto rgb = frame(10);
  const std::string text = captured.text();
  captured.restore();
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("export: afbeelding ontbreekt: " + root_.name(3, "png")), 1u) << text;
  const auto refused = images::load(root_.path(2, "png"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(count("export: " + refused.error()), 1u) << text;
  EXPECT_LT(difference(rgb, solid(0, 0, 0)), 2) << "nothing drawn";
}

}  // namespace
}  // namespace player::exporter
