// The player's own window over the link: what the frame loop draws, the
// warnings it gives once, and the keyboard and mouse input.
#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app.h"

#include "support/driver.h"
#include "support/ffmpeg_fixture.h"
#include "support/window_control.h"

namespace player::testing {
namespace {

using test::MediaRoot;

json command(const std::string& type, double t) { return json{{"type", type}, {"t", t}}; }
json load(const json& project) { return json{{"type", "project"}, {"project", project}}; }

json clip(const std::string& id, const std::string& type, double start, double duration, const json& extra = {}) {
  json c = {{"id", id}, {"type", type}, {"startTime", start}, {"duration", duration}};
  if (extra.is_object()) c.update(extra);
  return c;
}

json video_track(const std::string& id, json clips) {
  return {{"id", id}, {"type", "video"}, {"clips", std::move(clips)}};
}

json project_of(json tracks, double fps = 25, int width = 1920, int height = 1080) {
  return {{"name", "proef"},
          {"settings", {{"width", width}, {"height", height}, {"fps", fps}}},
          {"timeline", {{"tracks", std::move(tracks)}}}};
}

// Counts the occurrences of `text` in `haystack`.
std::size_t count(const std::string& haystack, const std::string& text) {
  std::size_t n = 0;
  for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++n;
  return n;
}

// 1920×1080 in the 1440×900 window: the canvas is (16, 12) to (1424, 804).
constexpr std::uint32_t kLeft = 368, kRight = 1072, kMiddle = 408;
// What a missing source is told with: the app stages every file the player may read.
const std::string kNotStaged = " (staat niet in de mediamap die de app klaarzet)";

TEST(WindowFrame, VideoUnderAStillAndPlaybackPastAMissingSource) {
  WindowControl control;
  Driver player(control.options());
  // Red and green for a second each, then three of blue; the clip starts one
  // second in. The long blue stretch leaves a loaded machine's late frames
  // time to show it before the clip ends.
  const auto video = MediaRoot::name(1, "mp4");
  ASSERT_EQ(test::ffmpeg("-f lavfi -i color=c=red:s=320x180:r=25:d=1 -f lavfi -i color=c=0x00FF00:s=320x180:r=25:d=1 "
                         "-f lavfi -i color=c=blue:s=320x180:r=25:d=3 -filter_complex "
                         "\"[0][1][2]concat=n=3:v=1,scale=out_color_matrix=bt709:out_range=tv,format=yuv420p\" "
                         "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -c:v libx264 -crf 1",
                         player.folder() / video),
            "");
  const auto still = MediaRoot::name(2, "png");
  ASSERT_EQ(test::ffmpeg("-f lavfi -i color=c=white:s=960x1080 -frames:v 1", player.folder() / still), "");
  const auto gone = MediaRoot::name(3, "mp4");

  ASSERT_TRUE(player.wait_for("hello"));
  control.open();
  ASSERT_TRUE(player.send(load(project_of(json::array(
      {video_track("v1", json::array({clip("v", "video", 0, 4, {{"file", video}, {"trimStart", 1.0}}),
                                      clip("g", "video", 4, 1, {{"file", gone}})})),
       video_track("v2", json::array({clip("i", "image", 0, 5, {{"file", still}, {"effects", {{"x", -480}}}})}))})))));
  ASSERT_TRUE(player.send(command("seek", 0.5)));

  // Paused: frames go on until both pictures have arrived.
  Shot shot;
  for (;;) {
    shot = control.shot(player);
    ASSERT_GT(shot.width, 0u);
    if (shot.t == 0.5 && shot.near(kLeft, kMiddle, 255, 255, 255) && shot.near(kRight, kMiddle, 0, 255, 0)) break;
  }
  EXPECT_EQ(shot.width, 1440u);
  EXPECT_EQ(shot.height, 900u);

  ASSERT_TRUE(player.send(command("play", 0.5)));
  for (;;) {
    shot = control.shot(player);
    ASSERT_GT(shot.width, 0u);
    if (!shot.playing) continue;
    EXPECT_TRUE(shot.near(kLeft, kMiddle, 255, 255, 255)) << shot.describe(kLeft, kMiddle);
    if (shot.near(kRight, kMiddle, 0, 0, 255)) break;
    ASSERT_TRUE(shot.near(kRight, kMiddle, 0, 255, 0)) << shot.describe(kRight, kMiddle);
    ASSERT_LT(shot.t, 4.0) << "never blue";
  }
  // The blue second of the source begins one second into the clip (one frame early at most).
  EXPECT_GE(shot.t, 0.96 - 1e-9);

  // The missing source is not drawn and playback runs on to the end.
  for (;;) {
    auto state = player.wait_for("state");
    ASSERT_TRUE(state);
    if ((*state)["playing"] == false) {
      EXPECT_EQ((*state)["t"], 4.96);
      break;
    }
  }
  shot = control.shot(player);
  EXPECT_TRUE(shot.near(kRight, kMiddle, 0, 0, 0)) << shot.describe(kRight, kMiddle);
  EXPECT_TRUE(shot.near(kLeft, kMiddle, 255, 255, 255)) << shot.describe(kLeft, kMiddle);
  EXPECT_EQ(count(player.stderr_text(), "bronbestand niet gevonden: " + gone + kNotStaged), 1u);
}

// A still that takes long to load (held by the test) after a seek: the
// window keeps the picture it showed, for longer than an unused source
// lives, and never goes black before the new one is up.
TEST(WindowFrame, ASeekOntoASlowStillKeepsThePreviousPicture) {
  WindowControl control;
  auto options = control.options();
  const auto slow = MediaRoot::name(2, "jpg");
  options.env["QUILLMOOR_TEST_SLOW_STILL"] = slow;
  Driver player(options);
  const auto red = MediaRoot::name(1, "png");
  ASSERT_EQ(test::ffmpeg("-f lavfi -i color=c=red:s=1920x1080 -frames:v 1", player.folder() / red), "");
  ASSERT_EQ(test::ffmpeg("-f lavfi -i color=c=white:s=1920x1080 -frames:v 1 -q:v 2", player.folder() / slow), "");
  ASSERT_TRUE(player.wait_for("hello"));
  control.open();
  ASSERT_TRUE(player.send(load(project_of(json::array({video_track(
      "v1", json::array({clip("a", "image", 0, 1, {{"file", red}}), clip("b", "image", 1, 1, {{"file", slow}})}))})))));
  constexpr std::uint32_t kCentre = 720;
  ASSERT_TRUE(player.send(command("seek", 0.5)));
  Shot shot;
  do {
    shot = control.shot(player);
    ASSERT_GT(shot.width, 0u);
  } while (!(shot.t == 0.5 && shot.near(kCentre, kMiddle, 255, 0, 0)));

  ASSERT_TRUE(player.send(command("seek", 1.5)));
  do {
    shot = control.shot(player);
    ASSERT_TRUE(shot.near(kCentre, kMiddle, 255, 0, 0)) << shot.describe(kCentre, kMiddle);
  } while (shot.t != 1.5);
  // Past the life of a source nobody asks for.
  std::this_thread::sleep_for(std::chrono::milliseconds((App::kSlotLifeSeconds + 1) * 1000 + 500));
  shot = control.shot(player);
  EXPECT_EQ(shot.t, 1.5);
  EXPECT_TRUE(shot.near(kCentre, kMiddle, 255, 0, 0)) << shot.describe(kCentre, kMiddle);

  std::ofstream(player.folder() / (slow + ".open")).flush();
  for (;;) {
    shot = control.shot(player);
    if (shot.near(kCentre, kMiddle, 255, 255, 255, 6)) break;
    ASSERT_TRUE(shot.near(kCentre, kMiddle, 255, 0, 0)) << shot.describe(kCentre, kMiddle);
  }
}

TEST(WindowFrame, OfflineStillsAndMissingCompositionsAreWarnedOnce) {
  WindowControl control;
  Driver player(control.options());
  const auto still = MediaRoot::name(4, "png");
  ASSERT_TRUE(player.wait_for("hello"));
  control.open();
  ASSERT_TRUE(player.send(load(project_of(json::array(
      {video_track("v1", json::array({clip("s", "image", 0, 5, {{"file", still}}),
                                      clip("k", "composition", 0, 5)}))})))));
  ASSERT_TRUE(player.send(command("play", 0)));
  for (int i = 0; i < 20; ++i) control.shot(player);
  ASSERT_TRUE(player.send(command("seek", 1)));
  for (int i = 0; i < 10; ++i) control.shot(player);
  const auto text = player.stderr_text();
  EXPECT_EQ(count(text, "afbeelding niet gevonden: " + still + kNotStaged), 1u) << text;
  EXPECT_EQ(count(text, "vormen/compositie k staat in beeld, maar Strandel heeft er nog geen beelden voor gestuurd"),
            1u)
      << text;
}

TEST(WindowFrame, TheStripAndTheCanvasInTheBackBuffer) {
  WindowControl control;
  Driver player(control.options());
  ASSERT_TRUE(player.wait_for("hello"));
  control.open();
  ASSERT_TRUE(
      player.send(load(project_of(json::array({video_track("v1", json::array({clip("a", "placeholder", 2, 3)}))}), 25))));
  // Nothing shows at 0: the canvas is black over the cleared window, the strip below.
  Shot shot;
  for (;;) {
    shot = control.shot(player);
    if (shot.near(600, 850, 58, 58, 58, 0)) break;  // the loaded project's clip is in the strip
  }
  EXPECT_TRUE(shot.near(720, 408, 0, 0, 0, 0)) << shot.describe(720, 408);
  EXPECT_TRUE(shot.near(720, 5, 11, 11, 11, 0)) << shot.describe(720, 5);
  EXPECT_TRUE(shot.near(5, 850, 22, 22, 22, 0)) << shot.describe(5, 850);
  EXPECT_TRUE(shot.near(700, 816, 42, 42, 42, 0)) << shot.describe(700, 816);
  EXPECT_TRUE(shot.near(12, 850, 255, 255, 255, 0)) << shot.describe(12, 850);
}

// A 5 s, 25 fps project with clips [0, 2) and [2, 5): cut points 0, 2 and 5.
class WindowInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(player_.wait_for("hello"));
    control_.open();
    ASSERT_TRUE(player_.send(load(project_of(
        json::array({video_track("v1", json::array({clip("a", "placeholder", 0, 2), clip("b", "placeholder", 2, 3)}))}),
        25, 640, 360))));
  }

  // Sends one key at position `from` (paused) and returns the state it causes.
  json key_at(double from, int sym, bool shift = false) {
    seek(from);
    control_.key(sym, shift);
    auto state = player_.wait_for("state");
    EXPECT_TRUE(state);
    return state ? *state : json();
  }

  void seek(double t) {
    EXPECT_TRUE(player_.send(command("seek", t)));
    WindowControl::settle(player_);
  }
  // Waits until playback from t has begun.
  void play(double t) {
    EXPECT_TRUE(player_.send(command("play", t)));
    for (;;) {
      auto state = player_.wait_for("state");
      ASSERT_TRUE(state);
      if ((*state)["playing"] == true) break;
    }
  }

  WindowControl control_;
  Driver player_{control_.options()};
};

TEST_F(WindowInput, TransportKeysMoveAndSendOneStateEach) {
  struct Case {
    double from;
    int sym;
    bool shift;
    double to;
  };
  const Case cases[] = {
      {1.0, SDLK_RIGHT, false, 1.04}, {1.0, SDLK_RIGHT, true, 2.0}, {0.0, SDLK_LEFT, false, 0.0},
      {1.0, SDLK_DOWN, false, 2.0},   {4.96, SDLK_DOWN, false, 4.96}, {3.0, SDLK_UP, false, 2.0},
      {1.0, SDLK_UP, false, 0.0},     {3.0, SDLK_HOME, false, 0.0},  {1.0, SDLK_END, false, 4.96},
  };
  for (const auto& c : cases) {
    const auto state = key_at(c.from, c.sym, c.shift);
    EXPECT_NEAR(state["t"].get<double>(), c.to, 1e-9) << c.from << " key " << c.sym;
    EXPECT_EQ(state["playing"], false);
  }
  // A letter key sends nothing: the next state is the one of the Home key after it.
  control_.key(SDLK_a);
  const auto state = key_at(3.0, SDLK_HOME);
  EXPECT_EQ(state["t"], 0.0);
}

TEST_F(WindowInput, ArrowStepsPauseAndCutKeysKeepPlaying) {
  // Cuts at 0, 2 and 600: playback from 1 s never reaches the end before
  // the key is handled, however slowly a busy machine draws the first frames.
  ASSERT_TRUE(player_.send(load(project_of(
      json::array({video_track("v1", json::array({clip("a", "placeholder", 0, 2), clip("b", "placeholder", 2, 598)}))}),
      25, 640, 360))));
  for (int sym : {SDLK_UP, SDLK_DOWN, SDLK_HOME, SDLK_END}) {
    play(1.0);
    control_.key(sym);
    // States of the frame loop come too. The jump shows as the first state
    // past the cut forward, or back before 1 s where playback began; its time
    // has run on from the cut by however long a busy machine took to send it.
    const double target = sym == SDLK_UP ? 0.0 : sym == SDLK_DOWN ? 2.0 : sym == SDLK_HOME ? 0.0 : 599.96;
    const bool back = target < 1.0;
    for (;;) {
      auto state = player_.wait_for("state");
      ASSERT_TRUE(state);
      ASSERT_EQ((*state)["playing"], true) << sym;
      const double t = (*state)["t"];
      if (back ? t < 1.0 : t >= target - 1e-9) {
        EXPECT_GE(t, target - 1e-9) << sym;
        break;
      }
    }
  }
  for (int sym : {SDLK_LEFT, SDLK_RIGHT}) {
    play(1.0);
    control_.key(sym);
    for (;;) {
      auto state = player_.wait_for("state");
      ASSERT_TRUE(state);
      if ((*state)["playing"] == false) break;
    }
  }
}

TEST_F(WindowInput, PressingInTheStripScrubs) {
  // The strip begins at y 816; x 12 to 1428 spans the timeline.
  seek(3.0);
  control_.line("press 5 850");
  auto state = player_.wait_for("state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["t"], 0.0);
  control_.line("release 5 850");

  play(1.0);
  control_.line("press 1435 850");
  for (;;) {
    state = player_.wait_for("state");
    ASSERT_TRUE(state);
    if ((*state)["playing"] == false) break;
  }
  EXPECT_NEAR((*state)["t"].get<double>(), 4.96, 1e-9);
  // Dragging while the button is held moves the position; the release ends it.
  control_.line("move 720 400");
  state = player_.wait_for("state");
  ASSERT_TRUE(state);
  EXPECT_NEAR((*state)["t"].get<double>(), 2.5, 1e-6);
  control_.line("release 720 400");

  // A press above the strip changes nothing: the next state is the End key's.
  seek(1.0);
  control_.line("press 100 815");
  control_.line("release 100 815");
  control_.key(SDLK_RIGHT);
  state = player_.wait_for("state");
  ASSERT_TRUE(state);
  EXPECT_NEAR((*state)["t"].get<double>(), 1.04, 1e-9);
}

TEST_F(WindowInput, CloseRequestEndsThePlayerWithZero) {
  control_.line("close");
  EXPECT_EQ(player_.wait_exit(), 0);
}

}  // namespace
}  // namespace player::testing
