/*
 * Checks the mixer on rings filled by hand, then behind an output that a virtual host pumps. The
 * mixer tests set the position, voices and ring contents themselves, render 256 stereo frames and
 * compare both the samples and the positions left behind. The output tests open AudioOut on a
 * virtual device, mostly sync a project into voices, and compare what the device received with the
 * decoded file. Two kinds of mutex matter throughout: the one around the shared mixer and the one
 * in each ring. HeldElsewhere occupies either kind to show what a busy lock costs.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "audio/mixer.h"
#include "audio/output.h"
#include "audio/voices.h"
#include "audio_support.h"
#include "log.h"

namespace player::audio::testing {
namespace {

using strandel::audio_fx::TrackChain;
using strandel::model::AudioProcessingChain;

// Holds a mutex on another thread until released, as a stalled holder would.
class HeldElsewhere {
 public:
  // Returns only once the thread owns m, so the caller's next line is sure to find it taken.
  // Waiting on wake_ gives up state_, which lets the thread set locked_. m must outlive this
  // object.
  explicit HeldElsewhere(std::mutex& m) {
    thread_ = std::thread([&] {
      std::unique_lock held(m);
      std::unique_lock lock(state_);
      locked_ = true;
      wake_.notify_all();
      wake_.wait(lock, [&] { return released_; });
    });
    std::unique_lock lock(state_);
    wake_.wait(lock, [&] { return locked_; });
  }
  // Joining means m is free again once the destructor returns, so tests give the object a block of
  // its own and carry on after it.
  ~HeldElsewhere() {
    {
      std::lock_guard lock(state_);
      released_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex state_;
  std::condition_variable wake_;
  bool locked_ = false;
  bool released_ = false;
  std::thread thread_;
};

// A ring holding `frames` frames from `start` on, frame f carrying f / 10^5.
std::shared_ptr<Ring> ring_from(std::uint64_t start, std::uint64_t frames) {
  // Samples are interleaved stereo with both channels alike: ring_from(1000, 1000) holds 2,000
  // samples for frames 1,000 to 1,999. A sample's value therefore tells which frame it came from.
  auto ring = std::make_shared<Ring>();
  ring->inner.start = start;
  for (std::uint64_t f = start; f < start + frames; ++f) {
    ring->inner.samples.push_back(float(f) * 1e-5f);
    ring->inner.samples.push_back(float(f) * 1e-5f);
  }
  return ring;
}

// The default end lies far past the frames rendered here, so tests that are not about a voice's
// range can leave it out.
Voice voice_on(std::shared_ptr<Ring> ring, std::uint64_t start = 0, std::uint64_t end = 1'000'000, std::size_t bus = 0) {
  Voice v;
  v.ring = std::move(ring);
  v.start = start;
  v.end = end;
  v.bus = bus;
  return v;
}

// Has a single bus, index 0, whose chain holds no stations, so ring samples can be compared with
// the output directly. Tests that need a warm-up set warm_up_end themselves.
Mixer mixer_at(std::uint64_t position) {
  Mixer m;
  m.running = true;
  m.position = position;
  m.buses.emplace_back("a1", TrackChain(AudioProcessingChain{}, 48000), std::nullopt, 1.0f, 0.0f);
  return m;
}

TEST(MixerRender, LateFramesSkippedBusesAndSums) {
  std::vector<float> out(512);
  {
    // Frames 1,000-1,499 are late and dropped; 1,500 on are mixed.
    auto m = mixer_at(1500);
    m.voices.push_back(voice_on(ring_from(1000, 1000)));
    m.render(out);
    EXPECT_FLOAT_EQ(out[0], 1500e-5f);
    // Index 510 is the left sample of frame 255, the buffer's last: 1,500 + 255 = 1,755. The ring
    // then starts at 1,756, past both the 500 late frames and the 256 played ones.
    EXPECT_FLOAT_EQ(out[510], 1755e-5f);
    EXPECT_EQ(*m.voices[0].ring->inner.start, 1756u);
    EXPECT_EQ(m.position, 1756u);
  }
  {
    // All of 1,000-1,199 are late; what the thread appends next sits from 1,200 on.
    auto m = mixer_at(1500);
    auto ring = ring_from(1000, 200);
    m.voices.push_back(voice_on(ring));
    m.render(out);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));
    EXPECT_EQ(*ring->inner.start, 1200u);
    EXPECT_TRUE(ring->inner.samples.empty());
    // The silent render still moved the position from 1,500 to 1,756. Of the frames appended here
    // 1,200 to 1,755 are therefore late too, and 1,756 is the first one heard.
    for (std::uint64_t f = 1200; f < 2400; ++f) ring->inner.samples.insert(ring->inner.samples.end(), 2, float(f) * 1e-5f);
    m.render(out);
    EXPECT_FLOAT_EQ(out[0], 1756e-5f);
  }
  {
    // A voice on a bus that does not exist is left alone.
    auto m = mixer_at(0);
    auto ring = ring_from(0, 1000);
    m.voices.push_back(voice_on(ring, 0, 1'000'000, 1));
    m.render(out);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));
    EXPECT_EQ(ring->inner.frames(), 1000u);
  }
  {
    // Nothing limits the sum.
    auto m = mixer_at(0);
    for (int i = 0; i < 2; ++i) {
      auto ring = std::make_shared<Ring>();
      ring->inner.start = 0;
      ring->inner.samples.assign(2000, 1.0f);
      m.voices.push_back(voice_on(ring));
    }
    m.render(out);
    EXPECT_FLOAT_EQ(out[100], 2.0f);
  }
}

TEST(MixerRender, WarmUpWaitsForSoundOnlyUntilItsEnd) {
  std::vector<float> out(512);
  {
    // A voice without sound holds silence and the position; its first frame
    // then plays at the start position.
    auto m = mixer_at(4800);
    // An hour keeps the warm-up open however slowly the test runs.
    m.warm_up_end = Clock::now() + std::chrono::hours(1);
    auto ring = std::make_shared<Ring>();
    m.voices.push_back(voice_on(ring));
    m.render(out);
    EXPECT_EQ(m.position, 4800u);
    EXPECT_EQ(out[0], 0.0f);
    ring->inner.start = 4800;
    ring->inner.samples.assign(2000, 0.25f);
    m.render(out);
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(m.position, 5056u);
  }
  {
    // Past the warm-up end a silent voice no longer holds anything back.
    auto m = mixer_at(0);
    m.warm_up_end = Clock::now() - std::chrono::milliseconds(1);
    m.voices.push_back(voice_on(std::make_shared<Ring>()));
    m.render(out);
    EXPECT_EQ(m.position, 256u);
    // The render that finds the end passed also clears it.
    EXPECT_FALSE(m.warm_up_end);
  }
  {
    // A clip a second later is not waited for.
    auto m = mixer_at(0);
    m.warm_up_end = Clock::now() + std::chrono::hours(1);
    // The voice starts at frame 48,000, outside the 0 to 255 being rendered, so its empty ring
    // does not hold the position.
    m.voices.push_back(voice_on(std::make_shared<Ring>(), 48000));
    m.render(out);
    EXPECT_EQ(m.position, 256u);
  }
  {
    // A ring its decode thread holds costs one buffer, then the voice plays.
    auto m = mixer_at(0);
    m.warm_up_end = Clock::now() + std::chrono::hours(1);
    auto ring = ring_from(0, 2000);
    m.voices.push_back(voice_on(ring));
    {
      HeldElsewhere stalled(ring->mutex);
      m.render(out);
      EXPECT_EQ(m.position, 0u);
    }
    m.render(out);
    EXPECT_EQ(m.position, 256u);
    // Frame 0 carries 0.0 and would look like silence, so the left sample of frame 1 is the proof
    // of sound.
    EXPECT_FLOAT_EQ(out[2], 1e-5f);
  }
}

// Offline, a ring its decode thread is filling is waited for: the export's
// file loses no buffer of the voice.
TEST(MixerRender, OfflineARingInUseIsWaitedFor) {
  auto m = mixer_at(0);
  m.wait_for_rings = true;
  auto ring = ring_from(0, 1000);
  m.voices.push_back(voice_on(ring));
  std::mutex state;
  std::condition_variable changed;
  bool held = false;
  std::thread decode_thread([&] {
    std::unique_lock appending(ring->mutex);
    {
      std::lock_guard lock(state);
      held = true;
    }
    changed.notify_all();
    // Long enough that the render below finds the ring busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  {
    std::unique_lock lock(state);
    // Without this wait the render could take the ring's mutex before the decode thread does, and
    // the test would pass without any waiting in render.
    changed.wait(lock, [&] { return held; });
  }
  std::vector<float> out(512);
  m.render(out);
  decode_thread.join();
  EXPECT_FLOAT_EQ(out[2], 1e-5f);
  EXPECT_EQ(*ring->inner.start, 256u);
}

TEST_F(AudioTest, OpeningTheOutputAndItsFailures) {
  struct Case {
    std::string what;
    void (*set)(host::VirtualHost::Options&);
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no device", [](auto& o) { o.output_present = false; }, "geen audio-uitvoer gevonden"},
      {"no configuration", [](auto& o) { o.output_config_error = "kapot"; }, "audio-config: kapot"},
      {"no stream", [](auto& o) { o.build_output_error = "bezet"; }, "audio-stream openen: bezet"},
      {"no start", [](auto& o) { o.play_output_error = "weg"; }, "audio starten: weg"},
  };
  for (const auto& c : cases) {
    // A fresh tap for each case keeps the count of one free of lines logged by earlier cases.
    LogTap tap;
    auto o = device();
    c.set(o);
    auto h = host::VirtualHost::create(o);
    EXPECT_FALSE(AudioOut::open(*h)) << c.what;
    EXPECT_EQ(tap.count(c.line), 1u) << c.what;
    EXPECT_EQ(h->playing_output_streams(), 0u) << c.what;
  }

  LogTap tap;
  auto o = device();
  // With an empty device name the output falls back to "audio", both in device_name() and in the
  // log line.
  o.output_name.clear();
  auto h = host::VirtualHost::create(o);
  auto out = AudioOut::open(*h);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->device_name(), "audio");
  EXPECT_EQ(tap.count("audio: audio, 48000 Hz, 2 kanalen"), 1u);

  // A stream error is logged and the output goes on.
  h->lose_output_device();
  EXPECT_EQ(tap.count("audio-stream: device lost"), 1u);
}

// A 1 kHz clip at 2.0 s played from 0, on devices of several layouts.
TEST_F(AudioTest, ClipsArePlacedAtTheirFrameOnEveryDeviceLayout) {
  const auto file = raw_samples(fixture(kStereo), 2);
  const auto p = project({clip("c1", kStereo, 2.0, 3.0)});
  for (const std::uint32_t channels : {2u, 6u, 1u}) {
    auto h = host::VirtualHost::create(device(48000, channels));
    auto out = AudioOut::open(*h);
    ASSERT_TRUE(out);
    // Three seconds: 96,000 silent frames before the clip, then 48,000 that take in the file's 0.9
    // s, or 43,200 frames.
    const auto got = play(*h, *out, p, 0, 96000 + 48000);
    ASSERT_EQ(file.size(), 2u * 43200);
    for (std::size_t f = 0; f < 96000; ++f)
      for (std::size_t c = 0; c < channels; ++c) ASSERT_EQ(got[f * channels + c], 0.0f) << channels << " " << f;
    for (std::size_t f = 96000; f < 96000 + 43200; ++f) {
      const float l = file[2 * (f - 96000)];
      const float r = file[2 * (f - 96000) + 1];
      const float* frame = &got[f * channels];
      if (channels == 1) {
        // A mono device gets the average of left and right; with more than two channels the first
        // two carry the clip and the rest stay at zero.
        ASSERT_EQ(frame[0], (l + r) * 0.5f) << f;
        continue;
      }
      ASSERT_EQ(frame[0], l) << channels << " " << f;
      ASSERT_EQ(frame[1], r) << channels << " " << f;
      for (std::size_t c = 2; c < channels; ++c) ASSERT_EQ(frame[c], 0.0f) << f;
    }
    out->stop();
  }

  // At 44.1 kHz everything runs at the device's rate: the voice resamples.
  auto h = host::VirtualHost::create(device(44100));
  auto out = AudioOut::open(*h);
  ASSERT_TRUE(out);
  const auto got = play(*h, *out, p, 0, 88200 + 44100);
  std::size_t first = 0;
  while (first < got.size() / 2 && std::abs(got[2 * first]) < 1e-6f) ++first;
  // 2.0 s at 44,100 Hz is frame 88,200. The 32 frames of slack allow for the resampler, whose
  // first audible sample need not fall exactly there.
  EXPECT_NEAR(double(first), 88200.0, 32.0);
  // Measures 0.8 s beginning 10 ms into the clip, which ends before the 0.9 s file does and so
  // keeps both edges out of the count.
  EXPECT_NEAR(frequency(got, 2, 88200 + 441, 35280, 44100), 1000.0, 2.0);
}

TEST_F(AudioTest, MonoPannedLeftSoundsLeftOnly) {
  auto c = clip("m1", kMono, 0.0, 2.0);
  c.effects.emplace();
  c.effects->pan = -1;
  auto h = host::VirtualHost::create(device());
  auto out = AudioOut::open(*h);
  ASSERT_TRUE(out);
  const auto got = play(*h, *out, project({c}), 0, 24000);
  {
    std::lock_guard lock(out->shared().mutex);
    // The ring keeps one channel for a mono file, so the left and right levels below come from
    // panning that channel.
    EXPECT_TRUE(out->shared().mixer.voices.at(0).ring->inner.mono);
  }
  float left = 0, right = 0;
  for (std::size_t f = 0; f < 24000; ++f) {
    left = std::max(left, std::abs(got[2 * f]));
    right = std::max(right, std::abs(got[2 * f + 1]));
  }
  EXPECT_GT(left, 0.1f);
  EXPECT_LT(right, 1e-6f);
}

TEST_F(AudioTest, ClockFollowsTheOutputAndItsLatency) {
  auto h = host::VirtualHost::create(device(48000, 2, std::chrono::milliseconds(20)));
  auto out = AudioOut::open(*h);
  ASSERT_TRUE(out);
  // The latency is known once a buffer has been pumped, so this has to come before latency_us() is
  // read.
  h->pump(1);
  EXPECT_EQ(out->latency_us(), 20000u);
  out->start(3.0);
  // Right after start, frames() reads 144,000 plus 960, the 20 ms of latency at 48 kHz. time()
  // takes the latency off again and gives exactly 3.0.
  EXPECT_EQ(out->frames(), 144960u);
  EXPECT_DOUBLE_EQ(out->time(), 3.0);
  out->stop();

  // A voice without sound holds the position through the warm-up, and no longer.
  out->start(0);
  Clock::time_point warm_up_end;
  {
    std::lock_guard lock(out->shared().mutex);
    auto& m = out->shared().mixer;
    warm_up_end = *m.warm_up_end;
    // No project is synced here, so the bus that the voice refers to has to be added by hand.
    m.buses.emplace_back("a1", TrackChain(AudioProcessingChain{}, 48000), std::nullopt, 1.0f, 0.0f);
    m.voices.push_back(voice_on(std::make_shared<Ring>()));
  }
  h->pump(1);
  // If the clock is still short of the end after the pump, the pump ran inside the warm-up. On a
  // slow machine the end may already have passed, and then the check is skipped.
  if (Clock::now() < warm_up_end) {
    EXPECT_EQ(out->frames(), 0u);
  }
  std::this_thread::sleep_until(warm_up_end + std::chrono::milliseconds(1));
  h->pump(1);
  EXPECT_EQ(out->frames(), 256u);
}

TEST_F(AudioTest, ABusyMixerLockGivesOneSilentBuffer) {
  auto h = host::VirtualHost::create(device());
  auto out = AudioOut::open(*h);
  ASSERT_TRUE(out);
  const auto p = project({clip("c1", kStereo, 0.0, 3.0)});
  play(*h, *out, p, 0, 4800);
  settle(*out);
  const auto frames = out->frames();
  {
    HeldElsewhere main_thread(out->shared().mutex);
    // Pumps the host directly: the fixture's pump() would first call settle(), which locks the
    // mutex held here and would never return.
    const auto got = h->pump(1);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float s) { return s == 0.0f; }));
    EXPECT_EQ(out->frames(), frames);
  }
  EXPECT_EQ(out->shared().mixer.position, frames);
  const auto got = pump(*h, *out);
  // The 4,800 frames asked for were rounded up to 19 buffers, 4,864 frames. Index 2 is thus frame
  // 4,865, 17 frames into a 48-frame period of the tone and well away from a zero crossing.
  EXPECT_NE(got[2], 0.0f);
  EXPECT_EQ(out->frames(), frames + 256);
}

}  // namespace
}  // namespace player::audio::testing
