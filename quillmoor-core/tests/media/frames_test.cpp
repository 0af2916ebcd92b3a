/*
 * Checks how still pictures are cut from a video, kept in sessions and served back, once with the
 * real tools and otherwise with shell scripts in their place. Options pass the reader and the
 * range checks, ffprobe gives the duration, ffmpeg prints a run of JPEGs, and the splitter cuts
 * that run into the frames of a session. The fixture's extract makes a session and frame reads one
 * picture of it. With scripted tools the source file holds the probe JSON itself. The store tests
 * move the clock by hand, because eviction goes by time of last use.
 */
#include <gtest/gtest.h>

#include <set>

#include "strandel/strict_json.h"
#include "support/jpeg_size.h"
#include "support/media_tools_fixture.h"
#include "quillmoor/media/analysis.h"

namespace quillmoor::test {
namespace {

using json = nlohmann::json;
using analysis::FrameOptions;

// Throws through value() when the text is not strict JSON, so a malformed literal fails the test
// instead of passing for a refused option.
nlohmann::ordered_json body(std::string_view text) { return strandel::json::parse_strict(text).value(); }

class FramesTest : public CoreToolsTest {
 protected:
  // Takes a heavy permit first and hands it over to the extraction, or answers busy when none is
  // free. Any origin but kDevA is paired with other_hash, which a test must set beforehand.
  Result<json> extract(const std::string& name, FrameOptions options, const std::string& origin = kDevA) {
    auto permit = core->heavy_permits().try_acquire();
    if (!permit) return fail(Error::busy());
    return run(Analysis::extract(*core, origin, origin == kDevA ? hash : other_hash, name, options,
                                 std::move(*permit)));
  }
  Result<std::string> frame(const std::string& path, const std::string& origin = kDevA) {
    return core->analysis().frame(*core, origin, origin == kDevA ? hash : other_hash, path);
  }
  // Fake tools: ffprobe answers the source's own text (a probe JSON), ffmpeg
  // logs its run and prints the file named in "output".
  void scripted_tools() {
    fake_tool("ffprobe", "cat input");
    // The inner cat looks up the path at each run, so a test can switch the output between
    // extractions without writing the tool again.
    logged_tool("ffmpeg", log, "cat \"$(cat '" + (home.path() / "output").string() + "')\"");
  }
  // Stores the path of the picture stream, not its bytes. Call it before an extraction that should
  // succeed, since the scripted ffmpeg has nothing to print without it.
  void ffmpeg_prints(const std::filesystem::path& file) { write_file(home.path() / "output", file.string()); }
  // A stream of `count` JPEG-like pieces of `size` bytes each.
  std::filesystem::path stream(const std::string& name, std::size_t count, std::size_t size) {
    // The four marker bytes count towards the size: 16 gives 2 + 12 + 2. A size below 4 would wrap
    // around in the unsigned subtraction.
    std::string piece = "\xFF\xD8" + std::string(size - 4, 'a') + "\xFF\xD9";
    std::string all;
    for (std::size_t i = 0; i < count; ++i) all += piece;
    write_file(home.path() / name, all);
    return home.path() / name;
  }

  std::filesystem::path log = home.path() / "runs";
  // Empty until a test pairs a second origin and puts the hash of its token here.
  std::string other_hash;
};

// Ten seconds at 2 frames a second give 20 frames, and 1920x1080 brought down to a width of 640
// gives 640x360.
TEST_F(FramesTest, TwentyFramesOfATenSecondVideo) {
  real_tools();
  generate("clip.mp4", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10", "-c:v", "libx264",
                        "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  auto made = extract("clip.mp4", *analysis::read_frame_options(body(R"({"fps":2,"maxWidth":640})")));
  // The streamed message is evaluated only when the check fails, so error() is not asked of a
  // successful result.
  ASSERT_TRUE(made) << made.error().diagnostic();
  EXPECT_EQ((*made)["count"], 20);
  const std::string id = (*made)["sessionId"];
  // Seven characters of "frames_" and 64 more.
  ASSERT_EQ(id.size(), 71u);
  EXPECT_TRUE(id.starts_with("frames_"));
  ASSERT_EQ((*made)["frames"].size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    const auto& f = (*made)["frames"][i];
    // Times count from 0 and file names from 1: the last frame, i = 19, is at 9.5 seconds and is
    // called frame_0020.jpg.
    EXPECT_DOUBLE_EQ(f["t"].get<double>(), 0.5 * static_cast<double>(i));
    char name[32];
    std::snprintf(name, sizeof name, "frame_%04zu.jpg", i + 1);
    EXPECT_EQ(f["file"], name);
    EXPECT_EQ(f["url"], "/frame-cache/" + id + "/" + name);
  }
  auto first = frame(id + "/frame_0001.jpg");
  ASSERT_TRUE(first) << first.error().diagnostic();
  EXPECT_EQ(jpeg_size(*first), std::make_pair(640, 360));
  // The digits are read as a number, so 0001, 1 and +1 all name the same picture.
  EXPECT_EQ(frame(id + "/frame_1.jpg").value(), *first);
  EXPECT_EQ(frame(id + "/frame_+1.jpg").value(), *first);
  EXPECT_EQ(jpeg_size(frame(id + "/frame_20.jpg").value()), std::make_pair(640, 360));
  EXPECT_NE(frame(id + "/frame_20.jpg").value(), *first);

  // Zero, a negative number, a missing number and another extension or letter case are bad names.
  // The last entry is 2^64, one more than a 64-bit unsigned number can hold, and must not wrap
  // round to a valid index.
  for (const char* bad : {"frame_0.jpg", "frame_-1.jpg", "frame_+.jpg", "frame_.jpg", "frame_1.JPG", "frame_1.png",
                          "frame_18446744073709551616.jpg"})
    EXPECT_EQ(frame(id + "/" + bad).error(), Error::invalid("Invalid frame name")) << bad;
  EXPECT_EQ(frame(id).error(), Error::invalid("Invalid frame path"));
  // A well-formed name with nothing behind it is answered as access denied, whether the frame or
  // the whole session is missing.
  EXPECT_EQ(frame(id + "/frame_21.jpg").error(), Error::access_denied());
  EXPECT_EQ(frame("frames_" + std::string(64, '0') + "/frame_1.jpg").error(), Error::access_denied());

  // Another origin with its own grant of the same folder cannot read the session.
  other_hash = security::hash(pair(kDevB));
  // With this grant the second origin can reach the source, so the refusal below comes from the
  // session belonging to another origin.
  ASSERT_TRUE(core->grant_folder(kDevB, media, false));
  EXPECT_EQ(frame(id + "/frame_1.jpg", kDevB).error(), Error::access_denied());

  // A touched source ends the session's reads.
  std::filesystem::last_write_time(media / "clip.mp4",
                                   std::filesystem::last_write_time(media / "clip.mp4") + std::chrono::seconds(1));
  EXPECT_EQ(frame(id + "/frame_1.jpg").error(), Error::access_denied());
}

// Options come as an object or as an array in the order fps, start, end, maxWidth. The array needs
// all four places, and null is taken for the end but not for the start. The width must be written
// as a plain integer: 6.4e2 is refused although it equals 640, and 4294967296 is one past the
// 32-bit unsigned range.
TEST_F(FramesTest, OptionsReaderTakesOnlyTheFourKeys) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"fps":2,"maxWidth":640})", true},
           {R"({"fps":2.5,"start":1,"end":null,"maxWidth":64})", true},
           {R"([2,0,null,640])", true},
           {R"({"fps":2,"maxWidth":64.5})", false},
           {R"({"fps":2,"maxWidth":6.4e2})", false},
           {R"({"fps":2,"maxWidth":-64})", false},
           {R"({"fps":2,"maxWidth":4294967296})", false},
           {R"({"fps":2,"start":null,"maxWidth":640})", false},
           {R"({"fps":2,"maxWidth":640,"extra":1})", false},
           {R"({"maxWidth":640})", false},
           {R"({"fps":"2","maxWidth":640})", false},
           {R"([2,0,640])", false},
           {R"([2,0,null,640,1])", false},
           {R"("fps")", false},
       }) {
    EXPECT_EQ(analysis::read_frame_options(body(c.text)).has_value(), c.ok) << c.text;
  }
  auto read = analysis::read_frame_options(body(R"([2.5,1,9,320])"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->fps, 2.5);
  EXPECT_EQ(read->start, 1);
  EXPECT_EQ(read->end, 9);
  EXPECT_EQ(read->max_width, 320u);
  // The picture is first stretched to square pixels and then fitted into a 640 by 640 box, so the
  // limit holds for the longer side: an upright 1080x1920 source would become 360x640. Both sides
  // are kept even.
  EXPECT_EQ(analysis::frame_filter(2, 640).value(),
            "fps=2:start_time=0:round=up,scale=iw*sar:ih,setsar=1,scale=640:640:force_original_aspect_ratio=decrease:"
            "force_divisible_by=2");
  // The third argument becomes start_time, which is 0 when left out.
  EXPECT_EQ(analysis::frame_filter(0.5, 64, 2.5).value(),
            "fps=0.5:start_time=2.5:round=up,scale=iw*sar:ih,setsar=1,scale=64:64:force_original_aspect_ratio=decrease:"
            "force_divisible_by=2");
}

// The run that must not happen is ffmpeg's, the one the log counts. ffprobe still has to answer,
// because the range check needs the duration.
TEST_F(FramesTest, LimitsAreRefusedBeforeAnyRun) {
  scripted_tools();
  ffmpeg_prints(stream("one", 1, 16));
  write_file(media / "ten.mp4", R"({"format":{"duration":"10"}})");
  write_file(media / "long.mp4", R"({"format":{"duration":"601"}})");
  write_file(media / "none.mp4", R"({"streams":[]})");
  const Error range = Error::invalid("Frame request exceeds 10 minutes or 300 frames");
  const Error number = Error::invalid("Number out of range");
  struct Case {
    const char* name;
    FrameOptions options;
    std::optional<Error> error;  // none: it reaches ffmpeg
  };
  // Both limits are inclusive: 30 fps over 10 seconds is exactly 300 frames, while 30.5 gives 305.
  // The 601 second source passes when cut to 600 seconds at 0.5 fps, again 300 frames, but at 0.01
  // fps it fails on length alone, with only about 6 frames. A start at the very end, before zero
  // or after the end is a range error too.
  const std::vector<Case> cases{
      {"ten.mp4", {30, 0, std::nullopt, 640}, std::nullopt},
      {"ten.mp4", {30.5, 0, std::nullopt, 640}, range},
      {"ten.mp4", {2, 10, std::nullopt, 640}, range},
      {"ten.mp4", {2, -1, std::nullopt, 640}, range},
      {"ten.mp4", {2, 5, 4, 640}, range},
      {"ten.mp4", {2, 0, 99, 640}, std::nullopt},  // the end is cut to the duration
      {"long.mp4", {0.5, 0, 600, 64}, std::nullopt},
      {"long.mp4", {0.5, 0, 600.5, 64}, range},
      {"long.mp4", {0.01, 0, std::nullopt, 64}, range},
      {"ten.mp4", {0.005, 0, std::nullopt, 640}, number},
      {"ten.mp4", {61, 0, std::nullopt, 640}, number},
      {"ten.mp4", {2, 0, std::nullopt, 63}, number},
      {"ten.mp4", {2, 0, std::nullopt, 4097}, number},
      {"ten.mp4", {61, 10, std::nullopt, 640}, number},  // before the range is looked at
      {"none.mp4", {2, 0, std::nullopt, 640}, range},   // a probe without duration reads 0
  };
  for (const Case& c : cases) {
    // The log grows across the rows, so each row is compared with the count just before it.
    const int before = runs(log);
    auto made = extract(c.name, c.options);
    if (c.error) {
      EXPECT_EQ(made.error(), *c.error) << c.name << " fps " << c.options.fps;
      EXPECT_EQ(runs(log), before) << c.name << " fps " << c.options.fps;
    } else {
      EXPECT_TRUE(made) << c.name << " fps " << c.options.fps << " " << made.error().diagnostic();
      EXPECT_EQ(runs(log), before + 1);
    }
  }
}

// Pins the command line built from the options. Start 1.5 and end 4 become a length of 2.5, which
// merely happens to equal the frame rate.
TEST_F(FramesTest, ToolArgumentsFollowTheInput) {
  const auto args = home.path() / "args";
  fake_tool("ffprobe", "cat input");
  // Each argument is written with a space after it, hence the trailing space in the expected text.
  // The octal bytes are FF D8 FF D9, a start and an end marker with nothing between.
  fake_tool("ffmpeg", "printf '%s ' \"$@\" > '" + args.string() + "'; printf '\\377\\330\\377\\331'");
  write_file(media / "ten.mp4", R"({"format":{"duration":"10"}})");
  auto made = extract("ten.mp4", {2.5, 1.5, 4, 320});
  ASSERT_TRUE(made) << made.error().diagnostic();
  EXPECT_TRUE(read_file(args).ends_with(
      "-i input -ss 1.5 -t 2.5 -an -vf fps=2.5:start_time=1.5:round=up,scale=iw*sar:ih,setsar=1,"
                  "scale=320:320:force_original_aspect_ratio=decrease:force_divisible_by=2"
      " -frames:v 300 -q:v 4 -c:v mjpeg -f image2pipe pipe:1 "))
      << read_file(args);
  // The count follows the pictures ffmpeg really printed, here one, and not the number that rate
  // and length would suggest. The first time is the requested start.
  EXPECT_EQ((*made)["count"], 1);
  EXPECT_EQ((*made)["frames"][0]["t"], 1.5);
}

// One bad piece refuses the whole output; the good pieces before it are not returned.
TEST(FrameOutputSplit, PiecesMustCoverTheOutput) {
  // The hex escape ends at x because that is no hex digit. A letter from a to f in its place would
  // be read as part of the escape.
  const std::string jpeg = "\xFF\xD8xy\xFF\xD9";
  const Error bad = Error::invalid("Invalid frame output");
  auto two = analysis::split_frames(jpeg + jpeg);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::string>{jpeg, jpeg}));
  EXPECT_EQ(analysis::split_frames("\xFF\xD8\xFF\xD9").value().size(), 1u);
  // Filler of the limit less 4 plus the four marker bytes is exactly the limit; the table below
  // uses less 3 and so goes one byte over.
  std::string big = "\xFF\xD8" + std::string(analysis::kMaxFrameBytes - 4, 'a') + "\xFF\xD9";
  EXPECT_TRUE(analysis::split_frames(big));
  std::string many;
  for (int i = 0; i < 300; ++i) many += jpeg;
  EXPECT_EQ(analysis::split_frames(many).value().size(), 300u);
  struct Case {
    const char* what;
    std::string output;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", ""},
           {"bytes after the last end", jpeg + "z"},
           {"no end at all", "\xFF\xD8xy"},
           {"first piece without a start", "ab\xFF\xD9" + jpeg},
           {"second piece without a start", jpeg + "ab\xFF\xD9"},
           {"a piece over 2 MiB", "\xFF\xD8" + std::string(analysis::kMaxFrameBytes - 3, 'a') + "\xFF\xD9"},
           {"301 pieces", many + jpeg},
       })
    EXPECT_EQ(analysis::split_frames(c.output).error(), bad) << c.what;
}

// The clock stands still while the first nine sessions are made, so their times of use are equal
// and the id decides. The set keeps ids sorted, which makes its first element the next to go.
TEST_F(FramesTest, StoreEvictsLeastRecentlyUsedThenLowestId) {
  scripted_tools();
  ffmpeg_prints(stream("small", 2, 16));
  write_file(media / "ten.mp4", R"({"format":{"duration":"10"}})");
  const FrameOptions options{2, 0, std::nullopt, 64};
  // Uses EXPECT and returns an empty id on failure, since ASSERT cannot leave a lambda that
  // returns a value.
  auto make = [&] {
    auto made = extract("ten.mp4", options);
    EXPECT_TRUE(made) << made.error().diagnostic();
    return made ? (*made)["sessionId"].get<std::string>() : std::string();
  };
  // A successful check is itself a read and renews the session's time of use, so where it is
  // called affects later evictions.
  auto alive = [&](const std::string& id) { return frame(id + "/frame_1.jpg").has_value(); };

  // Eight made at one instant: the ninth pushes out the lowest id.
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.insert(make());
  ASSERT_EQ(ids.size(), 8u);
  const std::string ninth = make();
  EXPECT_EQ(core->analysis().session_count(), 8u);
  // Taken from the first eight alone: the new session is not a candidate for its own eviction,
  // even if its id is lower.
  const std::string lowest = *ids.begin();
  ids.erase(ids.begin());
  // The ninth shares the others' time of use and may now hold the lowest id, so it has to be in
  // the set before the next one is picked.
  ids.insert(ninth);

  // The one next in line is read a moment later; a tenth then pushes out
  // another of the untouched ones, the lowest of them.
  const std::string next = *ids.begin();
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(alive(next));
  clock->advance(std::chrono::seconds(1));
  make();
  EXPECT_EQ(core->analysis().session_count(), 8u);
  ids.erase(ids.begin());
  const std::string evicted = *ids.begin();
  // These reads wait until the last session is made, as they would otherwise change the order of
  // use.
  EXPECT_FALSE(alive(lowest));
  EXPECT_FALSE(alive(evicted));
  EXPECT_TRUE(alive(next));
  ids.erase(ids.begin());
  for (const auto& id : ids) EXPECT_TRUE(alive(id)) << id;
}

TEST_F(FramesTest, StoreEvictsUntilTheBytesFit) {
  scripted_tools();
  write_file(media / "ten.mp4", R"({"format":{"duration":"10"}})");
  const FrameOptions options{30, 0, std::nullopt, 64};
  // 15 pictures of 2 MiB: 30 MiB a session; two fit in 64 MiB, three do not.
  ffmpeg_prints(stream("big", 15, analysis::kMaxFrameBytes));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto made = extract("ten.mp4", options);
    ASSERT_TRUE(made) << made.error().diagnostic();
    ids.push_back((*made)["sessionId"]);
    // Gives each session its own time of use, so the first one made is the oldest whatever its id.
    clock->advance(std::chrono::seconds(1));
  }
  // Two is well under the eight sessions the store can hold, so it was the bytes, 90 MiB against
  // 64, that forced the eviction.
  EXPECT_EQ(core->analysis().session_count(), 2u);
  EXPECT_EQ(frame(ids[0] + "/frame_1.jpg").error(), Error::access_denied());
  EXPECT_EQ(frame(ids[2] + "/frame_15.jpg").value().size(), analysis::kMaxFrameBytes);
  // A small one still fits beside the two.
  ffmpeg_prints(stream("small", 1, 16));
  // 60 MiB and 16 bytes stay under the limit, so nothing is evicted.
  ASSERT_TRUE(extract("ten.mp4", options));
  EXPECT_EQ(core->analysis().session_count(), 3u);
}

// A source still being written (a recording) changes under the run: the
// page is told to try again, not that its access was lost.
TEST_F(FramesTest, SourceChangedDuringTheRunAsksToTryAgain) {
  const auto started = home.path() / "started";
  const auto hold = home.path() / "hold";
  write_file(hold, "");
  fake_tool("ffprobe", "cat input");
  // The started file tells the test that the run is under way, and the script then waits for as
  // long as the hold file exists.
  fake_tool("ffmpeg", "touch '" + started.string() + "'; while [ -e '" + hold.string() +
                          "' ]; do sleep 0.01; done; printf '\\377\\330\\377\\331'");
  write_file(media / "ten.mp4", R"({"format":{"duration":"10"}})");
  std::optional<Result<json>> made;
  // Ends the wait below if the extraction returns before ffmpeg has started; without it that loop
  // would never finish.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    made = extract("ten.mp4", {2, 0, std::nullopt, 64});
    done = true;
  });
  while (!std::filesystem::exists(started) && !done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The time is changed while ffmpeg is held, so the change falls between the opening of the
  // source and the end of the run.
  std::filesystem::last_write_time(media / "ten.mp4",
                                   std::filesystem::last_write_time(media / "ten.mp4") + std::chrono::seconds(1));
  // Must come before the join, because the worker cannot return while the script waits.
  std::filesystem::remove(hold);
  worker.join();
  EXPECT_EQ(made->error().json(),
            R"({"code":"media_changed","error":"Media changed while it was read; try again"})");
  EXPECT_EQ(made->error().status, 409);
  // The picture printed was well formed, yet no session is kept of a source that changed.
  EXPECT_EQ(core->analysis().session_count(), 0u);
}

}  // namespace
}  // namespace quillmoor::test
