#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/driver.h"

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

}  // namespace
}  // namespace player::testing
