// The frame loop in process: geometry, title, the slot table on a moved
// clock, uploads and captions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "app.h"
#include "support/ffmpeg_fixture.h"
#include "window/geometry.h"
#include "window/title.h"

namespace player {
namespace {

namespace model = strandel::model;
using test::MediaRoot;

model::Clip clip(const std::string& id, const std::string& type, double start, double duration,
                 std::optional<std::string> file = {}) {
  model::Clip c;
  c.id = id;
  c.type = type;
  c.start_time = start;
  c.duration = duration;
  c.file = std::move(file);
  return c;
}

model::Track track(const std::string& id, std::vector<model::Clip> clips,
                   model::TrackType type = model::TrackType::video) {
  model::Track t;
  t.id = id;
  t.type = type;
  t.clips = std::move(clips);
  return t;
}

model::Project project(std::vector<model::Track> tracks, std::uint32_t width = 1920, std::uint32_t height = 1080,
                       double fps = 25) {
  model::Project p;
  p.name = "proef";
  p.settings = {width, height, fps};
  p.timeline.tracks = std::move(tracks);
  return p;
}

// ---------------------------------------------------------------- geometry

TEST(WindowGeometry, CanvasAndStripAtScaleOneAndTwo) {
  const auto p = project({track("v1", {}), track("a", {}, model::TrackType::audio), track("v2", {}),
                          track("v3", {clip("c", "placeholder", 2, 3)})});
  for (float s : {1.0f, 2.0f}) {
    SCOPED_TRACE(s);
    const window::Area area{1440 * s, 900 * s, s};
    const auto canvas = window::canvas_rect(area, 1920, 1080);
    EXPECT_FLOAT_EQ(canvas.x0, 16 * s);
    EXPECT_FLOAT_EQ(canvas.y0, 12 * s);
    EXPECT_FLOAT_EQ(canvas.x1 - canvas.x0, 1408 * s);
    EXPECT_FLOAT_EQ(canvas.y1 - canvas.y0, 792 * s);
    EXPECT_EQ(canvas.a, 1);
    EXPECT_EQ(canvas.r, 0);

    const auto rects = window::strip_rects(area, p, 10, 2.5);
    ASSERT_EQ(rects.size(), 4u);  // background, top line, one clip, playhead
    const auto& bg = rects[0];
    EXPECT_EQ((std::array{bg.x0, bg.y0, bg.x1, bg.y1}), (std::array{0.0f, 816 * s, 1440 * s, 900 * s}));
    EXPECT_FLOAT_EQ(bg.r, 22 / 255.0f);
    const auto& line = rects[1];
    EXPECT_EQ((std::array{line.y0, line.y1}), (std::array{816 * s, 817 * s}));
    EXPECT_FLOAT_EQ(line.g, 42 / 255.0f);
    // Three video tracks: lane 0 (top, y 828) is the third, where the clip lies.
    const auto& c = rects[2];
    EXPECT_NEAR(c.x0, 295.2 * s, 1e-3 * s);
    EXPECT_NEAR(c.x1, 719 * s, 1e-3 * s);
    EXPECT_FLOAT_EQ(c.y0, 828 * s);
    EXPECT_FLOAT_EQ(c.y1, 846 * s);
    EXPECT_FLOAT_EQ(c.b, 58 / 255.0f);
    const auto& head = rects[3];
    EXPECT_NEAR(head.x0, 365 * s, 1e-3 * s);
    EXPECT_NEAR(head.x1, 367 * s, 1e-3 * s);
    EXPECT_FLOAT_EQ(head.y0, 820 * s);
    EXPECT_FLOAT_EQ(head.y1, 896 * s);
    EXPECT_EQ((std::array{head.r, head.g, head.b, head.a}), (std::array{1.0f, 1.0f, 1.0f, 1.0f}));
  }
}

TEST(WindowGeometry, LanesColoursAndTheEmptyStrip) {
  const window::Area area{1440, 900, 1};
  // The first track's clips in the bottom lane, the colours alternating over all clips drawn.
  auto p = project({track("v1", {clip("a", "placeholder", 0, 1), clip("b", "placeholder", 1, 1)}),
                    track("v2", {clip("c", "placeholder", 0, 1), clip("x", "video", 0, 1)}),
                    track("v3", {clip("d", "placeholder", 0, 1)})});
  p.timeline.tracks[2].disabled = true;  // not a lane
  const auto rects = window::strip_rects(area, p, 2, 0);
  ASSERT_EQ(rects.size(), 6u);  // the video clip without a file is no visual clip
  // Two lanes of (60 − 3) / 2 = 28.5.
  EXPECT_FLOAT_EQ(rects[2].y0, 828 + 28.5f + 3);
  EXPECT_FLOAT_EQ(rects[3].y0, 828 + 28.5f + 3);
  EXPECT_FLOAT_EQ(rects[4].y0, 828);
  EXPECT_FLOAT_EQ(rects[4].y1, 828 + 28.5f);
  EXPECT_FLOAT_EQ(rects[2].r, 58 / 255.0f);
  EXPECT_FLOAT_EQ(rects[3].r, 74 / 255.0f);
  EXPECT_FLOAT_EQ(rects[4].r, 58 / 255.0f);
  // A very short clip is at least one pixel wide.
  auto tiny = project({track("v1", {clip("a", "placeholder", 1, 0.00001)})});
  const auto thin = window::strip_rects(area, tiny, 10, 0);
  EXPECT_FLOAT_EQ(thin[2].x1 - thin[2].x0, 1);

  // No video track: no clip rectangles; an empty project still places the playhead at the left.
  const auto none = window::strip_rects(area, project({track("a", {}, model::TrackType::audio)}), 0, 0);
  ASSERT_EQ(none.size(), 3u);
  EXPECT_FLOAT_EQ(none[2].x0, 11);
}

TEST(WindowGeometry, ScrubFractionAndNarrowWindows) {
  const window::Area area{1440, 900, 1};
  struct Case {
    float x;
    float fraction;
  } cases[] = {{0, 0}, {12, 0}, {720, 0.5f}, {1428, 1}, {1440, 1}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(window::scrub_fraction(area, c.x), c.fraction) << c.x;
  EXPECT_FALSE(window::in_strip(area, 815.5f));
  EXPECT_TRUE(window::in_strip(area, 816));

  // Narrower than its margins: no NaN for the position, a canvas of positive size.
  EXPECT_EQ(window::scrub_fraction({24, 900, 1}, 12), 0);
  EXPECT_EQ(window::scrub_fraction({20, 900, 1}, 15), 0);
  const auto canvas = window::canvas_rect({20, 20, 1}, 1920, 1080);
  EXPECT_GT(canvas.x1 - canvas.x0, 0);
  EXPECT_GT(canvas.y1 - canvas.y0, 0);
}

TEST(WindowTitle, Timecodes) {
  struct Case {
    double t, fps;
    const char* text;
  } cases[] = {{3661.5, 25, "01:01:01:13"}, {10, 29.97, "00:00:10:00"}, {-1, 25, "00:00:00:00"},
               {1, 1, "00:00:01:00"},       {NAN, 25, "00:00:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(window::timecode(c.t, c.fps), c.text) << c.t << " @ " << c.fps;
  EXPECT_TRUE(window::peak_ram().ends_with(" GB"));
}

// ---------------------------------------------------------------- the App

// An App with its window on the offscreen driver and a caption thread that
// counts its renders; its link runs on pipes nobody reads.
class FrameLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    if (::pipe(in_) != 0 || ::pipe(out_) != 0) std::abort();
    auto loop = platform::EventLoop::create();
    ASSERT_TRUE(loop) << loop.error();
    loop_ = std::move(*loop);
    link::Ends ends;
    ends.in = in_[0];
    ends.out = out_[1];
    ends.closed = [] {};
    auto outbox = link::start([](link::Incoming&&) { return true; }, ends);
    auto resolver = media::Resolver::create();
    ASSERT_TRUE(resolver);
    auto renders = renders_;
    auto text = textlayer::TextLayer::start(
        nullptr, [renders, real = textlayer::caption_render()](const model::Project& p, std::uint32_t w,
                                                                std::uint32_t h, const textlayer::FontBook& book,
                                                                double t) {
          ++*renders;
          return real(p, w, h, book, t);
        });
    ASSERT_TRUE(text);
    app_.emplace(AppInit{{}, std::move(*resolver), std::move(outbox), loop_->proxy(), exporter::default_runner(),
                         std::move(*text), {}});
    app_->resumed(*loop_);
    ASSERT_NE(app_->gpu(), nullptr);
    app_->set_clock([this] { return clock_; });
  }
  void TearDown() override {
    app_.reset();
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) ::close(fd);
  }

  // The frame loop runs in full, but nothing is drawn (drawing is costly on
  // a software GPU and these tests do not look at pixels).
  void hide() { app_->gpu()->window().set_visible(false); }

  // Draws frames until `done` holds; false when it never does.
  template <typename F>
  bool frames_until(F done) {
    for (int i = 0; i < 20000; ++i) {
      app_->frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  MediaRoot media_;
  std::shared_ptr<std::atomic<int>> renders_ = std::make_shared<std::atomic<int>>(0);
  Instant clock_ = platform::Clock::now();
  int in_[2];
  int out_[2];
  std::unique_ptr<platform::EventLoop> loop_;
  std::optional<App> app_;
};

// The threads of this process whose name begins with `prefix`.
int threads_named(const std::string& prefix) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name.starts_with(prefix) ? 1 : 0;
  }
  return n;
}

TEST_F(FrameLoop, TitleCountsOfflineSourcesAndMissingCompositionFrames) {
  app_->handle(link::LoadProject{project({track("v1", {clip("s", "image", 0, 5, MediaRoot::name(1, "png"))})})});
  app_->frame();
  app_->comps().begin("k", "key", 90, 30);
  for (int i = 0; i < 10; ++i) app_->comps().frame("key", i, "png");
  const auto title = app_->title(3661.5);
  EXPECT_TRUE(title.starts_with("proef — 01:01:01:13 / 00:00:05:00 — ")) << title;
  EXPECT_NE(title.find(" fps · "), std::string::npos) << title;
  EXPECT_NE(title.find(" · 0 decoders (0 hardware, 0.0 ms/frame) · 0 overgeslagen · piek-RAM "), std::string::npos)
      << title;
  EXPECT_TRUE(title.ends_with(" GB · geen audio · composities 10/90 frames · 1 bron(nen) offline")) << title;
  app_->comps().end("key");
  EXPECT_TRUE(app_->title(0).ends_with(" GB · geen audio · 1 bron(nen) offline")) << app_->title(0);
}

TEST_F(FrameLoop, SlotsLiveFourSecondsAfterTheirLastUse) {
  const auto video = MediaRoot::name(2, "mp4");
  ASSERT_EQ(media_.make(2, "mp4", "-f lavfi -i testsrc2=s=160x90:r=25:d=2 -c:v libx264 -pix_fmt yuv420p"), "");
  hide();
  app_->handle(link::LoadProject{
      project({track("v1", {clip("v", "video", 0, 2, video), clip("p", "placeholder", 2, 8)})})});
  app_->handle(link::Seek{0.5});
  ASSERT_TRUE(frames_until([&] { return app_->find_slot(slot_key("v", video)) && threads_named("decode ") >= 1; }));
  ASSERT_TRUE(app_->find_slot(slot_key("v", video))->decoder);

  app_->handle(link::Seek{5});
  const Instant last_use = clock_;
  clock_ = last_use + std::chrono::milliseconds(3900);
  app_->frame();
  EXPECT_NE(app_->find_slot(slot_key("v", video)), nullptr);
  clock_ = last_use + std::chrono::milliseconds(4000);
  app_->frame();
  EXPECT_EQ(app_->find_slot(slot_key("v", video)), nullptr);
  EXPECT_NE(app_->find_slot(slot_key("p", "")), nullptr);  // in view, stamped every frame
  for (int i = 0; threads_named("decode ") != 0; ++i) {
    ASSERT_LT(i, 60000) << "the decoder thread lives on";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A still whose staged file goes away is no longer stamped; when its slot
// is dropped the frame must not still hold it (the sanitizer build sees it).
TEST_F(FrameLoop, AStillRemovedDuringPlaybackIsDroppedBeforeTheFrameUsesIt) {
  const auto still = MediaRoot::name(5, "png");
  ASSERT_EQ(media_.make(5, "png", "-f lavfi -i color=c=red:s=64x36 -frames:v 1"), "");
  hide();
  app_->handle(link::LoadProject{project({track("v1", {clip("s", "image", 0, 10, still)})})});
  app_->handle(link::Play{0});
  ASSERT_TRUE(frames_until([&] {
    const Slot* slot = app_->find_slot(slot_key("s", still));
    return slot && slot->texture;
  }));
  std::filesystem::remove(media_.path(5, "png"));
  app_->frame();
  ASSERT_NE(app_->find_slot(slot_key("s", still)), nullptr);
  clock_ += std::chrono::seconds(4);
  app_->frame();
  EXPECT_EQ(app_->find_slot(slot_key("s", still)), nullptr);
  app_->frame();
  EXPECT_EQ(app_->offline(), std::vector<std::string>{still});
}

TEST_F(FrameLoop, PicturesAreUploadedOnlyWhenTheyChange) {
  const auto still = MediaRoot::name(3, "png");
  ASSERT_EQ(media_.make(3, "png", "-f lavfi -i color=c=blue:s=64x64 -frames:v 1"), "");
  auto p = project({track("v1", {clip("s", "image", 0, 5, still)}), track("v2", {clip("p", "placeholder", 0, 5)})});
  hide();
  app_->handle(link::LoadProject{p});
  app_->handle(link::Seek{1});
  ASSERT_TRUE(frames_until([&] { return app_->uploads() == 2; }));  // the still and the card
  for (int i = 0; i < 100; ++i) app_->frame();
  EXPECT_EQ(app_->uploads(), 2u);
  // Another canvas size: a new card, the still stays.
  p.settings.width = 1280;
  p.settings.height = 720;
  app_->handle(link::LoadProject{p});
  app_->frame();
  app_->frame();
  EXPECT_EQ(app_->uploads(), 3u);
}

// A seek into a clip whose decoder has no picture yet keeps the last
// picture up until the new one arrives: never a black frame in between.
TEST_F(FrameLoop, ASeekKeepsTheLastPictureUntilTheNewOneArrives) {
  ::setenv("STRANDEL_SOFTWARE", "1", 1);
  ASSERT_EQ(media_.make(5, "mp4", "-f lavfi -i color=c=blue:s=160x90:r=25:d=2 -c:v libx264 -pix_fmt yuv420p"), "");
  ASSERT_EQ(media_.make(6, "mp4", "-f lavfi -i color=c=red:s=160x90:r=25:d=2 -c:v libx264 -pix_fmt yuv420p"), "");
  enum class Seen { none, blue, red, black, other };
  Seen seen = Seen::none;
  std::vector<Seen> after_seek;
  bool seeking = false;
  app_->gpu()->set_frame_tap([&](std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& p) {
    const auto* px = &p[(static_cast<std::size_t>(h) / 2 * w + w / 2) * 4];
    seen = px[2] > 150 && px[0] < 100 ? Seen::blue
           : px[0] > 150 && px[2] < 100 ? Seen::red
           : px[0] < 30 && px[1] < 30 && px[2] < 30 ? Seen::black
                                                    : Seen::other;
    if (seeking) after_seek.push_back(seen);
  });
  app_->handle(link::LoadProject{project({track("v1", {clip("a", "video", 0, 2, MediaRoot::name(5, "mp4")),
                                                        clip("b", "video", 2, 2, MediaRoot::name(6, "mp4"))})},
                                         320, 180)});
  app_->handle(link::Seek{1});
  ASSERT_TRUE(frames_until([&] { return seen == Seen::blue; }));
  seeking = true;
  app_->handle(link::Seek{3});
  ASSERT_TRUE(frames_until([&] { return seen == Seen::red; }));
  ASSERT_FALSE(after_seek.empty());
  for (const Seen s : after_seek) EXPECT_TRUE(s == Seen::blue || s == Seen::red) << "a frame neither picture";
  EXPECT_EQ(after_seek.front(), Seen::blue);
}

TEST_F(FrameLoop, CaptionJobsFollowTheKeyTheSizeAndTheGeneration) {
  const auto still = MediaRoot::name(4, "png");
  ASSERT_EQ(media_.make(4, "png", "-f lavfi -i color=c=blue:s=192x108 -frames:v 1"), "");
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  app_->gpu()->set_frame_tap([&](std::uint32_t w, std::uint32_t, const std::vector<std::uint8_t>& p) {
    width = w;
    pixels = p;
  });
  // Pixels of the canvas that are not the blue still.
  const auto not_blue = [&] {
    int n = 0;
    for (std::uint32_t y = 20; y < 800; y += 4) {
      for (std::uint32_t x = 20; x < 1420; x += 4) {
        const auto* px = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
        n += (px[0] > 10 || px[1] > 10 || px[2] < 245) ? 1 : 0;
      }
    }
    return n;
  };

  auto plain = project({track("v1", {clip("s", "image", 0, 5, still)})});
  app_->handle(link::LoadProject{plain});
  app_->handle(link::Seek{1});
  ASSERT_TRUE(frames_until([&] { return app_->uploads() == 1 && !pixels.empty() && not_blue() == 0; }));
  for (int i = 0; i < 3; ++i) app_->frame();
  EXPECT_EQ(app_->caption_jobs(), 0u);
  EXPECT_EQ(not_blue(), 0);

  auto text = clip("t", "text", 0, 5);
  text.text = "Hallo wereld";
  auto captioned = plain;
  captioned.timeline.tracks.push_back(track("t1", {text}, model::TrackType::text));
  app_->handle(link::LoadProject{captioned});
  ASSERT_TRUE(frames_until([&] { return not_blue() > 0; }));
  hide();
  for (int i = 0; i < 20; ++i) app_->frame();
  EXPECT_EQ(app_->caption_jobs(), 1u);
  EXPECT_EQ(renders_->load(), 1);

  // A new generation of the same project, then another canvas size: one job each.
  app_->handle(link::LoadProject{captioned});
  for (int i = 0; i < 20; ++i) app_->frame();
  EXPECT_EQ(app_->caption_jobs(), 2u);
  captioned.settings.width = 1280;
  captioned.settings.height = 720;
  app_->handle(link::LoadProject{captioned});
  for (int i = 0; i < 20; ++i) app_->frame();
  EXPECT_EQ(app_->caption_jobs(), 3u);
  // The caption thread renders the newest job it finds; older waiting ones it may skip.
  ASSERT_TRUE(frames_until([&] { return renders_->load() >= 2; }));
  EXPECT_LE(renders_->load(), 3);
}


// The page sends a composition's frames again after every project, under the
// key it chose before; what the window shows must follow the new pictures.
TEST_F(FrameLoop, ANewProjectShowsTheNewFramesOfAKeptKey) {
  ASSERT_EQ(media_.make(7, "png", "-f lavfi -i color=c=red:s=320x180 -frames:v 1"), "");
  ASSERT_EQ(media_.make(8, "png", "-f lavfi -i color=c=blue:s=320x180 -frames:v 1"), "");
  const auto bytes = [&](int n) {
    std::ifstream in(media_.path(n, "png"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  enum class Seen { none, red, blue, other };
  Seen seen = Seen::none;
  app_->gpu()->set_frame_tap([&](std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& p) {
    const auto* px = &p[(static_cast<std::size_t>(h) / 2 * w + w / 2) * 4];
    seen = px[0] > 150 && px[2] < 100 ? Seen::red : px[2] > 150 && px[0] < 100 ? Seen::blue : Seen::other;
  });
  const auto p = project({track("v1", {clip("g", "graphics", 0, 5)})}, 320, 180);
  app_->handle(link::LoadProject{p});
  app_->handle(link::Seek{1});
  app_->handle(link::CompBegin{"g", "title", 1, 25});
  app_->handle(link::CompFrame{"title", bytes(7), 0});
  app_->handle(link::CompEnd{"title"});
  ASSERT_TRUE(frames_until([&] { return seen == Seen::red; }));

  app_->handle(link::LoadProject{p});
  app_->handle(link::CompBegin{"g", "title", 1, 25});
  app_->handle(link::CompFrame{"title", bytes(8), 0});
  app_->handle(link::CompEnd{"title"});
  ASSERT_TRUE(frames_until([&] { return app_->comps().cached("title", 0); }));
  app_->frame();
  EXPECT_EQ(seen, Seen::blue);
}

}  // namespace
}  // namespace player
