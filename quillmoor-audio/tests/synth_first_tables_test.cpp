// The process's first wavetable track: building the table set never keeps
// the device waiting. Meaningful only as the first wavetable use of its
// process, as ctest runs it.
#include <condition_variable>
#include <mutex>

#include "quillmoor/audio/synths/wavetable.h"
#include "synth_test_support.h"

namespace quillmoor::audio::testing {
namespace {

TEST(FirstWavetable, TheDeviceKeepsPlayingWhileTheTablesAreBuilt) {
  if (synths::WavetableSet::builds() != 0) GTEST_SKIP() << "the table set was built earlier in this process";
  TempDir dir;
  SynthRig r;
  ASSERT_TRUE(r.mixer().load_track(r.id, "sine", write_tone(dir, "sine.wav", 48000, 1000, 20)));
  ASSERT_TRUE(r.mixer().play(r.id));
  std::mutex m;
  std::condition_variable cv;
  struct Buffer {
    float peak;
    bool built;  // the table set existed when the buffer was played
  };
  std::vector<Buffer> buffers;
  r.rig.host->start_clock([&](const std::vector<float>& out) {
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    const bool built = synths::WavetableSet::builds() > 0;
    std::lock_guard lock(m);
    buffers.push_back({peak, built});
    cv.notify_all();
  });
  const auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return buffers.size() >= n; });
  };
  ASSERT_TRUE(wait_for(2));
  std::size_t created_at;
  {
    std::lock_guard lock(m);
    created_at = buffers.size();
  }
  ASSERT_TRUE(r.mixer().create_synth_track(r.id, "w", "wavetable"));
  ASSERT_TRUE(r.mixer().synth_note_on(r.id, "w", 60, 1));
  std::size_t done;
  {
    std::lock_guard lock(m);
    done = buffers.size();
  }
  ASSERT_TRUE(wait_for(done + 20));
  r.rig.host->stop_clock();
  EXPECT_EQ(synths::WavetableSet::builds(), 1);
  // The buffers played from the track's creation until the set existed.
  // Built where the device waits for it, every one of them would be
  // silence; built beside it, only an operation's brief lock silences one,
  // however long a busy machine keeps that operation from running on.
  std::size_t during = 0, silent = 0;
  for (std::size_t i = created_at; i < buffers.size() && !buffers[i].built; ++i) {
    ++during;
    silent += buffers[i].peak == 0.0f;
  }
  EXPECT_LT(2 * silent, during + 2) << "buffers " << buffers.size() << ", wavetable made after " << created_at;
  // Once made, the track's note sounds over the tone: the device never fell silent for good.
  EXPECT_GT(buffers.back().peak, 0.0f);
}

}  // namespace
}  // namespace quillmoor::audio::testing
