/*
 * Checks how a media file is probed and summed up, and when a kept answer spares a run of ffprobe.
 * A probe resolves the name for its origin, looks for a kept result of the unchanged file, and
 * otherwise runs the tool under a permit and turns its JSON into a fixed set of fields. Most tests
 * replace ffprobe with a script that adds a line to a log, so the number of lines tells how many
 * times the tool ran. The last test feeds the summary function directly and needs no tools.
 */
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "support/media_tools_fixture.h"

namespace quillmoor::test {
namespace {

using json = nlohmann::json;

TEST_F(MediaToolsTest, ProbeOfARealFileAndItsCache) {
  real_tools();
  generate("clip.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                        "sine=frequency=1000:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                        "-shortest"});
  auto summary = run(runner->probe(*core, kDevA, hash, "clip.mp4"));
  ASSERT_TRUE(summary) << summary.error().diagnostic();
  EXPECT_EQ((*summary)["audioCodec"], "aac");
  EXPECT_EQ((*summary)["browserCompatible"], true);
  EXPECT_EQ((*summary)["codec"], "h264");
  // Leaves some room, since encoded audio comes in whole frames and need not end exactly at two
  // seconds.
  EXPECT_NEAR((*summary)["duration"].get<double>(), 2.0, 0.1);
  // The duration stays a floating-point value even when it is a whole number of seconds.
  EXPECT_TRUE((*summary)["duration"].is_number_float());
  EXPECT_EQ((*summary)["height"], 240);
  EXPECT_EQ((*summary)["metadataPending"], false);
  EXPECT_EQ((*summary)["videoCodec"], "h264");
  EXPECT_EQ((*summary)["width"], 320);
  // Pins the set of fields: the eight checked above and no other.
  EXPECT_EQ(summary->size(), 8u);

  // A tool that would fail shows whether a probe runs it.
  std::filesystem::remove(tools / "ffprobe");
  fake_tool("ffprobe", "exit 1");
  // The tool now fails, so an equal summary can only have come from the cache.
  EXPECT_EQ(run(runner->probe(*core, kDevA, hash, "clip.mp4")), summary);
  EXPECT_EQ(runner->probe_cache_size(), 1u);
  std::filesystem::last_write_time(media / "clip.mp4",
                                   std::filesystem::last_write_time(media / "clip.mp4") + std::chrono::seconds(5));
  // A new modification time makes the kept summary stale, and the failing tool is really run.
  EXPECT_EQ(run(runner->probe(*core, kDevA, hash, "clip.mp4")).error(),
            Error::invalid("Unsupported or invalid media"));
  // A name that does not resolve fails before the cache is asked.
  EXPECT_EQ(run(runner->probe(*core, kDevB, hash, "clip.mp4")).error(), Error::access_denied());
}

// A failure that comes of the file is kept like a summary, so an unchanged
// broken file is probed once; a busy moment is not kept.
TEST_F(MediaToolsTest, ProbeOutputThatIsNotJson) {
  const auto log = home.path() / "runs";
  fake_tool("ffprobe", "echo run >> '" + log.string() + "'; printf 'not json'");
  write_file(media / "a.mp4", "x");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(run(runner->probe(*core, kDevA, hash, "a.mp4")).error(), Error::invalid("Invalid probe result"));
  EXPECT_EQ(runner->probe_cache_size(), 1u);
  // Two probes and one line: the second got the kept failure.
  EXPECT_EQ(read_file(log), "run\n");

  // Holding these two permits leaves the runner none for the probe below.
  auto held = runner->take_permit();
  auto other = runner->take_permit();
  ASSERT_TRUE(held && other);
  // A new file is needed here, because the failure of a.mp4 is already kept and would be no sign
  // of a busy runner.
  write_file(media / "b.mp4", "x");
  EXPECT_EQ(run(runner->probe(*core, kDevA, hash, "b.mp4")).error(), Error::busy());
  // Still the one entry of a.mp4. Had the busy answer been kept too, b.mp4 would go on failing
  // after the permits came back.
  EXPECT_EQ(runner->probe_cache_size(), 1u);
}

// A full cache forgets the entries used longest ago, one at a time.
TEST_F(MediaToolsTest, AFullProbeCacheForgetsTheLeastRecentlyUsed) {
  MediaToolSeams seams;
  seams.probe_cache_limit = 2;
  make_tools(seams);
  const auto log = home.path() / "runs";
  // An empty object is a valid probe result, so each step succeeds and the log alone tells a kept
  // answer from a new run.
  fake_tool("ffprobe", "echo run >> '" + log.string() + "'; printf '{}'");
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) write_file(media / name, name);
  auto runs = [&] {
    const std::string text = read_file(log);
    return std::count(text.begin(), text.end(), '\n');
  };
  // The order shows that use counts and not age. The second probe of a.mp4 makes b.mp4 the oldest,
  // so c.mp4 pushes out b.mp4. If the first one stored went first, a.mp4 would be lost and the
  // fifth step would read 4 instead of 3.
  const struct {
    const char* name;
    int runs_after;  // tool runs in all once it is probed
  } steps[] = {
      {"a.mp4", 1}, {"b.mp4", 2},
      {"a.mp4", 2},  // kept, and now the most recently used
      {"c.mp4", 3},  // full: b goes
      {"a.mp4", 3},  // still kept
      {"b.mp4", 4},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(run(runner->probe(*core, kDevA, hash, step.name))) << step.name;
    EXPECT_EQ(runs(), step.runs_after) << step.name;
    // An upper bound, as the cache holds a single entry after the first step.
    EXPECT_LE(runner->probe_cache_size(), 2u);
  }
}

// Probes of one unchanged file at the same time share one tool run.
TEST_F(MediaToolsTest, ProbesOfOneFileAtOnceShareARun) {
  const auto log = home.path() / "runs";
  const auto release = home.path() / "release";
  // The script logs its run before it waits, so the test can see that it began; it goes on once
  // the release file exists.
  fake_tool("ffprobe", "echo run >> '" + log.string() + "'\nwhile [ ! -e '" + release.string() +
                           "' ]; do sleep 0.05; done\nprintf '{\"format\":{\"duration\":\"2.5\"}}'");
  write_file(media / "a.mp4", "x");
  boost::asio::io_context io;
  auto first = boost::asio::co_spawn(io, runner->probe(*core, kDevA, hash, "a.mp4"), boost::asio::use_future);
  // The second probe asks as background work and still joins the run of the first.
  auto second = boost::asio::co_spawn(io, runner->probe(*core, kDevA, hash, "a.mp4", RunFor::background),
                                      boost::asio::use_future);
  // Started only after both probes are queued, so one thread takes them in order.
  std::thread loop([&io] { io.run(); });
  while (read_file(log).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Written once the log shows a run, which keeps the tool from finishing before the probes can
  // meet.
  write_file(release, "");
  const auto a = first.get();
  const auto b = second.get();
  loop.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)["duration"], 2.5);
  // A second run would have added another line.
  EXPECT_EQ(read_file(log), "run\n");
}

// The codec is that of the video stream wherever it stands in the list, then that of the audio,
// and "unknown" without either. Values of the wrong kind read as 0 instead of failing: a width of
// -1, a height in quotes, a duration of N/A or -3, and a duration given as the bare number 5 where
// "12.5" in quotes is accepted.
TEST(ProbeSummary, StreamsAndOddValues) {
  struct Case {
    const char* output;
    const char* summary;
  } cases[] = {
      {R"({})", R"({"audioCodec":null,"browserCompatible":false,"codec":"unknown","duration":0.0,"height":0,)"
                R"("metadataPending":false,"videoCodec":null,"width":0})"},
      {R"({"streams":[{"codec_type":"audio","codec_name":"mp3"}],"format":{"duration":"N/A"}})",
       R"({"audioCodec":"mp3","browserCompatible":false,"codec":"mp3","duration":0.0,"height":0,)"
       R"("metadataPending":false,"videoCodec":null,"width":0})"},
      {R"({"streams":[{"codec_type":"audio","codec_name":"opus"},{"codec_type":"video","codec_name":"vp9",)"
       R"("width":1920,"height":1080}],"format":{"duration":"12.5"}})",
       R"({"audioCodec":"opus","browserCompatible":true,"codec":"vp9","duration":12.5,"height":1080,)"
       R"("metadataPending":false,"videoCodec":"vp9","width":1920})"},
      {R"({"streams":[{"codec_type":"video","codec_name":"H264","width":-1,"height":"2"}],"format":{"duration":"-3"}})",
       R"({"audioCodec":null,"browserCompatible":false,"codec":"H264","duration":0.0,"height":0,)"
       R"("metadataPending":false,"videoCodec":"H264","width":0})"},
      {R"({"streams":[{"codec_type":"video","codec_name":"hevc"}],"format":{"duration":5}})",
       R"({"audioCodec":null,"browserCompatible":false,"codec":"hevc","duration":0.0,"height":0,)"
       R"("metadataPending":false,"videoCodec":"hevc","width":0})"},
  };
  // Whole texts can be compared because this JSON type keeps its keys in alphabetical order,
  // whatever order they were set in.
  for (const auto& c : cases) EXPECT_EQ(probe::summary(json::parse(c.output)).dump(), c.summary) << c.output;
}

}  // namespace
}  // namespace quillmoor::test
