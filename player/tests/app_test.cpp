/*
 * Runs the player as a separate program, sends it JSON commands and checks the messages, exit code
 * and error output that come back. Each such test waits for "hello" before its first command. The
 * flood test is the exception: it works on an ExportQueue inside the test process, where
 * allocations can be counted.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app.h"
#include "support/alloc_count.h"
#include "support/driver.h"

namespace player::testing {
namespace {

// The runner text decides what an export does: "count:95" reports up to 95 frames and finishes,
// "wait" goes on until it is cancelled, and "throw:" fails with the text after the colon.
Driver::Options host(const std::string& runner) {
  Driver::Options o;
  o.program = PLAYER_TEST_HOST;
  o.env["QUILLMOOR_TEST_RUNNER"] = runner;
  return o;
}

json command(const std::string& type, double t) { return json{{"type", type}, {"t", t}}; }
json load(const json& project) { return json{{"type", "project"}, {"project", project}}; }
json export_command() { return json{{"type", "export"}, {"options", {{"mode", "crf"}}}}; }

std::vector<json> states_in(const std::vector<json>& messages) {
  std::vector<json> out;
  for (const auto& m : messages) {
    if (m["type"] == "state") out.push_back(m);
  }
  return out;
}

// 10 s at 25 fps: the last frame starts at 9.96 s.
TEST(AppClock, PlaySeekAndTheEndOfTheTimeline) {
  // One frame an export, so that exports end at once and can serve as marks in the message stream
  // below.
  Driver player(host("count:1"));
  ASSERT_TRUE(player.wait_for("hello"));
  ASSERT_TRUE(player.send(load(project(10, 25))));
  ASSERT_TRUE(player.send(command("play", 2)));

  // While playing, states come from the frame loop, at least 0.1 s apart.
  std::vector<json> playing;
  while (playing.size() < 4) {
    auto m = player.wait_for("state");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["playing"], true);
    playing.push_back(*m);
  }
  EXPECT_GE(playing[0]["t"].get<double>(), 2.0);
  for (std::size_t i = 1; i < playing.size(); ++i) {
    // Slightly under 0.1, to leave room for rounding in the times.
    EXPECT_GE(playing[i]["t"].get<double>() - playing[i - 1]["t"].get<double>(), 0.0999) << i;
  }

  // A seek pauses: between two exports that follow it no state goes out.
  ASSERT_TRUE(player.send(command("seek", 4)));
  ASSERT_TRUE(player.send(export_command()));
  // States sent before the seek took hold are read past here, so they do not count as sent between
  // the exports.
  ASSERT_TRUE(player.wait_for("export-done"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a faulty clock would send meanwhile
  ASSERT_TRUE(player.send(export_command()));
  std::vector<json> between;
  // Collects what arrives before the second end. Export progress may be among it, so only the
  // states are checked.
  ASSERT_TRUE(player.wait_for("export-done", &between));
  EXPECT_TRUE(states_in(between).empty()) << json(between).dump();

  // Play inside the last frame starts from the beginning.
  ASSERT_TRUE(player.send(command("play", 9.97)));
  auto first = player.wait_for("state");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["playing"], true);
  // The clock runs on before the state is sent, so the test asks only for a time far from the end.
  EXPECT_LT((*first)["t"].get<double>(), 5.0) << first->dump();

  // Playback that reaches the end pauses on the last frame and says so.
  ASSERT_TRUE(player.send(command("play", 9.5)));
  // Reads raw frames, because the body is compared as text: this also fixes the order of the keys
  // and 9.96 without rounding noise. States that still say playing are skipped.
  for (;;) {
    auto frame = player.read();
    ASSERT_TRUE(frame);
    if (frame->body.find(R"("playing":false)") == std::string::npos) continue;
    EXPECT_EQ(frame->body, R"({"type":"state","t":9.96,"playing":false})");
    break;
  }
  // The end of its input is what makes the player leave, here with code 0.
  player.close_input();
  EXPECT_EQ(player.wait_exit(), 0);
}

TEST(AppClock, LoopRegionJumpsBackToItsStart) {
  Driver player;
  ASSERT_TRUE(player.wait_for("hello"));
  ASSERT_TRUE(player.send(load(project(10, 25, {{"loop", {{"in", 2}, {"out", 4}, {"enabled", true}}}}))));
  ASSERT_TRUE(player.send(command("play", 3.5)));
  for (;;) {
    auto m = player.wait_for("state");
    ASSERT_TRUE(m);
    ASSERT_EQ((*m)["playing"], true);
    const double t = (*m)["t"];
    // Play began at 3.5, so a smaller time can only come from the jump at 4 back to 2. The first
    // such state must lie within 0.1 s of the loop's start.
    if (t >= 3.5) continue;
    EXPECT_GE(t, 2.0);
    EXPECT_LT(t, 2.1);
    break;
  }
}

TEST(AppExport, ProgressEveryTenthFrameThenDone) {
  Driver player(host("count:95"));
  ASSERT_TRUE(player.wait_for("hello"));
  ASSERT_TRUE(player.send(export_command()));
  std::vector<json> before;
  auto done = player.wait_for("export-done", &before);
  ASSERT_TRUE(done);
  std::vector<std::uint64_t> counts;
  // Nothing but progress may come before the end, as no project was loaded or played.
  for (const auto& m : before) {
    ASSERT_EQ(m["type"], "export-progress") << m.dump();
    EXPECT_EQ(m["total"], 95);
    counts.push_back(m["done"]);
  }
  // 95 is no multiple of ten, yet it is reported, so the last progress equals the total.
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 95}));
  EXPECT_EQ(*done, (json{{"type", "export-done"}, {"path", (player.folder() / "output.mp4").string()}}));
}

// An export thread flooding a loop that does not look: the queue keeps to
// its room, hands over the newest counts the link hears of in order, and
// keeps the end.
TEST(AppExport, AFloodOfReportsKeepsToItsRoomAndKeepsTheEnd) {
  // Five past a multiple of ten, so that the last count can be told apart from the last tenth.
  constexpr std::uint64_t kTotal = 1'000'005;
  ExportQueue queue;
  std::size_t wakes = 0, allocations = 0;
  std::thread flood([&] {
    // Made before the counting starts, since building its path may allocate; the push only moves
    // it.
    exporter::Report end = exporter::Done{"/exports/clip.mp4"};
    player::testing::reset_allocations();
    player::testing::count_allocations(true);
    for (std::uint64_t i = 1; i <= kTotal; ++i) wakes += queue.push(exporter::Progress{i, kTotal});
    wakes += queue.push(std::move(end));
    player::testing::count_allocations(false);
    allocations = player::testing::allocations_counted();
  });
  // Joined before the first take, so the queue is never emptied during the flood, and before wakes
  // and allocations are read, so the threads do not race on them.
  flood.join();
  EXPECT_EQ(allocations, 0u);
  // A push returns true when the loop must be woken. Of 1,000,006 pushes only the first finds
  // nothing waiting.
  EXPECT_EQ(wakes, 1u);

  const auto taken = queue.take();
  ASSERT_EQ(taken.count, ExportQueue::kMilestones);
  // The last count, then the 63 tenths before it.
  EXPECT_EQ(taken.milestones[ExportQueue::kMilestones - 1].done, kTotal);
  for (std::size_t i = 0; i + 1 < ExportQueue::kMilestones; ++i) {
    // With 64 milestones, entry 0 is 1,000,000 - 10 * 62 = 999,380 and entry 62 is 1,000,000.
    EXPECT_EQ(taken.milestones[i].done, 1'000'000 - 10 * (ExportQueue::kMilestones - 2 - i)) << i;
  }
  ASSERT_TRUE(taken.latest);
  EXPECT_EQ(taken.latest->done, kTotal);
  ASSERT_TRUE(taken.end);
  ASSERT_TRUE(std::holds_alternative<exporter::Done>(*taken.end));
  EXPECT_EQ(std::get<exporter::Done>(*taken.end).path, "/exports/clip.mp4");

  // Taken whole: the next report wakes the loop again.
  EXPECT_EQ(queue.take().count, 0u);
  EXPECT_TRUE(queue.push(exporter::Failed{"x"}));
}

TEST(AppExport, OneAtATimeAndCancelEndsIt) {
  Driver player(host("wait"));
  ASSERT_TRUE(player.wait_for("hello"));
  ASSERT_TRUE(player.send(export_command()));
  // Progress shows that the first export is running, so the second command surely meets it.
  ASSERT_TRUE(player.wait_for("export-progress"));
  ASSERT_TRUE(player.send(export_command()));
  for (;;) {
    // Progress of the running export may come first; the refusal is compared as whole text.
    auto frame = player.read();
    ASSERT_TRUE(frame);
    if (frame->body.find("export-failed") == std::string::npos) continue;
    EXPECT_EQ(frame->body, R"({"error":"er loopt al een export","type":"export-failed"})");
    break;
  }
  // The refusal above left the first export alone: there is still one to cancel.
  ASSERT_TRUE(player.send(json{{"type", "export-cancel"}}));
  auto failed = player.wait_for("export-failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"], "geannuleerd");
  // Over: the next export starts.
  ASSERT_TRUE(player.send(export_command()));
  auto next = player.wait_for("export-progress");
  ASSERT_TRUE(next);
  // A count of 0 comes from a new export's start.
  EXPECT_EQ((*next)["done"], 0);
}

TEST(AppExport, AThrowingRunnerFailsWithItsText) {
  Driver player(host("throw:de encoder viel om"));
  ASSERT_TRUE(player.wait_for("hello"));
  // The second round shows that a throw does not leave the player thinking an export still runs.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(player.send(export_command()));
    auto failed = player.wait_for("export-failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["error"], "de encoder viel om") << round;
  }
}

TEST(AppMedia, RootGoneLivesOnUntilTheSourcesChange) {
  quillmoor::test::TempDir base;
  const auto root = base.path() / "root";
  std::filesystem::create_directories(root);
  auto options = host("count:1");
  options.env["QUILLMOOR_MEDIA_ROOT"] = root.string();
  Driver player(options);
  ASSERT_TRUE(player.wait_for("hello"));
  // Moved only after "hello", so the player started with a root that existed; from here on its
  // path leads nowhere.
  std::filesystem::rename(root, base.path() / "moved");

  // The same (no) media sources: the old root is kept.
  ASSERT_TRUE(player.send(load(project(5, 30))));
  ASSERT_TRUE(player.send(export_command()));
  ASSERT_TRUE(player.wait_for("export-done"));

  // Different sources make the player look for its root again, and the missing folder ends the
  // process.
  ASSERT_TRUE(player.send(load(project(5, 30, {{"strandelMediaSources", {{"folder", "/media"}, {"picks", json::array()}}}}))));
  // No message has this type, so the wait comes back empty, after which the exit code and the
  // error text are checked.
  EXPECT_FALSE(player.wait_for("never"));
  EXPECT_NE(player.wait_exit(), 0);
  EXPECT_TRUE(player.wait_stderr("Parent media root"));
}

}  // namespace
}  // namespace player::testing
