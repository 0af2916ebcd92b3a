// How the player spends the machine: a paused player sleeps, and a burst of
// commands is handled whole before one frame is drawn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app.h"
#include "support/driver.h"
#include "support/ffmpeg_fixture.h"
#include "support/window_control.h"
#include "support/x_server.h"
#include "window/geometry.h"

namespace player::testing {
namespace {

using test::MediaRoot;
namespace qlink = quillmoor::link;

json load(const json& project) { return json{{"type", "project"}, {"project", project}}; }

json clip(const std::string& id, const std::string& type, double start, double duration, const json& extra = {}) {
  json c = {{"id", id}, {"type", type}, {"startTime", start}, {"duration", duration}};
  if (extra.is_object()) c.update(extra);
  return c;
}

json track(const std::string& id, const std::string& type, json clips) {
  return {{"id", id}, {"type", type}, {"clips", std::move(clips)}};
}

json project_of(json tracks) {
  return {{"name", "proef"},
          {"settings", {{"width", 1280}, {"height", 720}, {"fps", 25}}},
          {"timeline", {{"tracks", std::move(tracks)}}}};
}

// CPU seconds the process has used, all its threads together.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the parenthesised name; utime and stime are the 12th and 13th of them.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stoull(field);
    if (i == 13) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The window frames the test host has drawn so far.
unsigned long frames_drawn(WindowControl& control, Driver& player, const std::string& tag) {
  control.line("frames " + tag);
  const std::string head = "frames " + tag + " ";
  if (!player.wait_stderr(head)) return 0;
  for (;;) {
    const auto text = player.stderr_text();
    const auto at = text.find(head);
    const auto end = text.find('\n', at);
    if (end != std::string::npos) return std::stoul(text.substr(at + head.size(), end - at - head.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The canvas of a 1280×720 project in the 1440×900 window.
gpu::Rect canvas() { return window::canvas_rect(window::Area{1440, 900, 1}, 1280, 720); }

TEST(PlayerPace, APausedPlayerWithAProjectSleeps) {
  // In a real X window, as on a desktop.
  quillmoor::testing::XServer display("1920x1080x24");
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";
  WindowControl control;
  auto options = control.options();
  options.env["SDL_VIDEODRIVER"] = "x11";
  options.env["DISPLAY"] = display.name();
  Driver player(options);
  // A picture, a source whose decoder never gives one (not a video at all)
  // and a caption: each worker has been asked for something.
  const auto video = MediaRoot::name(1, "mp4");
  ASSERT_EQ(test::ffmpeg("-f lavfi -i color=c=0x3366cc:s=1280x720:r=25:d=2 -c:v libx264 -pix_fmt yuv420p",
                         player.folder() / video),
            "");
  const auto broken = MediaRoot::name(2, "mp4");
  std::ofstream(player.folder() / broken) << std::string(4096, 'x');
  ASSERT_TRUE(player.wait_for("hello"));
  control.open();
  ASSERT_TRUE(player.send(load(project_of(json::array(
      {track("v1", "video", json::array({clip("v", "video", 0, 2, {{"file", video}})})),
       track("v2", "video", json::array({clip("b", "video", 0, 2, {{"file", broken}})})),
       track("t1", "text", json::array({clip("t", "text", 0, 2, {{"text", "Hallo wereld"}})}))})))));
  ASSERT_TRUE(player.send(json{{"type", "seek"}, {"t", 0.5}}));

  // On screen: the picture in the canvas's upper left quarter, away from the caption.
  const auto c = canvas();
  const auto x = static_cast<std::uint32_t>(c.x0 + (c.x1 - c.x0) / 4);
  const auto y = static_cast<std::uint32_t>(c.y0 + (c.y1 - c.y0) / 4);
  for (;;) {
    const auto shot = control.shot(player);
    ASSERT_GT(shot.width, 0u);
    if (shot.near(x, y, 0x33, 0x66, 0xcc, 16)) break;
  }

  const double before = cpu_seconds(player.pid());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double used = cpu_seconds(player.pid()) - before;
  // A player that redraws while nothing changes burns several cores; an
  // idle one sleeps, its GL threads included: a few per cent of a core at
  // most, however busy the machine.
  EXPECT_LT(used, 0.25) << used << " CPU seconds in 5 s";
}

TEST(PlayerPace, ACommandBurstIsHandledBeforeOneFrame) {
  WindowControl control;
  auto options = control.options();
  options.env["QUILLMOOR_TEST_RUNNER"] = "wait";
  Driver player(options);
  ASSERT_TRUE(player.wait_for("hello"));
  control.open();
  ASSERT_TRUE(player.send(load(project_of(json::array(
      {track("v1", "video", json::array({clip("p", "placeholder", 0, 5, {{"label", "proef"}})}))})))));
  ASSERT_TRUE(player.send(json{{"type", "export"}, {"options", {{"mode", "crf"}}}}));
  ASSERT_TRUE(player.wait_for("export-progress"));
  control.shot(player);
  const auto first = frames_drawn(control, player, "voor");

  // 2000 seeks and then the cancel, in one write, as a page's flood arrives.
  std::string burst;
  for (int i = 1; i <= 2000; ++i) {
    burst += qlink::encode_frame(qlink::Kind::text, json{{"type", "seek"}, {"t", i * 0.001}}.dump());
  }
  burst += qlink::encode_frame(qlink::Kind::text, R"({"type":"export-cancel"})");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(player.send_bytes(burst));
  const auto failed = player.wait_for("export-failed");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"], "geannuleerd");
  EXPECT_LT(took, 20.0);

  // The frame after the burst shows the newest seek.
  const auto shot = control.shot(player);
  EXPECT_DOUBLE_EQ(shot.t, 2.0);
  const auto drawn = frames_drawn(control, player, "na") - first;
  // One frame for the burst and the one asked for, and a frame for each
  // stretch the burst was allowed to hold the picture back.
  const auto allowed = 2 + static_cast<unsigned long>(took / App::kHoldAtMost);
  EXPECT_LE(drawn, allowed) << "in " << took << " s";
}

}  // namespace
}  // namespace player::testing
