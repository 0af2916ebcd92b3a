/*
 * Checks that the audio callbacks neither wait for the state lock nor lose data when control
 * calls, a device clock or a lost device get in their way. The first test drives render_block and
 * capture_block directly on a SharedState whose mutex is held. The other two go through a Rig,
 * where a mixer runs on a virtual host that is either clocked or pumped by hand. Both of those
 * finish a recording and then count its frames.
 */
#include <chrono>
#include <thread>

#include "audio_test_support.h"
#include "quillmoor/audio/mixer/callback.h"

namespace quillmoor::audio::testing {
namespace {

using namespace std::chrono_literals;

TEST(Realtime, BusyStateGivesSilenceInsteadOfWaiting) {
  SharedState shared(48000);
  shared.state.playing = true;
  shared.state.position = 10;
  // Filled with 7 so that the zeros found later must have been written by the callback, not left
  // over.
  std::vector<float> buffer(512, 7.0f);
  std::vector<float> input(256, 0.5f);
  {
    std::lock_guard hold(shared.mutex);
    // The callbacks run on another thread, so the lock is held by someone else, as it is when a
    // control call overlaps the device.
    std::thread device([&] {
      render_block(shared, 2, buffer.data(), buffer.size());
      capture_block(shared, 1, input.data(), input.size());
    });
    device.join();  // returns although the lock is held
  }
  for (float v : buffer) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(shared.state.position, 10u);
  // The captured input waited and arrives with the next holder.
  EXPECT_EQ(shared.state.input_peak, 0.0f);
  // With the lock free, 512 samples on 2 channels are 256 frames, so the position goes from 10 to
  // 266. The blocked call moved it by nothing.
  render_block(shared, 2, buffer.data(), buffer.size());
  EXPECT_EQ(shared.state.input_peak, 0.5f);
  EXPECT_EQ(shared.state.position, 266u);
}

// Polls `done`; the minute only stops a test that would hang.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 12000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(Realtime, ClockedDevicesRunAlongsideOperations) {
  TempDir dir;
  const auto wav = dir.file("a.wav");
  ASSERT_EQ(run("sox -n -r 48000 -c 1 -b 16 '" + wav + "' synth 1 sine 440"), 0);
  Rig rig;
  rig.host->set_input_generator([](std::uint64_t, std::uint32_t) { return 0.125f; });
  auto id = rig.open();
  rig.host->start_clock();
  ASSERT_TRUE(rig.mixer.load_track(id, "a", wav));
  const auto path = dir.file("r.wav");
  ASSERT_TRUE(rig.mixer.start_recording(id, "r", path, 0));
  for (int i = 0; i < 50; ++i) {
    TrackParamsUpdate up;
    up.volume = (i % 3) * 0.5;
    ASSERT_TRUE(rig.mixer.set_track_params(id, "a", up));
    ASSERT_TRUE(rig.mixer.get_meters(id));
    // Chains switch while the device renders: entering effects are cleared
    // outside the state lock, which the callback never sees half done.
    if (i % 2 == 0)
      ASSERT_TRUE(rig.mixer.set_fx_chain(id, "a", {"reverb", "delay", "compressor"}));
    else
      ASSERT_TRUE(rig.mixer.set_fx_chain(id, "a", {"eq"}));
    // On odd rounds the chain holds only "eq", yet setting a reverb parameter must still succeed.
    ASSERT_TRUE(rig.mixer.set_fx_params(id, "a", "reverb", {{"mix", (i % 4) * 0.25}}));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(eventually([&] { return rig.mixer.get_state(id)->position_sec > 0.05; }));
  auto result = rig.mixer.stop_recording(id);
  rig.host->stop_clock();
  ASSERT_TRUE(result) << result.error();
  EXPECT_GT(result->frames, 0u);
  const auto samples = sndfile_samples(path);
  ASSERT_EQ(samples.size(), result->frames);
  // Every sample equals the generator's constant, so neither a gap of zeros nor the track's sine
  // got into the file.
  for (float v : samples) ASSERT_EQ(v, 0.125f);
}

TEST(Realtime, InputLossKeepsTheRecordingUntilStopped) {
  TempDir dir;
  Rig rig;
  rig.host->set_input_generator([](std::uint64_t, std::uint32_t) { return 0.25f; });
  auto id = rig.open();
  const auto path = dir.file("l.wav");
  ASSERT_TRUE(rig.mixer.start_recording(id, "r", path, 0));
  rig.host->pump(3);
  ::testing::internal::CaptureStderr();
  rig.host->lose_input_device();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[mixer] input stream error: device lost\n");
  rig.host->pump(3);
  EXPECT_TRUE(rig.mixer.get_state(id)->is_recording);
  auto result = rig.mixer.stop_recording(id);
  ASSERT_TRUE(result) << result.error();
  // Only the three buffers before the loss count: 3 * 256 = 768. The three pumped afterwards add
  // no frames, not even silence.
  EXPECT_EQ(result->frames, 768u);
  EXPECT_EQ(capture("soxi -s '" + path + "'"), "768");
}

}  // namespace
}  // namespace quillmoor::audio::testing
