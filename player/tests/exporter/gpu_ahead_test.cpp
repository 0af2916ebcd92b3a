#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "exporter/file_probe.h"
#include "support/driver.h"
#include "support/ffmpeg_fixture.h"

// The export's GPU context is made ahead of the export, by the player test
// host's seams held back or failed at will, through the real program.
namespace player::testing {
namespace {

json options() {
  return {{"audioBitrate", "192k"}, {"codec", "h264"},    {"crf", 23},          {"fps", "original"},
          {"loopOnly", false},      {"mode", "crf"},      {"muteAudio", false}, {"resolution", "original"},
          {"videoBitrate", "8M"}};
}

Driver::Options host(std::map<std::string, std::optional<std::string>> env) {
  Driver::Options o;
  o.program = PLAYER_TEST_HOST;
  o.env = std::move(env);
  o.env["STRANDEL_SOFTWARE"] = "1";
  o.env["QUILLMOOR_TEST_RUNNER"] = std::nullopt;  // the real export
  return o;
}

// One second of a still the compositor draws over black.
json still_project(const std::string& file) {
  return {{"name", "vooraf"},
          {"settings", {{"width", 320}, {"height", 240}, {"fps", 30}}},
          {"timeline",
           {{"tracks", json::array({{{"id", "v1"},
                                     {"type", "video"},
                                     {"clips", json::array({{{"id", "c1"}, {"type", "image"}, {"file", file},
                                                             {"startTime", 0}, {"duration", 1}}})}}})}}}};
}

bool has_thread_named(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) return true;
  }
  return false;
}

// How far the middle frame of `file` is from the still's colour, a channel.
double off_the_still(const std::filesystem::path& file) {
  const auto rgb = test::frame_rgb(file, 15);
  if (rgb.size() != 320u * 240 * 3) return 255;
  double off = 0;
  for (std::size_t k = 0; k < rgb.size(); k += 3) {
    off += std::abs(rgb[k] - 0x20) + std::abs(rgb[k + 1] - 0x50) + std::abs(rgb[k + 2] - 0xC0);
  }
  return off / static_cast<double>(rgb.size());
}

// Asked before its context is made, the export waits for it on its own
// thread (no file yet) and then draws with it; the next export of the
// session finds a new one made and draws the same.
TEST(ExportGpuAhead, AnExportAskedBeforeItsContextIsMadeWaitsForItAndDrawsWithIt) {
  Driver player(host({{"QUILLMOOR_TEST_SLOW_GPU", "1"}}));
  const auto& folder = player.folder();
  const auto still = test::MediaRoot::name(1, "png");
  ASSERT_EQ(test::ffmpeg("-f lavfi -i color=c=0x2050C0:s=320x240 -frames:v 1", folder / still), "");
  ASSERT_TRUE(player.wait_for("hello"));
  ASSERT_TRUE(player.send({{"type", "project"}, {"project", still_project(still)}}));
  ASSERT_TRUE(player.send({{"type", "export"}, {"options", options()}}));
  // The export's thread runs and waits for the context.
  while (!has_thread_named(player.pid(), "export")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(has_thread_named(player.pid(), "export-gpu"));
  const auto file = folder / "output.mp4";
  EXPECT_FALSE(std::filesystem::exists(file)) << "no file before the context is there";
  std::ofstream(folder / "gpu.open").flush();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "waited for" : "made after the first export");
    if (round == 1) {
      ASSERT_TRUE(player.send({{"type", "export"}, {"options", options()}}));
    }
    std::vector<json> before;
    const auto done = player.wait_for("export-done", &before);
    ASSERT_TRUE(done) << player.stderr_text();
    std::vector<int> counts;
    for (const auto& m : before) {
      if (m["type"] == "export-progress") counts.push_back(m["done"]);
    }
    EXPECT_EQ(counts, (std::vector<int>{10, 20, 30}));
    const auto info = test::probe(file);
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["streams"][0]["nb_read_frames"], "30");
    EXPECT_LT(off_the_still(file), 8);
  }
  player.close_input();
  EXPECT_EQ(player.wait_exit(), 0);
}

// A context that could not be made ends each export with its error before
// the file is made; the player goes on.
TEST(ExportGpuAhead, AContextThatCouldNotBeMadeEndsTheExportBeforeItsFile) {
  Driver player(host({{"QUILLMOOR_TEST_GPU_FAILS", "gpu: EGL: geen scherm zonder venster"}}));
  const auto still = test::MediaRoot::name(1, "png");
  ASSERT_EQ(test::ffmpeg("-f lavfi -i color=c=0x2050C0:s=320x240 -frames:v 1", player.folder() / still), "");
  ASSERT_TRUE(player.wait_for("hello"));
  ASSERT_TRUE(player.send({{"type", "project"}, {"project", still_project(still)}}));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(player.send({{"type", "export"}, {"options", options()}}));
    const auto failed = player.wait_for("export-failed");
    ASSERT_TRUE(failed) << player.stderr_text();
    EXPECT_EQ(*failed, (json{{"error", "gpu: EGL: geen scherm zonder venster"}, {"type", "export-failed"}}));
    EXPECT_FALSE(std::filesystem::exists(player.folder() / "output.mp4"));
  }
  ASSERT_TRUE(player.send({{"type", "play"}, {"t", 0}}));
  EXPECT_TRUE(player.wait_for("state"));
}

}  // namespace
}  // namespace player::testing
