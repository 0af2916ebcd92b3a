#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "exporter/gl_stage.h"
#include "exporter/plan.h"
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

struct PlaneDifference {
  Difference luma, chroma;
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

  // Exports the project on the GPU stage, letting the processor draw the
  // frames it can when `processor`: the file and the frames the GPU drew.
  std::pair<std::filesystem::path, int> export_with(bool processor, const char* name);

  // The project exported both ways: the processor's frames, how far they lie
  // from the GPU's, and the frames the GPU drew each way.
  struct Roads {
    std::string frames;
    PlaneDifference apart;
    int processor_renders = 0;
    int renders = 0;
  };
  Roads both_roads();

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

// The GPU stage, counting the frames drawn on it; `processor`: frames it
// lets the processor grade skip it.
class CountingStage final : public Stage {
 public:
  CountingStage(std::unique_ptr<GlStage> inner, bool processor) : inner_(std::move(inner)), processor_(processor) {}
  bool draws_untouched_exactly() const override { return true; }
  bool matches_yuv_grade() const override { return processor_; }
  int renders = 0;
  void upload(const std::string& key, const decode::Frame& frame) override { inner_->upload(key, frame); }
  void upload_rgba(const std::string& key, std::uint32_t width, std::uint32_t height,
                   const std::uint8_t* pixels) override {
    inner_->upload_rgba(key, width, height, pixels);
  }
  bool has(const std::string& key) const override { return inner_->has(key); }
  void drop(const std::string& key) override { inner_->drop(key); }
  std::expected<void, std::string> render(const strandel::model::Project& project,
                                          const std::vector<strandel::timeline::Layer>& layers,
                                          const std::vector<std::string>& keys, double t,
                                          std::vector<std::uint8_t>& rgba) override {
    ++renders;
    return inner_->render(project, layers, keys, t, rgba);
  }

 private:
  std::unique_ptr<GlStage> inner_;
  bool processor_;
};

std::pair<std::filesystem::path, int> PinnedPicture::export_with(bool processor, const char* name) {
  const Plan p = plan(job_.project, job_.options);
  job_.options.output = out_.path() / name;
  auto gl = GlStage::create(p.canvas_width, p.canvas_height, false);
  EXPECT_TRUE(gl) << gl.error();
  if (!gl) return {};
  CountingStage stage(std::move(*gl), processor);
  auto done = run(job_, {}, stage);
  EXPECT_TRUE(done) << done.error();
  return {done ? *done : std::filesystem::path(), stage.renders};
}


PlaneDifference compare_planes(const std::string& a, const std::string& b) {
  PlaneDifference d;
  constexpr std::size_t kLuma = kW * kH;
  std::string la, lb, ca, cb;
  for (std::size_t at = 0; at + kFrameBytes <= std::min(a.size(), b.size()); at += kFrameBytes) {
    la += a.substr(at, kLuma);
    lb += b.substr(at, kLuma);
    ca += a.substr(at + kLuma, kFrameBytes - kLuma);
    cb += b.substr(at + kLuma, kFrameBytes - kLuma);
  }
  d.luma = compare(la, lb);
  d.chroma = compare(ca, cb);
  return d;
}

PinnedPicture::Roads PinnedPicture::both_roads() {
  Roads roads;
  const auto [processor, processor_renders] = export_with(true, "processor.mp4");
  const auto [drawn, renders] = export_with(false, "drawn.mp4");
  roads.processor_renders = processor_renders;
  roads.renders = renders;
  roads.frames = frames_of(processor);
  const std::string gpu = frames_of(drawn);
  EXPECT_EQ(roads.frames.size(), std::size(kFrames) * kFrameBytes);
  EXPECT_EQ(gpu.size(), roads.frames.size());
  roads.apart = compare_planes(roads.frames, gpu);
  return roads;
}

// A lone clip whose colour steps are all affine is graded on the processor
// straight into the encoder's picture, the caption over it. On a picture
// whose colours change smoothly it has to look as the GPU draws it (where
// colours change sharply the GPU path also blurs the chroma: its filtered
// read and the scaler's filter spread each block over its neighbours).
TEST_F(PinnedPicture, AnAffineGradeDrawnOnTheProcessorMatchesTheGpu) {
  ASSERT_EQ(root_.make(3, "mp4",
                       "-f lavfi -i testsrc2=size=160x90:rate=30,gblur=sigma=6 -t 1 -c:v libx264 -pix_fmt yuv420p "
                       "-colorspace bt709 -color_primaries bt709 -color_trc bt709"),
            "");
  // The same in BT.601 full range, as phones and webcams record.
  ASSERT_EQ(root_.make(4, "mp4",
                       "-f lavfi -i testsrc2=size=160x90:rate=30,gblur=sigma=6 -t 1 -c:v libx264 -pix_fmt yuvj420p "
                       "-colorspace smpte170m -color_primaries smpte170m -color_trc smpte170m -color_range pc"),
            "");
  struct Case {
    const char* name;
    model::Effects grade;
    bool caption;
    int source = 3;  // smooth; 1: testsrc2's sharp edges; 4: smooth, BT.601 full range
    double chroma_psnr = 48;
  };
  const auto effects = [](auto set) {
    model::Effects e;
    set(e);
    return e;
  };
  const auto bench_grade = effects([](model::Effects& e) {
    e.exposure = 15;  // 0.3 stops
    e.saturate = 130;
  });
  const Case cases[] = {
      {"exposure and saturation under a caption", bench_grade, true},
      {"the same over sharp colour edges", bench_grade, true, 1, 40},
      {"the same from BT.601 full range", bench_grade, true, 4},
      {"highlights blown by exposure", effects([](model::Effects& e) { e.exposure = 75; }), false},
      {"balance, contrast and brightness",
       effects([](model::Effects& e) {
         e.temperature = 40;
         e.tint = -25;
         e.contrast = 130;
         e.brightness = 90;
       }),
       false},
      {"hue turned, half faded, captioned",
       effects([](model::Effects& e) {
         e.hue = 60;
         e.opacity = 50;
       }),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job_.project.timeline.tracks.clear();
    auto video = clip_of("c1", "video", root_.name(c.source, "mp4"));
    video.effects = c.grade;
    job_.project.timeline.tracks.push_back(track_of("v1", model::TrackType::video, video));
    if (c.caption) {
      auto caption = clip_of("t1", "text", "");
      caption.text = "Ondertitel";
      caption.style = model::JsonValue::parse("{}");
      job_.project.timeline.tracks.push_back(track_of("x1", model::TrackType::text, caption));
    }
    const Plan p = plan(job_.project, job_.options);
    const auto roads = both_roads();
    EXPECT_EQ(roads.processor_renders, 0) << "every frame is graded on the processor";
    EXPECT_EQ(roads.renders, static_cast<int>(p.frames));
    const auto& d = roads.apart;
    EXPECT_GE(d.luma.psnr, 50.0) << "largest luma difference " << d.luma.max;
    EXPECT_GE(d.chroma.psnr, c.chroma_psnr) << "largest chroma difference " << d.chroma.max;
    // Not the same as leaving the clip as it is.
    EXPECT_LT(compare(roads.frames, frames_of(root_.path(c.source, "mp4"))).psnr, 40.0);
  }
}

// Six layers as an edit stacks them: a graded clip, a second clip half
// faded over it, two stills placed small (one turned, one tilted and faded)
// and two captions. The processor draws every frame of it, and the picture
// has to look as the GPU draws it; one layer it cannot draw (a vignette)
// sends every frame back to the GPU.
TEST_F(PinnedPicture, SixLayersDrawnOnTheProcessorMatchTheGpu) {
  ASSERT_EQ(root_.make(3, "mp4",
                       "-f lavfi -i testsrc2=size=160x90:rate=30,gblur=sigma=6 -t 1 -c:v libx264 -pix_fmt yuv420p "
                       "-colorspace bt709 -color_primaries bt709 -color_trc bt709"),
            "");
  ASSERT_EQ(root_.make(4, "mp4",
                       "-f lavfi -i smptehdbars=size=160x90:rate=30,gblur=sigma=4,hue=H=t -t 1 -c:v libx264 "
                       "-pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709"),
            "");
  ASSERT_EQ(root_.make(5, "png", "-f lavfi -i testsrc2=size=96x54,gblur=sigma=2 -frames:v 1"), "");
  struct Case {
    const char* name;
    bool vignette;
  };
  for (const Case c : {Case{"every layer drawn on the processor", false}, Case{"one with a vignette", true}}) {
    SCOPED_TRACE(c.name);
    job_.project.timeline.tracks.clear();
    auto& tracks = job_.project.timeline.tracks;
    auto graded = clip_of("c1", "video", root_.name(3, "mp4"));
    model::Effects grade;
    grade.exposure = 15;
    grade.saturate = 130;
    graded.effects = grade;
    tracks.push_back(track_of("v1", model::TrackType::video, graded));
    auto faded = clip_of("c2", "video", root_.name(4, "mp4"));
    model::Effects half;
    half.opacity = 50;
    if (c.vignette) half.vignette = 40;
    faded.effects = half;
    tracks.push_back(track_of("v2", model::TrackType::video, faded));
    auto still = clip_of("i1", "image", root_.name(5, "png"));
    model::Effects placed;
    placed.x = 40;
    placed.y = -20;
    placed.scale = 40;
    placed.rotation = 90;
    still.effects = placed;
    tracks.push_back(track_of("v3", model::TrackType::video, still));
    auto tilted = clip_of("i2", "image", root_.name(2, "png"));
    model::Effects leaning;
    leaning.x = -35;
    leaning.y = 15;
    leaning.scale = 50;
    leaning.rotation = 30;
    leaning.opacity = 80;
    leaning.brightness = 110;
    tilted.effects = leaning;
    tracks.push_back(track_of("v4", model::TrackType::video, tilted));
    auto first = clip_of("t1", "text", "");
    first.text = "Ondertitel";
    first.style = model::JsonValue::parse("{}");
    tracks.push_back(track_of("x1", model::TrackType::text, first));
    auto second = clip_of("t2", "text", "");
    second.text = "Bovenaan";
    second.style = model::JsonValue::parse(R"({"y":10,"fontSize":14})");
    tracks.push_back(track_of("x2", model::TrackType::text, second));

    const Plan p = plan(job_.project, job_.options);
    const auto roads = both_roads();
    EXPECT_EQ(roads.processor_renders, c.vignette ? static_cast<int>(p.frames) : 0);
    EXPECT_EQ(roads.renders, static_cast<int>(p.frames));
    const auto& d = roads.apart;
    EXPECT_GE(d.luma.psnr, 50.0) << "largest luma difference " << d.luma.max;
    // The sharp-edged still: both roads subsample its edges' chroma each their own way.
    EXPECT_GE(d.chroma.psnr, 44.0) << "largest chroma difference " << d.chroma.max;
    // Not the graded clip alone.
    EXPECT_LT(compare(roads.frames, frames_of(root_.path(3, "mp4"))).psnr, 30.0);
  }
}

}  // namespace
}  // namespace player::exporter
