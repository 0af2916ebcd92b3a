/*
 * Checks the App's state directly after each handler call, with no second process and no messages
 * read back. The fixture makes the event loop, the link and the resolver first, since the App is
 * built from them, and then resumes it so that it has a window to test. One test covers streaming,
 * the other the clock.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "app.h"
#include "support/test_support.h"

namespace player {
namespace {

// An App with its window on the offscreen driver, driven by calling its
// handlers; its link runs on pipes nobody writes.
class AppInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    ::setenv("QUILLMOOR_MEDIA_ROOT", folder_.path().c_str(), 1);
    // The link reads from in_[0] and writes to out_[1]. The fixture keeps in_[1] open, so the link
    // sees no end of input during a test.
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
    app_.emplace(AppInit{{}, std::move(*resolver), std::move(outbox), loop_->proxy(), exporter::default_runner(), nullptr, {}});
    app_->resumed(*loop_);
    ASSERT_NE(app_->gpu(), nullptr);
  }

  quillmoor::test::TempDir folder_;
  int in_[2];
  int out_[2];
  std::unique_ptr<platform::EventLoop> loop_;
  // Declared after loop_ and so destroyed before it, while the loop whose proxy it was given still
  // exists.
  std::optional<App> app_;
};

TEST_F(AppInProcess, StreamingHidesTheWindowAndHoldsOneActivity) {
  EXPECT_TRUE(app_->gpu()->window().visible());
  app_->handle(link::SetStream{true, 1920, 1080});
  // A second start while streaming takes the new size but must not add a second activity.
  app_->handle(link::SetStream{true, 640, 360});
  EXPECT_TRUE(app_->streaming());
  EXPECT_FALSE(app_->gpu()->window().visible());
  EXPECT_EQ(appnap::imp::Activity::held(), 1u);
  EXPECT_EQ(app_->preview_size(), (std::pair<std::uint32_t, std::uint32_t>{640, 360}));

  // The stop message carries a size as well, and the preview takes it.
  app_->handle(link::SetStream{false, 800, 600});
  EXPECT_FALSE(app_->streaming());
  EXPECT_TRUE(app_->gpu()->window().visible());
  EXPECT_EQ(appnap::imp::Activity::held(), 0u);
  EXPECT_EQ(app_->preview_size(), (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
}

TEST_F(AppInProcess, ClockClampsAndRestartsAtTheEnd) {
  strandel::model::Project p;
  p.settings.fps = 25;
  strandel::model::Track track;
  track.id = "v";
  strandel::model::Clip clip;
  clip.id = "c";
  clip.type = "placeholder";
  clip.start_time = 0;
  clip.duration = 10;
  track.clips.push_back(clip);
  p.timeline.tracks.push_back(track);
  app_->handle(link::LoadProject{p});
  ASSERT_DOUBLE_EQ(app_->duration(), 10);
  EXPECT_EQ(app_->clamp(-1), 0);
  // The highest position is the start of the last frame: 10 - 1/25 = 9.96.
  EXPECT_DOUBLE_EQ(app_->clamp(50), 9.96);
  EXPECT_EQ(app_->generation(), 1u);

  app_->handle(link::Seek{12});
  EXPECT_FALSE(app_->playing());
  EXPECT_DOUBLE_EQ(app_->position(), 9.96);
  // Past the start of the last frame, so play begins again at 0. The clock is already running,
  // hence only an upper bound on the time.
  app_->handle(link::Play{9.97});
  EXPECT_TRUE(app_->playing());
  EXPECT_LT(app_->current_time(), 5);
  // Pause brings its own time, which replaces wherever the clock had got to.
  app_->handle(link::Pause{3});
  EXPECT_FALSE(app_->playing());
  EXPECT_EQ(app_->current_time(), 3);
}

}  // namespace
}  // namespace player
