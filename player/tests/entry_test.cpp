#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/driver.h"
#include "support/ffmpeg_fixture.h"
#include "support/window_control.h"

namespace player::testing {
namespace {

namespace qlink = quillmoor::link;

std::string limits_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Max file size")) return line;
  }
  return {};
}

TEST(Entry, WrongCommandLineExitsTwoWritingNothing) {
  const std::vector<std::vector<std::string>> cases = {{}, {"--quillmoor-ipc", "--quillmoor-ipc"}, {"--other"}};
  for (const auto& args : cases) {
    Driver player(Driver::with_args(args));
    EXPECT_FALSE(player.read()) << args.size();
    EXPECT_EQ(player.wait_exit(), 2) << args.size();
  }
}

TEST(Entry, FirstFrameIsTheHelloAndTheLimitIsSet) {
  Driver player;
  auto frame = player.read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, 0);
  const std::string prefix = R"({"type":"hello","version":"0.1.0","build":"quillmoor-player-2","protocol":3,"gpu":")";
  ASSERT_TRUE(frame->body.starts_with(prefix)) << frame->body;
  EXPECT_TRUE(frame->body.ends_with(R"x( (OpenGL)"})x")) << frame->body;
  EXPECT_NE(frame->body.find("llvmpipe"), std::string::npos) << frame->body;

  const auto limit = limits_line(player.pid());
  EXPECT_NE(limit.find("1073741824           1073741824"), std::string::npos) << limit;

  EXPECT_TRUE(player.wait_stderr("Strandel gekoppeld"));
  EXPECT_NE(player.stderr_text().find("project «»: 1920×1080 @ 30 fps, 0.0 s, 0 beeldclips"), std::string::npos)
      << player.stderr_text();
  player.close_input();
  EXPECT_FALSE(player.read());
  EXPECT_EQ(player.wait_exit(), 0);
}

TEST(Entry, WarnLevelHidesTheInfoLines) {
  Driver player(Driver::with_env({{"QUILLMOOR_LOG", "warn"}}));
  ASSERT_TRUE(player.wait_for("hello"));
  player.close_input();
  EXPECT_EQ(player.wait_exit(), 0);
  player.wait_stderr("never written");
  EXPECT_EQ(player.stderr_text().find("beeldclips"), std::string::npos) << player.stderr_text();
  EXPECT_EQ(player.stderr_text().find("gekoppeld"), std::string::npos) << player.stderr_text();
}

TEST(Entry, MediaRootUnsetStopsTheStart) {
  Driver player(Driver::with_env({{"QUILLMOOR_MEDIA_ROOT", std::nullopt}}));
  EXPECT_FALSE(player.read());
  EXPECT_NE(player.wait_exit(), 0);
  EXPECT_TRUE(player.wait_stderr("Parent media root"));
  // The file-size limit comes first; a stopped start leaves no way to read
  // it, so the running player above is where it is checked.
}

TEST(Entry, WithoutGl45NoHelloAndANormalEnd) {
  Driver player(Driver::with_env({{"MESA_GL_VERSION_OVERRIDE", "3.3"}}));
  EXPECT_FALSE(player.read());
  EXPECT_EQ(player.wait_exit(), 0);
  EXPECT_TRUE(player.wait_stderr("geen GPU-adapter: ")) << player.stderr_text();
}

std::string length(std::uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

// After frames the player must skip, a "log" still reaches it: the link goes on.
TEST(Entry, SkippedFramesLeaveTheLinkUp) {
  Driver player;
  ASSERT_TRUE(player.wait_for("hello"));
  ASSERT_TRUE(player.send_bytes(length(1) + std::string(1, '\0')));                 // empty text
  ASSERT_TRUE(player.send_frame(static_cast<qlink::Kind>(2), R"({"type":"log","text":"twee"})"));
  ASSERT_TRUE(player.send_frame(qlink::Kind::text, "{\"type\":\"log\",\"text\":\"\xff\"}"));  // not UTF-8
  ASSERT_TRUE(player.send(json{{"type", "log"}, {"text", "nog hier"}}));
  EXPECT_TRUE(player.wait_stderr("Strandel: nog hier"));
  const auto err = player.stderr_text();
  EXPECT_EQ(err.find("Strandel: twee"), std::string::npos);
  // The largest frame the player takes is read whole; the link then goes on.
  std::string big = length(16'777'217) + std::string(1, '\x01') + std::string(16'777'216, ' ');
  ASSERT_TRUE(player.send_bytes(big));
  ASSERT_TRUE(player.send(json{{"type", "log"}, {"text", "na het grote frame"}}));
  EXPECT_TRUE(player.wait_stderr("Strandel: na het grote frame"));
  player.close_input();
  EXPECT_EQ(player.wait_exit(), 0);
}

TEST(Entry, BadLengthsEndThePlayerWithZero) {
  for (std::uint32_t n : {16'777'218u, 0u}) {
    Driver player;
    ASSERT_TRUE(player.wait_for("hello"));
    ASSERT_TRUE(player.send_bytes(length(n)));
    EXPECT_FALSE(player.read()) << n;
    EXPECT_EQ(player.wait_exit(), 0) << n;
  }
}

TEST(Entry, ClosedOutputEndsThePlayerWithZero) {
  Driver player;
  ASSERT_TRUE(player.wait_for("hello"));
  // The app stops reading; the state messages of playback then fail to go
  // out and end the player.
  player.close_output();
  ASSERT_TRUE(player.send(json{{"type", "project"}, {"project", project(10, 25)}}));
  ASSERT_TRUE(player.send(json{{"type", "play"}, {"t", 0}}));
  EXPECT_EQ(player.wait_exit(), 0);
}

// The names of the player's threads now.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

bool has_thread(pid_t pid, std::string_view prefix) {
  for (const auto& name : thread_names(pid))
    if (name.starts_with(prefix)) return true;
  return false;
}

// The player ends while a clip plays and an export runs, by the end of the
// link or by the window's close with the link still open: it stops its
// workers, joins them and exits with 0.
TEST(Entry, EndingMidDecodeAndMidExportStopsEveryWorker) {
  for (const bool by_window : {false, true}) {
    SCOPED_TRACE(by_window ? "window closed" : "link ended");
    WindowControl control;
    auto options = control.options();
    options.env.erase("QUILLMOOR_TEST_RUNNER");  // the real export
    options.env["STRANDEL_SOFTWARE"] = "1";
    Driver player(options);
    const auto clip = test::MediaRoot::name(1, "mp4");
    ASSERT_EQ(test::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=30 -t 30 -c:v libx264 -preset ultrafast "
                           "-pix_fmt yuv420p",
                           player.folder() / clip),
              "");
    const json project = {
        {"settings", {{"width", 320}, {"height", 240}, {"fps", 30}}},
        {"timeline",
         {{"tracks", json::array({{{"id", "v1"},
                                   {"type", "video"},
                                   {"clips", json::array({{{"id", "c1"}, {"type", "video"}, {"file", clip},
                                                           {"startTime", 0}, {"duration", 30}}})}}})}}}};
    ASSERT_TRUE(player.wait_for("hello"));
    control.open();
    ASSERT_TRUE(player.send(json{{"type", "project"}, {"project", project}}));
    ASSERT_TRUE(player.send(json{{"type", "play"}, {"t", 0}}));
    ASSERT_TRUE(player.wait_for("state"));
    ASSERT_TRUE(player.send(json{{"type", "export"},
                                 {"options", {{"audioBitrate", "192k"}, {"codec", "h264"}, {"crf", 23},
                                              {"fps", "original"}, {"loopOnly", false}, {"mode", "crf"},
                                              {"muteAudio", false}, {"resolution", "original"},
                                              {"videoBitrate", "8M"}}}}));
    ASSERT_TRUE(player.wait_for("export-progress"));
    // Mid-decode and mid-export: the window's decoder and the export run now.
    EXPECT_TRUE(has_thread(player.pid(), "decode ")) << json(thread_names(player.pid())).dump();
    EXPECT_TRUE(has_thread(player.pid(), "export")) << json(thread_names(player.pid())).dump();
    if (by_window) {
      control.line("close");
    } else {
      player.close_input();
    }
    EXPECT_EQ(player.wait_exit(), 0);
    // Its standard error has closed: nothing of the player runs on.
    EXPECT_FALSE(player.wait_stderr("never written"));
    EXPECT_EQ(player.stderr_text().find("export klaar"), std::string::npos) << player.stderr_text();
  }
}

}  // namespace
}  // namespace player::testing
