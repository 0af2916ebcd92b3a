/*
 * Checks how two clips are lined up by their sound, from the finished answer down to the
 * arithmetic. The fixture tests drive sync_clips through real tools where an offset is measured,
 * and through scripted ones where limits, run counts or a file changed midway matter. Below that,
 * envelope reduces raw samples to one value per five, and correlate finds the shift between two
 * such series, at 200 values to the second. An offset is a sound's time in the second clip minus
 * its time in the first, so swapping the clips flips the sign.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <boost/asio/thread_pool.hpp>

#include "support/media_tools_fixture.h"
#include "quillmoor/media/analysis.h"

namespace quillmoor::test {
namespace {

using json = nlohmann::json;

// 200 Hz bursts at irregular times, so that only one shift lines them up
// (commas escaped for the filter graph).
const std::string kBursts =
    "aevalsrc=0.8*sin(2*PI*200*t)*(between(t\\,1\\,1.25)+between(t\\,2.1\\,2.2)+between(t\\,3.7\\,4.1)+between(t\\,5.2\\,5.3)"
    "+between(t\\,6.3\\,6.45)+between(t\\,6.8\\,6.85)+between(t\\,7.4\\,7.8)):s=8000:d=";

class SyncTest : public CoreToolsTest {
 protected:
  // Blocks until the whole sync has ended; the names are relative to the media folder.
  Result<json> sync(const std::string& first, const std::string& second) {
    return run(analysis::sync_clips(*core, kDevA, hash, first, second, pool.get_executor()));
  }
  boost::asio::thread_pool pool{1};
};

// Copies the floats out as raw 4-byte samples in the machine's own byte order, the form envelope
// reads.
std::string floats(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

TEST_F(SyncTest, OffsetOfADelayedRecording) {
  real_tools();
  generate("a.mp4", {"-f", "lavfi", "-i", kBursts + "10", "-c:a", "aac"});
  // The burst at 1 s moves to 2.5 s, hence +1.5. The last one ends at 7.8 s, or 9.3 s once
  // delayed, so the cut at 10 s loses none of them.
  generate("b.mp4", {"-f", "lavfi", "-i", kBursts + "10", "-af", "adelay=delays=1500:all=1", "-t", "10", "-c:a", "aac"});
  generate("silent.mp4", {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "10", "-c:a", "aac"});

  auto forward = sync("a.mp4", "b.mp4");
  ASSERT_TRUE(forward) << forward.error().diagnostic();
  EXPECT_NEAR((*forward)["offset"].get<double>(), 1.5, 0.005);
  EXPECT_GT((*forward)["confidence"].get<double>(), 0.9);
  ASSERT_EQ((*forward)["durations"].size(), 2u);
  for (const auto& d : (*forward)["durations"]) EXPECT_NEAR(d.get<double>(), 10, 0.05);

  auto back = sync("b.mp4", "a.mp4");
  ASSERT_TRUE(back) << back.error().diagnostic();
  EXPECT_NEAR((*back)["offset"].get<double>(), -1.5, 0.005);

  auto same = sync("a.mp4", "a.mp4");
  ASSERT_TRUE(same) << same.error().diagnostic();
  EXPECT_EQ((*same)["offset"].get<double>(), 0.0);
  // 0.0 and -0.0 compare equal, so the sign needs its own check: a matched zero shift comes out as
  // -0.0, while silence, which matches nothing, gives +0.0 with confidence 0.
  EXPECT_TRUE(std::signbit((*same)["offset"].get<double>()));
  EXPECT_NEAR((*same)["confidence"].get<double>(), 1.0, 1e-9);

  auto silent = sync("a.mp4", "silent.mp4");
  ASSERT_TRUE(silent) << silent.error().diagnostic();
  EXPECT_EQ((*silent)["offset"].get<double>(), 0.0);
  EXPECT_FALSE(std::signbit((*silent)["offset"].get<double>()));
  EXPECT_EQ((*silent)["confidence"].get<double>(), 0.0);
}

// A piece from late in a longer first clip lies past half the transform;
// its shift is still read as the first clip's sound coming later.
TEST_F(SyncTest, PieceOfALongerClip) {
  real_tools();
  generate("long.wav", {"-f", "lavfi", "-i", kBursts + "8"});
  // Holds only the bursts at 6.3 s and 6.8 s, now at 0.3 s and 0.8 s: 0.3 - 6.3 gives -6.
  generate("piece.wav", {"-f", "lavfi", "-i", kBursts + "8", "-ss", "6", "-t", "1"});
  auto forward = sync("long.wav", "piece.wav");
  ASSERT_TRUE(forward) << forward.error().diagnostic();
  EXPECT_NEAR((*forward)["offset"].get<double>(), -6.0, 0.005);
  auto back = sync("piece.wav", "long.wav");
  ASSERT_TRUE(back) << back.error().diagnostic();
  EXPECT_NEAR((*back)["offset"].get<double>(), 6.0, 0.005);
}

// One spike in each series makes the answer exact: (second_spike - first_spike) / 200, so 600
// against 0 is -3.0 s. Lengths 1000 and 10 fit in 1024, whose half is 512; the first rows sit past
// and on that half, where a shift could be mistaken for one of the opposite sign.
TEST(Correlation, LagsOnBothSidesOfTheHalf) {
  struct Case {
    std::size_t first_len, first_spike, second_len, second_spike;
    double offset;
  };
  for (const Case& c : std::vector<Case>{
           {1000, 600, 10, 0, -3.0},
           {1000, 512, 10, 0, -2.56},
           {1000, 0, 10, 7, 0.035},
           {10, 0, 1000, 600, 3.0},
           {1000, 999, 1000, 0, -4.995},
       }) {
    std::vector<double> a(c.first_len, 0.0), b(c.second_len, 0.0);
    a[c.first_spike] = 1;
    b[c.second_spike] = 1;
    const auto m = analysis::correlate(a, b);
    EXPECT_NEAR(m.offset, c.offset, 1e-12) << c.first_len << "/" << c.first_spike;
    EXPECT_GT(m.confidence, 0.9);
  }
  // A constant series has no shape to match, so the result is +0.0 with no confidence; a single
  // value fares the same.
  const auto flat = analysis::correlate(std::vector<double>(50, 0.3), std::vector<double>{0.1, 0.9, 0.2});
  EXPECT_EQ(flat.offset, 0.0);
  EXPECT_FALSE(std::signbit(flat.offset));
  EXPECT_EQ(flat.confidence, 0.0);
  EXPECT_EQ(analysis::correlate({1.0}, {1.0}).confidence, 0.0);
}

TEST(Correlation, TransformRoundTrip) {
  std::vector<double> re{1, 2, 3, 4, 0, -1, 0.5, 2}, im(8, 0.0);
  const auto original = re;
  analysis::fft(re, im, false);
  EXPECT_NEAR(re[0], 11.5, 1e-12);  // the sum
  // The inverse does its own scaling: the caller gets the input back without dividing by 8.
  analysis::fft(re, im, true);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(re[i], original[i], 1e-12);
    EXPECT_NEAR(im[i], 0.0, 1e-12);
  }
}

TEST(Envelope, GroupsOfFiveAndBadSamples) {
  // Each group keeps its largest magnitude: 0.5 from -0.5, then 0.3f widened to double, then 0.125
  // from a last group of only two samples.
  auto three = analysis::envelope(floats({0.1f, -0.5f, 0.2f, 0, 0, 0.3f, 0, 0, 0, -0.25f, 0.125f, -0.0625f}));
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (std::vector<double>{0.5, 0.30000001192092896, 0.125}));
  EXPECT_EQ(analysis::envelope("").error(), Error::invalid("Missing audio for sync"));
  // Ten bytes are not a whole number of 4-byte samples.
  EXPECT_EQ(analysis::envelope(std::string(10, '\0')).error(), Error::invalid("Missing audio for sync"));
  EXPECT_EQ(analysis::envelope(floats({0.1f, std::nanf("")})).error(), Error::invalid("Invalid audio samples"));
  EXPECT_EQ(analysis::envelope(floats({INFINITY})).error(), Error::invalid("Invalid audio samples"));
}

TEST_F(SyncTest, DurationLimitBeforeAnyExtraction) {
  const auto log = home.path() / "runs";
  fake_tool("ffprobe", "cat input");
  logged_tool("ffmpeg", log, "head -c 40 /dev/zero");
  write_file(media / "ok.wav", R"({"format":{"duration":"600"}})");
  write_file(media / "long.wav", R"({"format":{"duration":"600.01"}})");
  write_file(media / "zero.wav", R"({"format":{"duration":"0"}})");
  write_file(media / "none.wav", R"({"streams":[]})");
  const Error limit = Error::invalid("Sync supports clips up to 10 minutes");
  for (const char* name : {"long.wav", "zero.wav", "none.wav"}) {
    // Refused before its sound is extracted, as the first clip or the second.
    const int before = runs(log);
    EXPECT_EQ(sync(name, "ok.wav").error(), limit) << name;
    EXPECT_EQ(runs(log), before) << name;
    EXPECT_EQ(sync("ok.wav", name).error(), limit) << name;
    // As the second clip, it is refused only after the first has been extracted, which accounts
    // for the one extra run.
    EXPECT_EQ(runs(log), before + 1) << name;
  }
  auto fine = sync("ok.wav", "ok.wav");
  ASSERT_TRUE(fine) << fine.error().diagnostic();
  EXPECT_EQ((*fine)["durations"], json::array({600.0, 600.0}));
  EXPECT_EQ((*fine)["confidence"], 0.0);
  EXPECT_EQ(sync("missing.wav", "ok.wav").error(), Error::access_denied());

  // Both permits stay held to the end of the test, so the sync is turned away before ffmpeg
  // starts.
  auto one = core->heavy_permits().try_acquire();
  auto two = core->heavy_permits().try_acquire();
  const int before = runs(log);
  EXPECT_EQ(sync("ok.wav", "ok.wav").error(), Error::busy());
  EXPECT_EQ(runs(log), before);
}

TEST_F(SyncTest, FirstClipTouchedWhileTheSecondIsAnalysed) {
  const auto count = home.path() / "count";
  const auto started = home.path() / "started";
  const auto hold = home.path() / "hold";
  write_file(hold, "");
  std::filesystem::create_symlink("/usr/bin/ffprobe", tools / "ffprobe");
  // The second ffmpeg run (the second clip's sound) waits until released.
  fake_tool("ffmpeg", "echo run >> '" + count.string() + "'\nif [ \"$(wc -l < '" + count.string() +
                          "')\" -eq 2 ]; then touch '" + started.string() + "'; while [ -e '" + hold.string() +
                          "' ]; do sleep 0.01; done; fi\nexec /usr/bin/ffmpeg \"$@\"");
  generate("a.wav", {"-f", "lavfi", "-i", kBursts + "4"});
  generate("b.wav", {"-f", "lavfi", "-i", kBursts + "4"});
  // A fatal failure inside a helper only leaves that helper; this stops the test before a thread
  // is started.
  ASSERT_FALSE(HasFatalFailure());
  std::optional<Result<json>> answer;
  // Ends the wait below if the sync returns before its second extraction, when the started file
  // would never appear.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    answer = sync("a.wav", "b.wav");
    done = true;
  });
  while (!std::filesystem::exists(started) && !done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The bytes stay the same; the newer time alone must be enough to refuse the answer.
  std::filesystem::last_write_time(media / "a.wav",
                                   std::filesystem::last_write_time(media / "a.wav") + std::chrono::seconds(1));
  // Must come before the join, since the worker is waiting on an ffmpeg that loops while this file
  // exists.
  std::filesystem::remove(hold);
  worker.join();
  EXPECT_EQ(answer->error(), Error::access_denied());
}

}  // namespace
}  // namespace quillmoor::test
