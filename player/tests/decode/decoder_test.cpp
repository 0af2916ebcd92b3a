/*
 * Runs the decoder on small files made by ffmpeg and checks which frame comes out, when, and at
 * what cost. A test opens a file, sets position and direction with seek_dir, and then collects
 * frames: take_frame is polled while paused, frame_for waits while playing. The decoding goes on
 * in a thread of its own, so the tests watch its counters and flags in stats; the frame count
 * there tells a reused picture from a decoded one. The last test needs no file or thread and
 * applies the take rules to a hand-made queue.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "decode/decoder.h"
#include "log.h"
#include "support/sanitizer.h"
#include "support/ffmpeg_fixture.h"

namespace player::decode {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Long enough for any loaded machine; the waits end on the event itself.
constexpr auto kPatience = 120s;

// Waits for the paused frame at t.
std::optional<Frame> paused_frame(Decoder& decoder, double t) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::uint64_t skipped = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // take_frame does not wait, hence the polling.
    if (auto f = decoder.take_frame(true, skipped, t)) return f;
    // After a failure or the end no frame is expected any more, so the wait stops here instead of
    // lasting the full 120 s.
    if (decoder.stats().failed || decoder.stats().ended) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

std::optional<Frame> played_frame(Decoder& decoder, double t) {
  // frame_for does the waiting itself. NoFrame and TimedOut both become an empty result here, so
  // tests that must tell them apart call frame_for directly.
  auto wanted = decoder.frame_for(kPatience, t);
  if (auto* f = std::get_if<Frame>(&wanted)) return std::move(*f);
  return std::nullopt;
}

// A 10 s, 25 fps H.264 file with a single key frame, so that a seek costs
// decoding from the start.
class OneKeyFrame : public ::testing::Test {
 protected:
  // Encoding is done once for the suite; SetUp gives each test its own copy. 10 s at 25 fps is 250
  // frames, so -g 250 without scene cuts leaves just the key frame at 0.
  static void SetUpTestSuite() {
    made_ = new quillmoor::test::TempDir;
    ASSERT_EQ(test::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -t 10 -c:v libx264 -g 250 -sc_threshold 0 "
                           "-pix_fmt yuv420p",
                           made_->path() / "long.mp4"),
              "");
  }
  static void TearDownTestSuite() { delete made_; }
  void SetUp() override {
    ::setenv("STRANDEL_SOFTWARE", "1", 1);
    fs::copy_file(made_->path() / "long.mp4", root_.path(1, "mp4"));
  }
  Decoder open() { return Decoder::open(root_.path(1, "mp4")); }

  static inline quillmoor::test::TempDir* made_ = nullptr;
  test::MediaRoot root_;
};

TEST_F(OneKeyFrame, PausedScrubbingSeeksOnceAndReusesTheHeldFrame) {
  auto decoder = open();
  // The arguments are playing, reverse and the time in seconds. 5.0 s is exactly frame 125.
  decoder.seek_dir(false, false, 5.0);
  auto first = paused_frame(decoder, 5.0);
  ASSERT_TRUE(first);
  EXPECT_NEAR(first->time, 5.0, 1e-9);
  // The file holds yuv420p, but frames come out as NV12.
  EXPECT_EQ(first->picture->format, AV_PIX_FMT_NV12);
  EXPECT_DOUBLE_EQ(decoder.frame_duration(), 0.04);

  decoder.seek_dir(false, false, 5.00005);
  EXPECT_EQ(decoder.generation(), 1u) << "within 0.0001 s: no second seek";

  // Taken before the next seek, so that any decoding it causes would show in the count.
  const auto decoded = decoder.stats().frames.load();
  decoder.seek_dir(false, false, 5.001);
  EXPECT_EQ(decoder.generation(), 2u);
  auto again = paused_frame(decoder, 5.001);
  ASSERT_TRUE(again);
  EXPECT_NEAR(again->time, 5.0, 1e-9) << "the held frame, within half a frame";
  // The frame comes in memory of its own, while the caller still holds the first one.
  EXPECT_NE(again->plane(0), first->plane(0));
  // Row by row, as the two strides may differ: only the 160 visible luma bytes of each row count.
  for (int y = 0; y < 120; ++y) {
    ASSERT_EQ(std::memcmp(again->plane(0) + y * again->stride(0), first->plane(0) + y * first->stride(0), 160), 0) << y;
  }
  EXPECT_EQ(decoder.stats().frames.load(), decoded) << "nothing decoded";
  EXPECT_FALSE(decoder.stats().hardware);
}

TEST_F(OneKeyFrame, PlayingOnShortlyAfterAPausedFrameDecodesOnWithoutSeeking) {
  auto decoder = open();
  decoder.seek_dir(false, false, 2.0);
  ASSERT_TRUE(paused_frame(decoder, 2.0));
  const auto before = decoder.stats().frames.load();
  ASSERT_GE(before, 50u) << "reaching 2.0 s decodes from the key frame";
  decoder.seek_dir(true, false, 2.3);
  // 2.3 * 25 = 57.5, halfway between frame 57 at 2.28 and frame 58 at 2.32. Either one is 0.02 s
  // away, which is why the tolerance is just over that.
  auto frame = played_frame(decoder, 2.3);
  ASSERT_TRUE(frame);
  EXPECT_NEAR(frame->time, 2.3, 0.02 + 1e-9) << "a frame within half a frame of 2.3";
  // A seek would decode the 57 frames from the key frame again.
  EXPECT_LT(decoder.stats().frames.load() - before, 30u);
}

// A thread that has filled its queue waits for room: taking frames, a seek
// and a pause each reach it at once, whatever it was waiting for.
TEST_F(OneKeyFrame, AFullQueueTakesEveryFrameASeekAndAPause) {
  auto decoder = open();
  decoder.seek_dir(true, false, 0.0);
  // Nothing is taken yet, so the thread runs until its queue is full. Six frames at 25 fps are
  // 0.24 s, about the length of the queue.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (decoder.stats().frames < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_GE(decoder.stats().frames, 6u);

  decoder.seek_dir(true, false, 7.0);
  // Two seconds, eight times the queue: each frame taken makes room for the next.
  for (int i = 0; i <= 50; ++i) {
    // 51 frames, from 7.00 to 9.00. If taking one did not wake the thread, the next wait would run
    // out and the assertion after it would fail.
    const double t = 7.0 + i * 0.04;
    auto frame = played_frame(decoder, t);
    ASSERT_TRUE(frame) << t;
    ASSERT_NEAR(frame->time, t, 1e-9);
  }
  // The queue fills up again ahead of 9.0 s.
  decoder.pause();
  // This seek has to reach a thread that may be waiting for room, and the frames queued around 9 s
  // must not be shown for it.
  decoder.seek_dir(false, false, 1.0);
  auto frame = paused_frame(decoder, 1.0);
  ASSERT_TRUE(frame);
  EXPECT_NEAR(frame->time, 1.0, 1e-9);
}

TEST_F(OneKeyFrame, ASeekAfterTheEndSeeksBack) {
  auto decoder = open();
  decoder.seek_dir(true, false, 9.9);
  // 250 frames at 0.04 s put the last one at 249 * 0.04 = 9.96.
  auto last = played_frame(decoder, 9.96);
  ASSERT_TRUE(last);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!decoder.stats().ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(decoder.stats().ended);

  // Having reached the end must not finish the thread for good: it still has to take a new seek.
  decoder.seek_dir(false, false, 3.0);
  auto frame = paused_frame(decoder, 3.0);
  ASSERT_TRUE(frame);
  EXPECT_NEAR(frame->time, 3.0, 1e-9);
}

TEST_F(OneKeyFrame, ReversePlaysDownToTheStartOnceAndEnds) {
  auto decoder = open();
  decoder.seek_dir(true, true, 5.0);
  std::vector<double> times;
  double t = 5.0;
  // Each round asks for one frame earlier than the last one shown. After 0.00 it asks for -0.04,
  // gets nothing and stops.
  while (auto frame = played_frame(decoder, t)) {
    times.push_back(frame->time);
    t = frame->time - 0.04;
  }
  // 5.00 / 0.04 = 125 steps, plus the frame at 0.00 itself.
  ASSERT_EQ(times.size(), 126u) << "5.00 down to 0.00, more than one chunk of 90";
  // Strictly falling times rule out a frame shown twice or out of order where two chunks meet.
  for (std::size_t i = 1; i < times.size(); ++i) ASSERT_LT(times[i], times[i - 1]) << i;
  EXPECT_NEAR(times.front(), 5.0, 1e-9);
  EXPECT_EQ(times.back(), 0.0);
  EXPECT_TRUE(decoder.stats().ended);

  decoder.seek_dir(true, true, -0.03);
  // 0.03 s before the first picture is more than half a frame, 0.02 s, so nothing matches. The
  // answer is NoFrame and not a timeout.
  EXPECT_TRUE(std::holds_alternative<NoFrame>(decoder.frame_for(kPatience, -0.03)));
  EXPECT_TRUE(decoder.stats().ended);
}

// A video that starts 0.25 s into its file (after its sound): its frames
// keep that time, and reverse playback ends at its first picture.
TEST(LateVideo, TimesCountFromTheFileAndReverseEndsAtTheFirstPicture) {
  ::setenv("STRANDEL_SOFTWARE", "1", 1);
  test::MediaRoot root;
  // The offset applies to the input that follows it, the video. The sound still starts at 0.
  ASSERT_EQ(root.make(1, "mp4",
                      "-itsoffset 0.25 -f lavfi -i testsrc2=size=64x48:rate=20 -f lavfi -i sine=d=1.5 -t 1.5 "
                      "-map 0:v -map 1:a -c:v libx264 -bf 0 -pix_fmt yuv420p -c:a aac -fps_mode passthrough"),
            "");
  auto decoder = Decoder::open(root.path(1, "mp4"));
  decoder.seek_dir(true, true, 1.0);
  std::vector<double> times;
  double t = 1.0;
  while (auto frame = played_frame(decoder, t)) {
    times.push_back(frame->time);
    // One frame at 20 fps. After 0.25 the loop asks for 0.20, before the first picture, and ends.
    t = frame->time - 0.05;
  }
  ASSERT_FALSE(times.empty());
  EXPECT_NEAR(times.front(), 1.0, 1e-6);
  EXPECT_NEAR(times.back(), 0.25, 1e-6);
  EXPECT_EQ(times.size(), 16u);  // 1.00 down to 0.25 at 20 fps, each once
  EXPECT_TRUE(decoder.stats().ended);
}

TEST_F(OneKeyFrame, FrameForAPassedTimeOrASlowDecode) {
  auto decoder = open();
  decoder.seek_dir(true, false, 9.52);
  // 238 frames lie before 9.52 s: not decoded in no time.
  EXPECT_TRUE(std::holds_alternative<TimedOut>(decoder.frame_for(0ns, 9.52)));
  auto frame = played_frame(decoder, 9.52);
  ASSERT_TRUE(frame);
  EXPECT_NEAR(frame->time, 9.52, 1e-9);
  // Once 9.56 is queued, 9.52 lies behind the queue: no frame, at once.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Starting as TimedOut makes the loop run at least once.
  Wanted wanted = TimedOut{};
  while (std::holds_alternative<TimedOut>(wanted) && std::chrono::steady_clock::now() < deadline) {
    // With no time to wait the answer is TimedOut while the queue is still empty, and NoFrame once
    // a later frame is in it.
    wanted = decoder.frame_for(0ns, 9.52);
    if (std::holds_alternative<TimedOut>(wanted)) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(std::holds_alternative<NoFrame>(wanted));
}

// The threads of this process whose name starts with a prefix.
int threads_named(const std::string& prefix) {
  int n = 0;
  // Linux lists one directory per thread here, with the thread's name in comm. A thread that ends
  // during the walk leaves an unreadable file and so an empty name, which is not counted.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) ++n;
  }
  return n;
}

TEST_F(OneKeyFrame, DroppingTheHandleEndsItsSleepingThread) {
  // Linux keeps at most 15 bytes of a thread name, so the expected name is cut the same way:
  // "decode " and the first 8 characters of the file name.
  const std::string name = ("decode " + root_.path(1, "mp4").filename().string()).substr(0, 15);
  ASSERT_EQ(name.size(), 15u);
  {
    auto decoder = open();
    decoder.seek_dir(true, false, 0.0);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (decoder.stats().frames < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The thread has to be waiting on a full queue when the handle goes, as that is the state it
    // must be woken from.
    ASSERT_GE(decoder.stats().frames, 6u);
    EXPECT_GE(threads_named(name), 1) << "frame threads of the codec carry the name too";
  }
  // The thread may end a little after the handle does, so its name is polled for.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (threads_named(name) > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(threads_named(name), 0);
}

TEST(DecoderFailure, AFileThatDoesNotOpenFailsAndGivesNoFrame) {
  test::MediaRoot root;
  quillmoor::test::write_file(root.path(1, "mp4"), "this is no video\n");
  ::unsetenv("STRANDEL_SOFTWARE");
  test::StderrCapture captured;
  log::init();
  auto decoder = Decoder::open(root.path(1, "mp4"));
  decoder.seek_dir(true, false, 0.0);
  // NoFrame shows that the failure ended the wait; a timeout would give TimedOut.
  EXPECT_TRUE(std::holds_alternative<NoFrame>(decoder.frame_for(kPatience, 0.0)));
  EXPECT_TRUE(decoder.stats().failed);
  std::uint64_t skipped = 0;
  EXPECT_FALSE(decoder.take_frame(true, skipped, 0.0));
  EXPECT_NE(captured.text().find("decoder " + root.name(1, "mp4") +
                                 ": openen: Invalid data found when processing input"),
            std::string::npos)
      << captured.text();
}

// One damaged entry in an mp4's table of sample sizes (a flipped bit on a
// card) makes every read from that picture on fail with an error other than
// the end of the file. The stream is over there: the pictures before it
// play, and a wait for a later one (an export's, 20 s a frame) ends at once.
TEST(DecoderFailure, AReadErrorMidwayEndsTheStreamThere) {
  ::setenv("STRANDEL_SOFTWARE", "1", 1);
  test::MediaRoot root;
  const auto file = root.path(1, "mp4");
  ASSERT_EQ(root.make(1, "mp4",
                      "-f lavfi -i testsrc2=size=160x120:rate=25 -t 2 -c:v libx264 -g 25 -pix_fmt yuv420p "
                      "-movflags +faststart"),
            "");
  std::string bytes = quillmoor::test::read_file(file);
  // With faststart the tables come before the picture data, so the first match is the table and
  // not a chance run of bytes.
  const auto stsz = bytes.find("stsz");
  ASSERT_NE(stsz, std::string::npos);
  // After the 4-byte type come version and flags, a common size and the count, 4 bytes each, which
  // makes 16. Entry 30 follows 30 sizes of 4 bytes, at 16 + 120 = 136. The sizes are big-endian,
  // so this sets the highest byte: 0x2d000000 is 754,974,720.
  bytes[stsz + 16 + 4 * 30] = 0x2d;  // sample 30 now claims about 760 MB
  quillmoor::test::write_file(file, bytes);

  auto decoder = Decoder::open(file);
  decoder.seek_dir(true, false, 0.0);
  int shown = 0;
  Wanted last = NoFrame{};
  // The file has 2 * 25 = 50 pictures, and the loop stops at the first one that does not come.
  for (int i = 0; i < 50; ++i) {
    last = decoder.frame_for(kPatience, i / 25.0);
    if (!std::holds_alternative<Frame>(last)) break;
    ++shown;
  }
  // A range and not exactly 30, because samples are stored in decoding order, which may differ
  // from the order of showing.
  EXPECT_GE(shown, 20) << "the pictures before the damaged one";
  EXPECT_LT(shown, 50);
  EXPECT_TRUE(std::holds_alternative<NoFrame>(last)) << "a wait that ran out";
  EXPECT_TRUE(decoder.stats().ended);
  // The file did open, so a stream that breaks off counts as ended and not as failed.
  EXPECT_FALSE(decoder.stats().failed);

  // 0.4 s is frame 10, well before the damage, so the ended stream can be used again from there.
  decoder.seek_dir(false, false, 0.4);
  auto frame = paused_frame(decoder, 0.4);
  ASSERT_TRUE(frame) << "a seek back shows the picture there";
  EXPECT_NEAR(frame->time, 0.4, 1e-9);
}

TEST(DecoderFailure, HardwareIsTriedAndWarnedAboutUnlessSoftwareIsAskedFor) {
  test::MediaRoot root;
  ASSERT_EQ(root.make(1, "mp4", "-f lavfi -i testsrc2=size=64x48:rate=25 -t 0.2 -c:v libx264"), "");
  // The null pointer stands for an unset variable. Each round captures anew, so a warning from an
  // earlier one does not count.
  for (const char* value : std::vector<const char*>{"1", "true", nullptr}) {
    SCOPED_TRACE(value ? value : "unset");
    if (value) {
      ::setenv("STRANDEL_SOFTWARE", value, 1);
    } else {
      ::unsetenv("STRANDEL_SOFTWARE");
    }
    test::StderrCapture captured;
    log::init();
    auto decoder = Decoder::open(root.path(1, "mp4"));
    decoder.seek_dir(false, false, 0.0);
    // The picture has to come in all three rounds: without hardware, decoding falls back to
    // software.
    ASSERT_TRUE(paused_frame(decoder, 0.0));
    const bool warned = captured.text().find("VideoToolbox niet beschikbaar (Codec has no supported hardware "
                                             "configuration), software-decode") != std::string::npos;
    // Only the exact value 1 keeps the warning away; "true" does not count as asking for software.
    EXPECT_EQ(warned, value == nullptr || std::string(value) != "1") << captured.text();
  }
}

TEST(DecoderPixelLimit, PicturesOverTheLimitGiveNoFrameAndNoLargeAllocation) {
  ::setenv("STRANDEL_SOFTWARE", "1", 1);
  test::MediaRoot root;
  const std::string source = "-f lavfi -i color=c=gray:size=64x64 -frames:v 1 -vf scale=";
  // 8192 * 4097 = 33,562,624 pixels, a single row over the limit.
  ASSERT_EQ(root.make(1, "png", source + "8192:4097"), "");
  // ru_maxrss is the highest memory use so far and never falls. The refused picture therefore has
  // to come before the allowed one, whose own memory would otherwise hide a large allocation.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  {
    auto decoder = Decoder::open(root.path(1, "png"));
    decoder.seek_dir(true, false, 0.0);
    EXPECT_TRUE(std::holds_alternative<NoFrame>(decoder.frame_for(kPatience, 0.0)));
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // The picture alone would be 100 MB of RGB.
  if (!quillmoor::test::kAddressSanitizer) {
    // Linux reports kilobytes, so the bound is 48 MB, about half of what the picture would take.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 48 * 1024) << "kilobytes";
  }

  ASSERT_EQ(root.make(2, "png", source + "8192:4096"), "");
  auto decoder = Decoder::open(root.path(2, "png"));
  decoder.seek_dir(false, false, 0.0);
  auto frame = paused_frame(decoder, 0.0);
  ASSERT_TRUE(frame) << "exactly 33,554,432 pixels decode";
  EXPECT_EQ(frame->picture->format, AV_PIX_FMT_NV12);
  EXPECT_EQ(frame->width(), 8192);
  EXPECT_EQ(frame->height(), 4096);
}

// Frames for the queue rules: only the time matters.
Frame at(double t) {
  Frame f;
  f.time = t;
  return f;
}

TEST(TakeRules, PausedPlayingAndReverse) {
  // t is the wanted time and d the length of a frame; left is what must remain in the queue, in
  // order.
  struct Case {
    const char* what;
    std::vector<double> queued;
    bool exact, reverse;
    double t, d;
    std::optional<double> taken;
    std::uint64_t skipped;
    std::vector<double> left;
  };
  // Paused takes the newest frame whatever t is: 1.12 for t = 1.0, with three skipped. Forward
  // passes over 0.96, takes 1.00 and leaves 1.04, which lies more than half a frame ahead. In
  // reverse, ahead means earlier: 5.12 to 5.04 are skipped on the way to 5.00, while 4.9 has to
  // wait for its turn.
  const std::vector<Case> cases{
      {"paused: the newest", {1.0, 1.04, 1.08, 1.12}, true, false, 1.0, 0.04, 1.12, 3, {}},
      {"paused: empty", {}, true, false, 1.0, 0.04, std::nullopt, 0, {}},
      {"forward", {0.96, 1.00, 1.04}, false, false, 1.00, 0.04, 1.00, 1, {1.04}},
      {"forward: ahead stays", {1.04, 1.08}, false, false, 1.00, 0.04, std::nullopt, 0, {1.04, 1.08}},
      {"reverse", {5.12, 5.08, 5.04, 5.00}, false, true, 5.0, 0.04, 5.00, 3, {}},
      {"reverse: ahead stays", {4.9}, false, true, 5.0, 0.04, std::nullopt, 0, {4.9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Queue queue;
    for (double t : c.queued) queue.frames.push_back(at(t));
    std::uint64_t skipped = 0;
    auto taken = take(queue, c.exact, c.reverse, skipped, c.t, c.d);
    // Stops the test on a mismatch, so that neither optional is read while empty.
    ASSERT_EQ(taken.has_value(), c.taken.has_value());
    if (taken) {
      EXPECT_DOUBLE_EQ(taken->time, *c.taken);
    }
    EXPECT_EQ(skipped, c.skipped);
    std::vector<double> left;
    for (const auto& f : queue.frames) left.push_back(f.time);
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
}  // namespace player::decode
