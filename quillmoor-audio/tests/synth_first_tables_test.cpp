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
  std::vector<float> peaks;  // one a buffer
  r.rig.host->start_clock([&](const std::vector<float>& out) {
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    std::lock_guard lock(m);
    peaks.push_back(peak);
    cv.notify_all();
  });
  const auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return peaks.size() >= n; });
  };
  ASSERT_TRUE(wait_for(2));
  std::size_t created_at;
  {
    std::lock_guard lock(m);
    created_at = peaks.size();
  }
  ASSERT_TRUE(r.mixer().create_synth_track(r.id, "w", "wavetable"));
  ASSERT_TRUE(r.mixer().synth_note_on(r.id, "w", 60, 1));
  std::size_t done;
  {
    std::lock_guard lock(m);
    done = peaks.size();
  }
  ASSERT_TRUE(wait_for(done + 20));
  r.rig.host->stop_clock();
  EXPECT_EQ(synths::WavetableSet::builds(), 1);
  // Without the build off the device's path, the whole build would be
  // silence; an operation's brief lock may cost one buffer at most.
  std::size_t longest = 0, run = 0;
  for (std::size_t i = 1; i < peaks.size(); ++i) {
    run = peaks[i] == 0.0f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LE(longest, 1u) << "buffers " << peaks.size() << ", wavetable made after " << created_at;
}

}  // namespace
}  // namespace quillmoor::audio::testing
