/*
 * Checks an export from planning to finished file. The first test compares plan() with a table of
 * sizes, rates and frame counts, without media. The fixture tests then run whole exports: SetUp
 * fills a job, run() drives it with a fake stage that draws grey pictures, and the result is
 * judged by probing the written file, by its decoded sound, by the progress calls and by the
 * stage's counters. The last two tests work on the export's mixer alone, without writing a file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/frame.h>
}

#include "audio/voices.h"
#include "exporter/file_probe.h"
#include "exporter/plan.h"
#include "exporter/project_parts.h"
#include "exporter/run.h"
#include "log.h"
#include "strandel/audio_fx/dynamics.h"
#include "support/ffmpeg_fixture.h"

namespace player::exporter {
namespace {

using quillmoor::testing::run_command;
namespace model = strandel::model;

using test::probe;

model::Project project_of(std::uint32_t w, std::uint32_t h, double fps, const std::vector<model::Clip>& clips) {
  return test::project_of(w, h, fps, test::track_of("t1", model::TrackType::video, clips));
}

// The id is built from the file name from its 61st character on, so `file` must be at least 60
// characters long or substr throws. Sixty-four letters a plus ".mp4" give "v-aaaa.mp4".
model::Clip video_clip(const std::string& file, double start, double duration) {
  return test::clip_of("v-" + file.substr(60), "video", file, duration, start);
}

// An audio track with one clip of `file`.
model::Track sound_track(const std::string& file, double start, double duration) {
  return test::track_of("a1", model::TrackType::audio, test::clip_of("s1", "audio", file, duration, start));
}

// Stands in for the GPU: the canvas shows the luma of the last frame
// uploaded for the top layer, so frames and their order reach the file.
class GreyStage : public Stage {
 public:
  void upload(const std::string& key, const decode::Frame& frame) override {
    auto& luma = textures_[key];
    // The buffer is resized for each upload, so a key can take a frame of another size.
    luma.assign(static_cast<std::size_t>(frame.width()) * frame.height(), 0);
    for (int y = 0; y < frame.height(); ++y) {
      // Rows are copied one at a time because a plane's stride may be larger than its width; the
      // stored luma is tightly packed.
      std::copy_n(frame.plane(0) + y * frame.stride(0), frame.width(), luma.begin() + y * frame.width());
    }
    ++uploads;
  }
  void upload_rgba(const std::string& key, std::uint32_t, std::uint32_t, const std::uint8_t*) override {
    // An empty entry makes has() true while render() draws nothing for it, so only decoded frames
    // show in the output.
    textures_[key].clear();
  }
  bool has(const std::string& key) const override { return textures_.contains(key); }
  void drop(const std::string& key) override {
    textures_.erase(key);
    ++drops;
  }
  std::expected<void, std::string> render(const model::Project&, const std::vector<strandel::timeline::Layer>&,
                                          const std::vector<std::string>& keys, double,
                                          std::vector<std::uint8_t>& rgba) override {
    // Cleared first, so a frame without any texture comes out as zeros instead of repeating the
    // previous picture.
    std::fill(rgba.begin(), rgba.end(), 0);
    // Later keys overwrite earlier ones, which leaves the last key with luma on top.
    for (const auto& key : keys) {
      auto it = textures_.find(key);
      if (it == textures_.end()) continue;
      // Luma value k goes straight to pixel k without scaling, so the picture is only true to the
      // source when both have the same width, as with the 320x240 clip and project. The second
      // bound stops a larger frame from writing past the canvas.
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

TEST(ExportPlan, SizesRatesAndRanges) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    double project_fps;
    Options options;
    std::uint32_t want_w, want_h;
    double want_fps;
    // Seconds exported times the rate, as a whole number: 2 s at 30 gives 60, 2 s at 29.97 is
    // 59.94 and also gives 60.
    std::uint64_t frames;
  };
  const auto with = [](auto change) {
    Options o;
    o.crf = 23;
    change(o);
    return o;
  };
  // Output sizes are expected to be even and at least 2: 1279x721 becomes 1278x720 and 1x1 becomes
  // 2x2. A requested rate of 0.5 leaves the project's 30 in place, and a project rate of 1 gives
  // 30 too.
  const std::vector<Case> cases{
      {"defaults", 1920, 1080, 30, with([](Options&) {}), 1920, 1080, 30, 60},
      {"resolution", 320, 240, 30, with([](Options& o) { o.resolution = {{1279, 721}}; }), 1278, 720, 30, 60},
      {"tiny resolution", 320, 240, 30, with([](Options& o) { o.resolution = {{1, 1}}; }), 2, 2, 30, 60},
      {"odd project", 1081, 1081, 30, with([](Options&) {}), 1080, 1080, 30, 60},
      {"29.97", 320, 240, 30, with([](Options& o) { o.fps = 29.97; }), 320, 240, 29.97, 60},
      {"0.5 is ignored", 320, 240, 30, with([](Options& o) { o.fps = 0.5; }), 320, 240, 30, 60},
      {"project rate 1", 320, 240, 1, with([](Options&) {}), 320, 240, 30, 60},
      {"loop", 320, 240, 30, with([](Options& o) {
         // Only the second between 1 and 2 is exported, so 30 frames remain of the clip's 60.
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
    // The canvas keeps the project's own size even where the output is rounded: the 1081 project
    // is composed at 1081 and written at 1080.
    EXPECT_EQ(p.canvas_width, c.w < 2 ? 2 : c.w);
    EXPECT_EQ(p.width, c.want_w);
    EXPECT_EQ(p.height, c.want_h);
    EXPECT_DOUBLE_EQ(p.fps, c.want_fps);
    EXPECT_EQ(p.frames, c.frames);
  }
  EXPECT_EQ(plan(model::Project{}, Options{}).frames, 1u) << "an empty project still gives one frame";
}

// The source media are made once per suite and copied into each test's own media root, so a test
// may add or leave out files without touching another's. ExportFile inherits this setup and makes
// its own set when its suite runs.
class Export : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    made_ = new quillmoor::test::TempDir;
    ASSERT_EQ(test::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=30 -t 2 -c:v libx264 -pix_fmt yuv420p",
                           made_->path() / "clip.mp4"),
              "");
    // Three seconds of tone, longer than the 2 s clips that use it, so the source never runs out
    // within a test.
    ASSERT_EQ(test::ffmpeg("-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 3 -c:a pcm_s16le",
                           made_->path() / "tone.wav"),
              "");
  }
  static void TearDownTestSuite() { delete made_; }
  void SetUp() override {
    ::setenv("STRANDEL_SOFTWARE", "1", 1);
    // path() is where the file lies on disk, name() is what the project's clip refers to; both
    // must be given the same number and extension.
    std::filesystem::copy_file(made_->path() / "clip.mp4", root_.path(1, "mp4"));
    job_.project = project_of(320, 240, 30, {video_clip(root_.name(1, "mp4"), 0, 2)});
    job_.options.crf = 23;
    // Nothing in the fixture creates "sub", so a successful export also shows that the output's
    // directory gets made.
    job_.options.output = out_.path() / "sub" / "output.mp4";
    job_.cancel = cancel_;
  }
  std::expected<std::filesystem::path, std::string> export_now() {
    // Progress is appended and never cleared, so a test that exports twice holds the calls of both
    // runs.
    return run(job_, [&](Progress p) { progress_.push_back(p); }, stage_);
  }

  static inline quillmoor::test::TempDir* made_ = nullptr;
  test::MediaRoot root_;
  quillmoor::test::TempDir out_;
  Job job_;
  // Shared with the job, so a test can stop a running export by setting it from the progress
  // callback.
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
  // Source and project both run at 30 per second, so each output frame needs a new picture.
  EXPECT_EQ(stage_.uploads, 60) << "a decoded frame for every output frame";
  const auto info = probe(*done);
  ASSERT_TRUE(info.is_object());
  // The project has no audio track, yet the file is expected to carry an audio stream beside the
  // video.
  ASSERT_EQ(info["streams"].size(), 2u);
  EXPECT_EQ(info["streams"][0]["nb_read_frames"], "60");
  EXPECT_EQ(info["streams"][0]["width"], 320);
  // The sound may differ from 2 s by one block of 1024 samples, about 21 ms at 48 kHz.
  EXPECT_NEAR(std::stod(info["streams"][1]["duration"].get<std::string>()), 2.0, 1024.0 / 48000 + 1e-6);
}

struct OptionCase {
  const char* what;
  // A plain function pointer, so the lambdas in the case list must not capture anything.
  void (*change)(Job&);
  std::size_t streams;
  int width;
  const char* rate;
  const char* frames;
};

// GoogleTest finds this by overload and prints the case's name instead of its raw bytes.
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
  // ffprobe gives the rate as a fraction in a string: 29.97 is expected as exactly 2997/100, not
  // as 30000/1001.
  EXPECT_EQ(info["streams"][0]["r_frame_rate"], c.rate);
  EXPECT_EQ(info["streams"][0]["nb_read_frames"], c.frames);
}

// The last argument turns `what` into the test name, so each must be unique and hold only letters,
// digits and underscores.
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
        // The flag is set inside the tenth call, and the size check below requires that no
        // eleventh follows.
        if (++calls == 10) cancel_->store(true);
        progress_.push_back(p);
      },
      stage_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "afgebroken");
  EXPECT_EQ(progress_.size(), 10u);
  EXPECT_TRUE(probe(job_.options.output).is_null()) << "ffprobe cannot read a file without a trailer";
}

TEST_F(Export, AMissingVideoIsWarnedOnceAndLeftOut) {
  // File 2 is never copied into the media root. The clip still lasts 1 s, so 30 frames are
  // rendered although none is uploaded.
  job_.project = project_of(320, 240, 30, {video_clip(root_.name(2, "mp4"), 0, 1)});
  test::StderrCapture captured;
  log::init();
  auto done = export_now();
  ASSERT_TRUE(done) << done.error();
  const std::string text = captured.text();
  const std::string line = "export: bron ontbreekt: " + root_.name(2, "mp4");
  const auto first = text.find(line);
  EXPECT_NE(first, std::string::npos) << text;
  // The search resumes one character past the first hit, so any second warning would be found.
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
  // Each clip plays 0.5 s at 30 per second, which makes 15 uploads per clip; the gap between them
  // adds none.
  EXPECT_EQ(stage_.uploads, 30);
}

// Windows of 1024 frames from `from` to `to` seconds hold the tone at one
// level (a block lost in the mix would be one quiet window), or silence.
void expect_level(const std::vector<float>& pcm, double from, double to, bool tone) {
  constexpr std::size_t kWindow = 1024;
  const auto first = static_cast<std::size_t>(from * 48000);
  const auto last = static_cast<std::size_t>(to * 48000);
  // The samples are interleaved stereo, so half their number is the frame count. A failed ASSERT
  // here leaves only this helper, not the test that called it.
  ASSERT_GE(pcm.size() / 2, last);
  const double level = test::rms(pcm, first, last - first);
  if (tone) {
    ASSERT_GT(level, 0.03) << from;
  } else {
    ASSERT_LT(level, 0.001) << from;
  }
  // Only full windows are measured: 2 s is 96000 frames, or 93 windows with the remainder skipped.
  // A window holds about 21 periods of the 1000 Hz tone, so where it cuts the wave hardly changes
  // its level.
  for (std::size_t f = first; f + kWindow <= last; f += kWindow) {
    if (tone) {
      ASSERT_NEAR(test::rms(pcm, f, kWindow), level, 0.15 * level) << "frame " << f;
    }
  }
}

TEST_F(Export, TheMixedSoundFillsTheAudioStream) {
  std::filesystem::copy_file(made_->path() / "tone.wav", root_.path(5, "wav"));
  job_.project.timeline.tracks.push_back(sound_track(root_.name(5, "wav"), 0, 2));
  auto done = export_now();
  ASSERT_TRUE(done) << done.error();
  const auto pcm = test::audio_pcm(*done);
  expect_level(pcm, 0, 2, true);

  // From a loop region the mix starts at the region: the tone begins
  // halfway through it.
  job_.project.timeline.tracks.back() = sound_track(root_.name(5, "wav"), 1.5, 0.5);
  // The clip now starts at 1.5 s and the region runs from 1 to 2, so the tone is due 0.5 s into
  // the file.
  job_.options.loop_only = true;
  job_.options.loop_in = 1;
  job_.options.loop_out = 2;
  // The first export is removed so that the second reading cannot come from the old file.
  std::filesystem::remove(job_.options.output);
  done = export_now();
  ASSERT_TRUE(done) << done.error();
  const auto looped = test::audio_pcm(*done);
  // The windows keep 20 ms away from the start of the tone and from the end of the file, where the
  // edge need not be sharp.
  expect_level(looped, 0, 0.48, false);
  expect_level(looped, 0.52, 0.98, true);
}

TEST_F(Export, AMissingSoundIsWarnedOnceAndTheExportGoesOn) {
  job_.project.timeline.tracks.push_back(sound_track(root_.name(6, "wav"), 0, 2));
  test::StderrCapture captured;
  log::init();
  auto done = export_now();
  ASSERT_TRUE(done) << done.error();
  const std::string text = captured.text();
  const auto first = text.find(root_.name(6, "wav"));
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(root_.name(6, "wav"), first + 1), std::string::npos) << "once per export";
  // The missing source leaves a full 2 s of silence, not a shorter stream.
  expect_level(test::audio_pcm(*done), 0, 2, false);
}

// The chains of an export from the start glide from the stations'
// defaults, as a fresh playback does; from a later point they begin at the
// document's values.
TEST(ExportMixer, TrackChainsStartLikeAnExportOnlyFromTheBeginning) {
  test::MediaRoot root;
  auto project = model::Project::from_json(R"({"timeline":{"tracks":[{"id":"a1","type":"audio","clips":[],
      "processing":{"stations":[{"type":"compressor","enabled":true,"params":{"threshold":-30}}]}}]}})");
  ASSERT_TRUE(project) << project.error();
  auto resolver = media::Resolver::create();
  ASSERT_TRUE(resolver);
  // From 0 the compressor must still stand at -18, from 1 s already at the document's -30.
  for (const auto& [start, threshold] : {std::pair{0.0, -18.0f}, std::pair{1.0, -30.0f}}) {
    auto mixer = export_mixer(start);
    // The position counts frames at 48 kHz, so a start of 1 s is 48000.
    EXPECT_EQ(mixer.position, static_cast<std::uint64_t>(start * 48000));
    std::vector<std::string> missing;
    audio::sync_voices(mixer, *project, *resolver, 48000, missing, start, audio::kLookAhead);
    // The track has no clips, yet it must get a bus, or there would be no chain to look at.
    ASSERT_EQ(mixer.buses.size(), 1u);
    const auto& compressor = std::get<strandel::audio_fx::Compressor>(mixer.buses[0].chain.station(0).dsp());
    EXPECT_EQ(compressor.param(strandel::audio_fx::Compressor::kThreshold).value(), threshold) << start;
  }
}

// The live mixer skips a ring its decode thread holds; the export's waits
// for it, or the block would be missing from the file.
TEST(ExportMixer, WaitsForARingItsDecoderHolds) {
  auto mixer = export_mixer(0);
  mixer.buses.emplace_back("a1", strandel::audio_fx::TrackChain(model::AudioProcessingChain{}, 48000), std::nullopt,
                           1.0f, 0.0f);
  audio::Voice voice;
  voice.ring = std::make_shared<audio::Ring>();
  voice.ring->inner.start = 0;
  // 256 stereo frames at a constant 0.5, exactly the block rendered below, so every output sample
  // has a source.
  voice.ring->inner.samples.assign(2 * 256, 0.5f);
  voice.end = 256;
  mixer.voices.push_back(std::move(voice));

  std::vector<float> out(2 * 256, 0.0f);
  // Taken before the thread starts, so the render cannot reach the ring first.
  std::unique_lock held(mixer.voices[0].ring->mutex);
  std::thread render([&] { mixer.render(out); });
  // The render cannot have taken the samples while the ring is held; a
  // render that skipped the voice has finished meanwhile with silence.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Must come before the join: the render waits for this mutex, and joining while holding it would
  // never return.
  held.unlock();
  render.join();
  // The first left and the last right sample, so both ends of the block must have been mixed.
  EXPECT_NE(out[0], 0.0f);
  EXPECT_NE(out[2 * 255 + 1], 0.0f);
}

}  // namespace
}  // namespace player::exporter
