#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/frame.h>
}

#include "exporter/plan.h"
#include "exporter/run.h"
#include "log.h"
#include "support/ffmpeg_fixture.h"

namespace player::exporter {
namespace {

using quillmoor::testing::run_command;
namespace model = strandel::model;

nlohmann::json probe(const std::filesystem::path& file) {
  const auto r = run_command("ffprobe -v error -count_frames -show_streams -of json '" + file.string() + "' 2>/dev/null");
  if (r.exit_code != 0) return nullptr;
  return nlohmann::json::parse(r.out);
}

model::Project project_of(std::uint32_t w, std::uint32_t h, double fps, const std::vector<model::Clip>& clips) {
  model::Project p;
  p.settings = {w, h, fps};
  model::Track track;
  track.id = "t1";
  track.type = model::TrackType::video;
  track.clips = clips;
  p.timeline.tracks.push_back(track);
  return p;
}

model::Clip video_clip(const std::string& file, double start, double duration) {
  model::Clip c;
  c.id = "v-" + file.substr(60);
  c.type = "video";
  c.file = file;
  c.start_time = start;
  c.duration = duration;
  return c;
}

// Stands in for the GPU: the canvas shows the luma of the last frame
// uploaded for the top layer, so frames and their order reach the file.
class GreyStage : public Stage {
 public:
  void upload(const std::string& key, const decode::Frame& frame) override {
    auto& luma = textures_[key];
    luma.assign(static_cast<std::size_t>(frame.width()) * frame.height(), 0);
    for (int y = 0; y < frame.height(); ++y) {
      std::copy_n(frame.plane(0) + y * frame.stride(0), frame.width(), luma.begin() + y * frame.width());
    }
    ++uploads;
  }
  void upload_rgba(const std::string& key, std::uint32_t, std::uint32_t, const std::uint8_t*) override {
    textures_[key].clear();
  }
  bool has(const std::string& key) const override { return textures_.contains(key); }
  void drop(const std::string& key) override {
    textures_.erase(key);
    ++drops;
  }
  std::expected<void, std::string> render(const std::vector<strandel::timeline::Layer>&,
                                          const std::vector<std::string>& keys, double,
                                          std::vector<std::uint8_t>& rgba) override {
    std::fill(rgba.begin(), rgba.end(), 0);
    for (const auto& key : keys) {
      auto it = textures_.find(key);
      if (it == textures_.end()) continue;
      for (std::size_t k = 0; k < it->second.size() && k * 4 + 3 < rgba.size(); ++k) {
        rgba[k * 4] = rgba[k * 4 + 1] = rgba[k * 4 + 2] = it->second[k];
        rgba[k * 4 + 3] = 255;
      }
    }
    ++renders;
    return {};
  }
  int uploads = 0;
  int drops = 0;
  int renders = 0;

 private:
  std::map<std::string, std::vector<std::uint8_t>> textures_;
};

AudioFn silence() {
  return [](std::uint64_t, std::span<float> out) -> std::expected<void, std::string> {
    std::fill(out.begin(), out.end(), 0.0f);
    return {};
  };
}

TEST(ExportPlan, SizesRatesAndRanges) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    double project_fps;
    Options options;
    std::uint32_t want_w, want_h;
    double want_fps;
    std::uint64_t frames;
  };
  const auto with = [](auto change) {
    Options o;
    o.crf = 23;
    change(o);
    return o;
  };
  const std::vector<Case> cases{
      {"defaults", 1920, 1080, 30, with([](Options&) {}), 1920, 1080, 30, 60},
      {"resolution", 320, 240, 30, with([](Options& o) { o.resolution = {{1279, 721}}; }), 1278, 720, 30, 60},
      {"tiny resolution", 320, 240, 30, with([](Options& o) { o.resolution = {{1, 1}}; }), 2, 2, 30, 60},
      {"odd project", 1081, 1081, 30, with([](Options&) {}), 1080, 1080, 30, 60},
      {"29.97", 320, 240, 30, with([](Options& o) { o.fps = 29.97; }), 320, 240, 29.97, 60},
      {"0.5 is ignored", 320, 240, 30, with([](Options& o) { o.fps = 0.5; }), 320, 240, 30, 60},
      {"project rate 1", 320, 240, 1, with([](Options&) {}), 320, 240, 30, 60},
      {"loop", 320, 240, 30, with([](Options& o) {
         o.loop_only = true;
         o.loop_in = 1;
         o.loop_out = 2;
       }),
       320, 240, 30, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = plan(project_of(c.w, c.h, c.project_fps, {video_clip(std::string(64, 'a') + ".mp4", 0, 2)}),
                        c.options);
    EXPECT_EQ(p.canvas_width, c.w < 2 ? 2 : c.w);
    EXPECT_EQ(p.width, c.want_w);
    EXPECT_EQ(p.height, c.want_h);
    EXPECT_DOUBLE_EQ(p.fps, c.want_fps);
    EXPECT_EQ(p.frames, c.frames);
  }
  EXPECT_EQ(plan(model::Project{}, Options{}).frames, 1u) << "an empty project still gives one frame";
}

class Export : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    made_ = new quillmoor::test::TempDir;
    ASSERT_EQ(test::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=30 -t 2 -c:v libx264 -pix_fmt yuv420p",
                           made_->path() / "clip.mp4"),
              "");
  }
  static void TearDownTestSuite() { delete made_; }
  void SetUp() override {
    ::setenv("STRANDEL_SOFTWARE", "1", 1);
    std::filesystem::copy_file(made_->path() / "clip.mp4", root_.path(1, "mp4"));
    job_.project = project_of(320, 240, 30, {video_clip(root_.name(1, "mp4"), 0, 2)});
    job_.media_folder = root_.dir();
    job_.options.crf = 23;
    job_.options.output = out_.path() / "sub" / "output.mp4";
    job_.cancel = cancel_;
  }
  std::expected<std::filesystem::path, std::string> export_now() {
    return run(job_, [&](Progress p) { progress_.push_back(p); }, stage_, silence());
  }

  static inline quillmoor::test::TempDir* made_ = nullptr;
  test::MediaRoot root_;
  quillmoor::test::TempDir out_;
  Job job_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  GreyStage stage_;
  std::vector<Progress> progress_;
};

TEST_F(Export, EveryFrameOfTheTimelineWithAudio) {
  auto done = export_now();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, job_.options.output);
  ASSERT_EQ(progress_.size(), 60u);
  EXPECT_EQ(progress_.back().done, 60u);
  EXPECT_EQ(progress_.back().total, 60u);
  EXPECT_EQ(stage_.uploads, 60) << "a decoded frame for every output frame";
  const auto info = probe(*done);
  ASSERT_TRUE(info.is_object());
  ASSERT_EQ(info["streams"].size(), 2u);
  EXPECT_EQ(info["streams"][0]["nb_read_frames"], "60");
  EXPECT_EQ(info["streams"][0]["width"], 320);
  EXPECT_NEAR(std::stod(info["streams"][1]["duration"].get<std::string>()), 2.0, 1024.0 / 48000 + 1e-6);
}

struct OptionCase {
  const char* what;
  void (*change)(Job&);
  std::size_t streams;
  int width;
  const char* rate;
  const char* frames;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.what; }

class ExportFile : public Export, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(ExportFile, OptionsShapeIt) {
  const auto& c = GetParam();
  c.change(job_);
  auto done = export_now();
  ASSERT_TRUE(done) << done.error();
  const auto info = probe(*done);
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["streams"].size(), c.streams);
  EXPECT_EQ(info["streams"][0]["width"], c.width);
  EXPECT_EQ(info["streams"][0]["r_frame_rate"], c.rate);
  EXPECT_EQ(info["streams"][0]["nb_read_frames"], c.frames);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExportFile,
    ::testing::Values(OptionCase{"muted", [](Job& j) { j.options.mute_audio = true; }, 1, 320, "30/1", "60"},
                      OptionCase{"resolution", [](Job& j) { j.options.resolution = {{1279, 721}}; }, 2, 1278, "30/1",
                                 "60"},
                      OptionCase{"ntsc", [](Job& j) { j.options.fps = 29.97; }, 2, 320, "2997/100", "60"},
                      OptionCase{"loop",
                                 [](Job& j) {
                                   j.options.loop_only = true;
                                   j.options.loop_in = 1;
                                   j.options.loop_out = 2;
                                 },
                                 2, 320, "30/1", "30"}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.what); });

TEST_F(Export, CancelStopsBetweenFramesAndLeavesNoTrailer) {
  int calls = 0;
  auto done = run(
      job_,
      [&](Progress p) {
        if (++calls == 10) cancel_->store(true);
        progress_.push_back(p);
      },
      stage_, silence());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "afgebroken");
  EXPECT_EQ(progress_.size(), 10u);
  EXPECT_TRUE(probe(job_.options.output).is_null()) << "ffprobe cannot read a file without a trailer";
}

TEST_F(Export, AMissingVideoIsWarnedOnceAndLeftOut) {
  job_.project = project_of(320, 240, 30, {video_clip(root_.name(2, "mp4"), 0, 1)});
  test::StderrCapture captured;
  log::init();
  auto done = export_now();
  ASSERT_TRUE(done) << done.error();
  const std::string text = captured.text();
  const std::string line = "export: bron ontbreekt: " + root_.name(2, "mp4");
  const auto first = text.find(line);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "once per export";
  EXPECT_EQ(stage_.uploads, 0);
  EXPECT_EQ(stage_.renders, 30);
}

TEST_F(Export, SlotsOfClipsGoneAndNotStartingSoonAreDropped) {
  // Clip one plays 0-0.5 s, clip two 2.0-2.5 s: between them clip one's slot
  // goes, and clip two's slot comes within a second of its start.
  std::filesystem::copy_file(made_->path() / "clip.mp4", root_.path(3, "mp4"));
  job_.project = project_of(320, 240, 30, {video_clip(root_.name(1, "mp4"), 0, 0.5),
                                           video_clip(root_.name(3, "mp4"), 2.0, 0.5)});
  job_.options.mute_audio = true;
  auto done = export_now();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(stage_.drops, 1) << "clip one's slot; clip two's stays to the end";
  EXPECT_EQ(stage_.uploads, 30);
}

}  // namespace
}  // namespace player::exporter
