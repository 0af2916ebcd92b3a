/*
 * Feeds the store of composition frames and reads it back. The tests announce a set with begin,
 * hand over PNG bytes with frame, and then look at get and poll for the live picture, at snapshot
 * for a fixed view that needs no polling, and at progress for the arrived and expected counts. A
 * picture is recognised by its label, the key and the index joined by #. The last two tests reach
 * the store from outside, by packets through a Driver and by messages to an App.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "app.h"
#include "comps/comps.h"
#include "log.h"
#include "support/driver.h"
#include "support/run_command.h"
#include "support/test_support.h"

namespace player::comps {
namespace {

// Small PNGs, each of a different grey, made once by ffmpeg.
const std::vector<std::string>& pngs() {
  // The static runs ffmpeg on the first call only. The bytes are kept in memory, so the folder may
  // go when the lambda returns.
  static const std::vector<std::string> made = [] {
    quillmoor::test::TempDir dir;
    const auto r = quillmoor::testing::run_command("ffmpeg -nostdin -v error -f lavfi -i 'color=c=black:s=8x8:r=30,"
                                                   "geq=lum=N*8:cb=128:cr=128' -frames:v 30 '" +
                                                   (dir.path() / "f%02d.png").string() + "' 2>&1");
    // An ASSERT cannot stand in a lambda that returns a value, so after a failed run the list
    // holds empty strings.
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::vector<std::string> out;
    // ffmpeg numbers its files from 1, so f01.png becomes pngs()[0]. Element i has grey i*8, at
    // most 29*8 = 232, which still fits in a byte.
    for (int i = 1; i <= 30; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%02d.png", i);
      std::ifstream in(dir.path() / name, std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }();
  return made;
}

// The slots stay empty: frame_index needs just their number and the rate.
Set set_of(std::size_t count, double fps) {
  Set s;
  s.frames.resize(count);
  s.fps = fps;
  return s;
}

TEST(CompFrames, IndexForTime) {
  struct Case {
    std::size_t count;
    double fps, t;
    std::uint32_t index;
  };
  // 0.999999 * 30 = 29.99997 rounds down to 29, but 1.16 * 25 comes out a hair under 29 in doubles
  // and must still give 29. 5 s would be index 150 and is held at the last, 89; a negative time
  // gives 0.
  for (const auto& c : {Case{90, 30, 1.0, 30}, Case{90, 30, 0.999999, 29}, Case{90, 30, 5, 89}, Case{90, 25, 1.16, 29},
                        Case{90, 30, -1, 0}}) {
    EXPECT_EQ(frame_index(set_of(c.count, c.fps), c.t), c.index) << c.fps << " " << c.t;
  }
  EXPECT_FALSE(frame_index(set_of(0, 30), 1));

  Comps comps;
  // The announced 200,000 is cut to 100,000 slots, the total that progress reports below.
  comps.begin("c", "k", 200'000, 0);
  comps.frame("k", 99'999, pngs()[0]);
  comps.frame("k", 100'000, pngs()[0]);  // beyond the slots: dropped
  EXPECT_EQ(comps.progress(), (std::pair<std::uint64_t, std::uint64_t>{1, 100'000}));
  // fps 0 counts as one frame a second.
  auto snapshot = comps.snapshot();
  EXPECT_EQ(snapshot.frame("c", 99'999.5)->label, "k#99999");
}

// Polls, as the frame loop does on every frame, until the clip shows a picture.
std::optional<Shown> shown(Comps& comps, const std::string& clip, double t, const std::string& label) {
  // A picture under another label does not end the wait.
  while (true) {
    comps.poll();
    auto s = comps.get(clip, t);
    if (s && s->label == label) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(CompFrames, TheStoreDecodesWhatIsAboutToShow) {
  Comps comps;
  comps.begin("c", "k", 90, 30);
  for (int i = 0; i < 10; ++i) comps.frame("k", i, pngs()[i]);
  // Index 20 has not arrived: the newest arrived frame before it shows.
  EXPECT_FALSE(comps.get("c", 20.0 / 30));
  // 20.0 / 30 s at 30 fps is index 20, and slots 10 to 20 are empty, so the wait ends on k#9.
  const auto nine = shown(comps, "c", 20.0 / 30, "k#9");
  EXPECT_EQ(nine->picture->width, 8u);
  // Four bytes a pixel and no padding between rows: 256 bytes.
  EXPECT_EQ(nine->picture->pixels.size(), 8u * 8 * 4);

  // The same key again keeps its frames.
  comps.begin("c", "k", 90, 30);
  EXPECT_EQ(comps.progress().first, 10u);
  // The decoded picture survives the repeated begin too: it shows without another poll.
  EXPECT_TRUE(comps.get("c", 20.0 / 30));

  // Re-keying drops the old set, unless another clip still shows it.
  comps.begin("d", "k", 90, 30);
  comps.begin("c", "k2", 5, 30);
  // The counts go by set, not by clip: k has 10 of 90 and k2 has 0 of 5. Now only d holds k.
  EXPECT_EQ(comps.progress(), (std::pair<std::uint64_t, std::uint64_t>{10, 95}));
  comps.begin("d", "k3", 5, 30);
  // With d gone to k3 as well, k2 and k3 remain, 0 of 5 each.
  EXPECT_EQ(comps.progress(), (std::pair<std::uint64_t, std::uint64_t>{0, 10}));
  EXPECT_FALSE(comps.cached("k", 9));

  // A complete set counts in full.
  comps.end("k2");
  // No frame of k2 ever arrived, yet end makes it count as 5 of 5.
  EXPECT_EQ(comps.progress(), (std::pair<std::uint64_t, std::uint64_t>{5, 10}));
  // An unknown key has to be ignored.
  comps.end("nobody");
}

TEST(CompFrames, TheCacheKeeps24Pictures) {
  // One frame a set, so that nothing is decoded ahead.
  Comps comps;
  for (int i = 0; i < 25; ++i) {
    const auto k = "k" + std::to_string(i);
    comps.begin("c" + std::to_string(i), k, 1, 30);
    comps.frame(k, 0, pngs()[i]);
    shown(comps, "c" + std::to_string(i), 0, k + "#0");
  }
  // The 25th picture pushed out the first one shown.
  EXPECT_FALSE(comps.cached("k0", 0));
  EXPECT_TRUE(comps.cached("k1", 0));
  // Only the decoded picture was dropped. The PNG bytes are still in the set, so it can be decoded
  // again.
  shown(comps, "c0", 0, "k0#0");
}

TEST(CompFrames, ACorruptFrameIsReportedAndTriedAgain) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  // The bare message, without time or level, lets the prefix test below match at position 0.
  sink->set_pattern("%v");
  // The main log outlives this test, so the sink is taken out again at the end.
  log::main().sinks().push_back(sink);
  auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& l : sink->last_formatted()) n += l.rfind("compositie-frame k#0: ", 0) == 0;
    return n;
  };
  Comps comps;
  comps.begin("c", "k", 2, 30);
  comps.frame("k", 0, "not a png");
  // The second warning shows that a failure is not remembered as final.
  for (std::size_t expected = 1; expected <= 2; ++expected) {
    while (warnings() < expected) {
      comps.poll();
      EXPECT_FALSE(comps.get("c", 0));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::erase(log::main().sinks(), sink);
  // Arrival is what counts, whether or not the bytes decode.
  EXPECT_EQ(comps.progress().first, 1u);
}

TEST(CompFrames, TheSnapshotDecodesOnItsOwnAndOnce) {
  Comps comps;
  comps.begin("c", "k", 3, 30);
  comps.frame("k", 0, pngs()[0]);
  comps.frame("k", 1, pngs()[1]);
  auto snapshot = comps.snapshot();
  EXPECT_FALSE(snapshot.complete());
  comps.frame("k", 2, pngs()[2]);  // after the snapshot: not in it
  // Time 2/30 is index 2, which the snapshot lacks, so it falls back to k#1.
  const auto a = snapshot.frame("c", 2.0 / 30);
  const auto b = snapshot.frame("c", 2.0 / 30);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->label, "k#1");
  // The same pointer twice: the second call reuses the first decode.
  EXPECT_EQ(a->picture.get(), b->picture.get());
  EXPECT_FALSE(snapshot.frame("other", 0));
  // All three slots are filled, which is enough without a call to end.
  EXPECT_TRUE(comps.snapshot().complete());
  // A store without sets has nothing to wait for.
  EXPECT_TRUE(Comps().snapshot().complete());
}

TEST(CompFrames, ExportStartWarnsWhileFramesAreMissing) {
  testing::Driver player;
  ASSERT_TRUE(player.wait_for("hello"));
  ASSERT_TRUE(player.send(testing::json{{"type", "project"}, {"project", testing::project(10, 30)}}));
  // 90 frames are announced and 10 follow, so the set is incomplete when the export is asked for.
  ASSERT_TRUE(player.send_packet({{"type", "comp-begin"}, {"clipId", "c"}, {"key", "k"}, {"count", 90}, {"fps", 30}}, ""));
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(player.send_packet({{"type", "comp-frame"}, {"key", "k"}, {"index", i}}, pngs()[i]));
  ASSERT_TRUE(player.send({{"type", "export"}, {"options", {{"mode", "crf"}}}}));
  EXPECT_TRUE(player.wait_stderr("export start terwijl nog niet alle compositie-frames binnen zijn"));
}

}  // namespace
}  // namespace player::comps

namespace player {
namespace {

TEST(CompFrames, ANewProjectBringsAnEmptyStore) {
  quillmoor::test::TempDir folder;
  ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ::setenv("QUILLMOOR_MEDIA_ROOT", folder.path().c_str(), 1);
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  auto loop = platform::EventLoop::create();
  ASSERT_TRUE(loop) << loop.error();
  // The link reads from in[0] and writes to out[1]. The test keeps the other two ends open, so the
  // reader meets no end of file while the app lives.
  link::Ends ends;
  ends.in = in[0];
  ends.out = out[1];
  ends.closed = [] {};
  auto outbox = link::start([](link::Incoming&&) { return true; }, ends);
  auto resolver = media::Resolver::create();
  ASSERT_TRUE(resolver);
  {
    // The inner scope destroys the app before the descriptors are closed.
    App app(AppInit{{}, std::move(*resolver), std::move(outbox), (*loop)->proxy(), exporter::default_runner(), nullptr, {}});
    app.handle(link::CompBegin{"c", "k", 90, 30});
    app.handle(link::CompFrame{"k", std::string("x"), 0});
    EXPECT_EQ(app.comps().progress(), (std::pair<std::uint64_t, std::uint64_t>{1, 90}));
    app.handle(link::LoadProject{});
    // The expected total goes to 0 too, so the announced set itself is gone and not just its
    // frames.
    EXPECT_EQ(app.comps().progress(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  }
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
}

}  // namespace
}  // namespace player
