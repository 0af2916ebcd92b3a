/*
 * Follows voices from a project edit to the device, in the player, in the export's mixer and in a
 * whole App. The first tests play a project through a virtual output, change it and sync again,
 * then look at which rings and buses survived and at the samples that came out. The export tests
 * skip the output and drive a Mixer through sync_voices, wait_ready and render. The App tests
 * compare its clock with the audio clock, including an output that arrives after playback has
 * begun. The last test forks processes that exit while a detached thread is still logging.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app.h"
#include "audio/voices.h"
#include "audio_support.h"
#include "support/alloc_count.h"

namespace player::audio::testing {
namespace {

using strandel::model::AudioProcessingChain;
using strandel::model::AudioStation;
using strandel::model::ParamValue;
using strandel::model::StationType;

// Parameters that are not passed stay absent from params rather than being filled in here.
AudioStation station(StationType type, std::vector<std::pair<std::string, ParamValue>> params = {}) {
  AudioStation s;
  s.type = type;
  s.enabled = true;
  for (auto& [k, v] : params) s.params.emplace(k, v);
  return s;
}

// Holds one station of each of eight types. Only the compressor's threshold varies between calls,
// and the compressor sits at index 5, where the edit test looks for it.
AudioProcessingChain eight_stations(double threshold) {
  AudioProcessingChain c;
  c.stations = {station(StationType::channel, {{"mode", ParamValue{std::string("mono")}}}),
                station(StationType::gate, {{"threshold", ParamValue{-50.0}}}),
                station(StationType::hpf),
                station(StationType::eq),
                station(StationType::deesser),
                station(StationType::compressor, {{"threshold", ParamValue{threshold}}}),
                station(StationType::saturation),
                station(StationType::limiter)};
  return c;
}

// Opens the output before each test, on a stereo 48 kHz device without latency, so frames() can be
// compared directly with positions on the timeline.
class Voices : public AudioTest {
 protected:
  void SetUp() override {
    // Has to come first: it stages the fixtures and makes the resolver that syncing needs.
    AudioTest::SetUp();
    host_ = host::VirtualHost::create(device());
    out_ = AudioOut::open(*host_);
    ASSERT_TRUE(out_);
  }
  Mixer& mixer() { return out_->shared().mixer; }
  // Returns a shared owner, so a test can hold a ring after its voice has been replaced.
  std::shared_ptr<Ring> ring(std::size_t i = 0) {
    std::lock_guard lock(out_->shared().mutex);
    return mixer().voices.at(i).ring;
  }

  std::shared_ptr<host::VirtualHost> host_;
  std::optional<AudioOut> out_;
};

TEST_F(Voices, EditsKeepOrReplaceTheVoice) {
  auto c = clip("c1", kStereo, 0.0, 4.0);
  c.keyframes["volume"] = {{0, 1.0}};
  auto p = project({c});
  p.timeline.tracks[0].processing = eight_stations(-20);
  play(*host_, *out_, p, 0, 4800);
  const auto first = ring();
  // The buffer's address serves as the bus's identity: if it is unchanged after a sync, the bus
  // was kept and not built anew.
  const float* bus_buffer = mixer().buses.at(0).buffer.data();

  // A gain-keyframe edit keeps the voice and ramps to the new gain.
  p.timeline.tracks[0].clips[0].keyframes["volume"] = {{0, 0.5}};
  out_->sync(p, *resolver_, offline_, out_->time());
  EXPECT_EQ(ring(), first);
  // This is the gain being ramped to, set by the sync itself; no buffer has been pumped since the
  // edit.
  EXPECT_EQ(mixer().voices.at(0).gain_pan.gain_target(), 0.5f);

  // A compressor edit retunes the bus chain in place.
  p.timeline.tracks[0].processing = eight_stations(-30);
  out_->sync(p, *resolver_, offline_, out_->time());
  EXPECT_EQ(mixer().buses.at(0).buffer.data(), bus_buffer);
  EXPECT_EQ(mixer().buses.at(0).chain_copy->stations[5].num("threshold"), -30.0);

  // Moving the clip by 0.1 s makes a new voice with its own thread.
  p.timeline.tracks[0].clips[0].start_time = 0.1;
  out_->sync(p, *resolver_, offline_, out_->time());
  ASSERT_EQ(mixer().voices.size(), 1u);
  // first still owns the old ring, so a new one cannot have been allocated at the same address and
  // the comparison is reliable.
  EXPECT_NE(ring(), first);

  // A disabled track loses its voices and its bus.
  p.timeline.tracks[0].disabled = true;
  out_->sync(p, *resolver_, offline_, out_->time());
  EXPECT_TRUE(mixer().voices.empty());
  EXPECT_TRUE(mixer().buses.empty());
}

TEST_F(Voices, GainRampsWithin256Frames) {
  auto c = clip("c1", kStereo, 0.0, 4.0);
  c.keyframes["volume"] = {{0, 1.0}};
  auto p = project({c});
  const auto file = raw_samples(fixture(kStereo), 2);
  play(*host_, *out_, p, 0, 4800);
  p.timeline.tracks[0].clips[0].keyframes["volume"] = {{0, 0.5}};
  out_->sync(p, *resolver_, offline_, out_->time());
  const auto at = out_->frames();
  // The buffer with the ramp is thrown away; the next one must be at the new gain throughout.
  pump(*host_, *out_);
  const auto after = pump(*host_, *out_);
  for (std::size_t i = 0; i < 256; ++i) {
    // after begins one buffer past at. With at = 4,864 it is compared with file frames 5,120 to
    // 5,375, left channel, at half level.
    ASSERT_NEAR(after[2 * i], 0.5f * file[2 * (at + 256 + i)], 1e-6) << i;
  }
}

TEST_F(Voices, SpeedAndPitch) {
  struct Case {
    double speed;
    std::optional<bool> preserve;
    double hz;
    bool exact;  // no speed changer: the file sample for sample
  };
  const auto file = raw_samples(fixture(kStereo), 2);
  // Without pitch preservation speed 2 turns 1 kHz into 2 kHz; left unset, the pitch is preserved.
  // A speed of 1.0000000001 counts as 1, so the samples must equal the file's exactly.
  for (const auto& k : {Case{2.0, false, 2000, false}, Case{2.0, std::nullopt, 1000, false},
                        Case{1.0000000001, std::nullopt, 1000, true}}) {
    auto c = clip("c1", kStereo, 0.0, 2.0);
    c.speed = k.speed;
    c.preserve_pitch = k.preserve;
    // At speed 2 the 0.9 s file lasts 0.45 s.
    const auto got = play(*host_, *out_, project({c}), 0, 48000);
    // Covers output frames 2,400 to 19,199, or 0.05 to 0.4 s, which stays inside the 0.45 s that
    // the file lasts at double speed.
    EXPECT_NEAR(frequency(got, 2, 2400, 16800, 48000), k.hz, 2.0) << k.speed;
    if (k.exact) {
      for (std::size_t i = 0; i < file.size(); ++i) ASSERT_EQ(got[i], file[i]) << i;
    }
    out_->stop();
  }
}

// A clip at 8.0 s with trim 2.0 and speed 1.5, played from 10.0: the voice
// begins at frame 480,000 and at source 5.0 s, where the file turns 1 kHz.
TEST_F(Voices, PlaybackStartedInsideAClip) {
  auto c = clip("c1", kSwitch, 8.0, 3.0);
  c.trim_start = 2.0;
  c.speed = 1.5;
  const auto got = play(*host_, *out_, project({c}), 10.0, 9600);
  // A voice's start is that of its clip, 8.0 s times 48,000, and not the frame where playback
  // joined it.
  EXPECT_EQ(mixer().voices.at(0).start, 384000u);
  // Whole buffers are pumped: 9,600 frames need 37.5 of them, so 38 run and give 9,728.
  EXPECT_EQ(out_->frames(), 480000u + 9728u);
  // Sound from the first frame on, and the 1 kHz part of the file.
  float peak = 0;
  // 96 samples are 48 stereo frames, one period of 1 kHz, so the peak shows up here only if sound
  // starts at once.
  for (std::size_t i = 0; i < 96; ++i) peak = std::max(peak, std::abs(got[i]));
  EXPECT_GT(peak, 0.05f);
  // preserve_pitch is unset, so speed 1.5 leaves the tone at 1,000 Hz. The wide tolerance suits a
  // window of only 0.1 s that begins right at the change of tone.
  EXPECT_NEAR(frequency(got, 2, 0, 4800, 48000), 1000.0, 25.0);
}

TEST_F(Voices, AMissingFileIsReportedOnce) {
  const std::string missing = std::string(64, 'f') + ".wav";
  const auto p = project({clip("c1", missing, 0.0, 2.0)});
  LogTap tap;
  out_->start(0);
  out_->sync(p, *resolver_, offline_, 0);
  // The second sync must add neither another entry to offline_ nor another log line.
  out_->sync(p, *resolver_, offline_, 0.1);
  EXPECT_EQ(offline_, std::vector<std::string>{missing});
  EXPECT_EQ(tap.count("audiobestand niet gevonden: " + missing + " (staat niet in de mediamap die de app klaarzet)"),
            1u);
  EXPECT_TRUE(mixer().voices.empty());
  // The track keeps its bus although its one clip has no voice.
  EXPECT_EQ(mixer().buses.size(), 1u);
}

TEST_F(Voices, TheCallbackAllocatesNothing) {
  auto p = project({});
  for (int i = 0; i < 16; ++i) {
    auto c = clip("c" + std::to_string(i), i % 2 ? kStereo : kMono, 0.0, 6.0);
    c.effects.emplace();
    c.effects->pan = 0.3;
    // project() is used here just to build a track, which is copied out of the temporary.
    auto t = project({c}, "a" + std::to_string(i)).timeline.tracks[0];
    t.processing = eight_stations(-20);
    p.timeline.tracks.push_back(std::move(t));
  }
  out_->start(0);
  out_->sync(p, *resolver_, offline_, 0);
  ASSERT_EQ(mixer().voices.size(), 16u);
  // Once the decode threads have finished, no ring can be busy and the callbacks run their full
  // path.
  settle(*out_);
  // Called by hand on the test's own thread, because the counter sees that thread's allocations;
  // the host is not pumped in this test.
  OutputCallback callback(out_->shared_ptr(), 2, 256);
  std::vector<float> buffer(512);
  const auto now = Clock::now();
  callback(buffer.data(), buffer.size(), {now, now});  // scratch already sized: counted or not, nothing to grow
  // The count sees this thread's allocations.
  player::testing::reset_allocations();
  player::testing::count_allocations(true);
  ::operator delete(::operator new(16));
  player::testing::count_allocations(false);
  // Proves that the counter works: without this one deliberate allocation, a count of zero below
  // could also mean that nothing was being counted.
  ASSERT_EQ(player::testing::allocations_counted(), 1u);
  player::testing::reset_allocations();
  for (int i = 0; i < 1000; ++i) {
    // Counting is on just around the callback, and the total adds up over the 1,000 rounds.
    player::testing::count_allocations(true);
    callback(buffer.data(), buffer.size(), {now, now});
    player::testing::count_allocations(false);
  }
  EXPECT_EQ(player::testing::allocations_counted(), 0u);
  // 1,000 counted callbacks plus the one before them, 256 frames each, make 256,256 frames. That
  // is about 5.3 s, inside the 6 s clips.
  EXPECT_EQ(out_->frames(), 256u * 1001);
}

// The export's mixer, used directly: new bus chains start like an export's
// only when its flag says so.
TEST_F(AudioTest, TheExportMixerBuildsItsChainsByItsFlag) {
  AudioProcessingChain chain;
  // A low threshold and a high ratio make the compressor work hard on the loud tone, so that a
  // different start of the chain shows in the output.
  chain.stations = {station(StationType::compressor, {{"threshold", ParamValue{-50.0}}, {"ratio", ParamValue{20.0}}})};
  auto p = project({});
  p.timeline.tracks[0].processing = chain;
  std::vector<float> loud(2 * 4800);
  // Halving the index as an integer gives both samples of a frame the same value.
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = 0.9f * float(std::sin(double(i / 2) * 0.13));
  auto through = [&](strandel::audio_fx::TrackChain& c) {
    // process() works in place, so each chain gets its own copy of the input. Each chain is also
    // run just once, straight from its initial state.
    auto block = loud;
    c.process(block);
    return block;
  };
  auto live = strandel::audio_fx::TrackChain(chain, 48000);
  auto like_export = strandel::audio_fx::TrackChain::new_like_export(chain, 48000);
  const auto live_out = through(live);
  const auto export_out = through(like_export);
  // If both kinds of chain gave the same output, the comparison for each flag could not tell them
  // apart.
  ASSERT_NE(live_out, export_out);
  for (const bool flag : {false, true}) {
    Mixer m;
    m.export_chains = flag;
    sync_voices(m, p, *resolver_, 48000, offline_, 0, kLookAhead);
    ASSERT_EQ(m.buses.size(), 1u);
    EXPECT_EQ(through(m.buses[0].chain), flag ? export_out : live_out) << flag;
  }
}

// The export waits for its voices' sound before each chunk, and no longer
// than its limit for a voice that has none.
TEST_F(AudioTest, TheExportMixerWaitsForSoundThenRenders) {
  const auto file = raw_samples(fixture(kStereo), 2);
  Mixer m;
  m.running = true;
  m.wait_for_rings = true;
  sync_voices(m, project({clip("c1", kStereo, 0.0, 3.0)}), *resolver_, 48000, offline_, 0, kLookAhead);
  ASSERT_EQ(m.voices.size(), 1u);
  // The limit is far beyond what decoding takes, so a return means that the sound is there. The
  // ring must then reach at least frame 4,800, the end of the chunk.
  m.wait_ready(4800, std::chrono::hours(1));
  {
    std::lock_guard lock(m.voices[0].ring->mutex);
    const auto& ring = m.voices[0].ring->inner;
    ASSERT_TRUE(ring.start);
    EXPECT_GE(ring.end(), 4800u);
  }
  std::vector<float> out(2 * 4800);
  m.render(out);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], file[i]) << i;

  Voice starved;
  // No decode thread belongs to this ring, so it never gets a start. The voice's range includes
  // the mixer's position, now 4,800, so wait_ready has to sit out its whole limit.
  starved.ring = std::make_shared<Ring>();
  starved.start = 0;
  starved.end = 480000;
  m.voices.push_back(std::move(starved));
  const auto before = Clock::now();
  m.wait_ready(4800, std::chrono::milliseconds(20));
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(20));
}

// The App's clock and title with an output.
class AppWithAudio : public AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    // The link gets in_[0] and out_[1]. The fixture keeps the opposite ends open, so reading
    // in_[0] finds no end of file while a test runs.
    if (::pipe(in_) != 0 || ::pipe(out_) != 0) std::abort();
    auto loop = platform::EventLoop::create();
    ASSERT_TRUE(loop) << loop.error();
    loop_ = std::move(*loop);
    link::Ends ends;
    ends.in = in_[0];
    ends.out = out_[1];
    ends.closed = [] {};
    // The handler accepts messages and drops them; the tests pass theirs straight to the App's
    // handle().
    auto outbox = link::start([](link::Incoming&&) { return true; }, ends);
    host_ = host::VirtualHost::create(device(48000, 2, std::chrono::milliseconds(20)));
    auto audio = AudioOut::open(*host_);
    ASSERT_TRUE(audio);
    auto resolver = media::Resolver::create();
    ASSERT_TRUE(resolver);
    app_.emplace(AppInit{{}, std::move(*resolver), std::move(outbox), loop_->proxy(), exporter::default_runner(),
                         nullptr, std::move(audio)});
  }
  void TearDown() override {
    // The App owns the outbox that was started on these descriptors, so it goes before they are
    // closed.
    app_.reset();
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) ::close(fd);
  }

  int in_[2];
  int out_[2];
  std::shared_ptr<host::VirtualHost> host_;
  std::unique_ptr<platform::EventLoop> loop_;
  std::optional<App> app_;
};

TEST_F(AppWithAudio, PauseReadsTheAudioClockAndPlayResumesThere) {
  auto p = project({clip("c1", kStereo, 0.0, 5.0)});
  strandel::model::Track video;
  video.id = "v1";
  auto picture = clip("v", std::string(64, 'd') + ".mp4", 0.0, 10.0);
  picture.type = "video";
  video.clips.push_back(picture);
  p.timeline.tracks.push_back(video);
  app_->handle(link::LoadProject{p});
  EXPECT_EQ(app_->audio_title(), " · audio Virtuele uitgang 48.0 kHz, 0 stemmen");
  host_->pump(1);  // the output has measured its latency
  app_->handle(link::Play{0});
  EXPECT_EQ(app_->audio_title(), " · audio Virtuele uitgang 48.0 kHz, 1 stemmen");
  for (int i = 0; i < 180; ++i) {
    // Settles the voices before each buffer, so no buffer is lost to a busy ring and the frame
    // count below is exact.
    pump(*host_, *app_->audio());
  }
  // 46,080 frames played, 20 ms of them not heard yet.
  app_->toggle_play();
  // 180 buffers of 256 frames are 46,080. Less the 960 frames of latency that leaves 45,120, and
  // divided by 48,000 it gives 0.94 s.
  EXPECT_DOUBLE_EQ(app_->position(), 0.94);
  EXPECT_EQ(app_->audio()->voice_count(), 0u);
  app_->toggle_play();
  // Playback resumes at the frame last heard, so the 960 frames that were still on their way are
  // played again.
  EXPECT_EQ(app_->audio()->shared().mixer.position, 45120u);
}

// A host whose default output is only looked for once the test lets it,
// as a slow sound stack answers.
class HeldHost : public host::Host {
 public:
  explicit HeldHost(std::shared_ptr<host::Host> inner) : inner_(std::move(inner)) {}
  // Blocks the calling thread until release(). The flag stays set, so later calls go straight
  // through.
  std::shared_ptr<host::Device> default_output_device() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return released_; });
    return inner_->default_output_device();
  }
  std::shared_ptr<host::Device> default_input_device() override { return inner_->default_input_device(); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<host::Host> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

// An App whose output is still being opened when it starts.
class AppAudioLate : public AudioTest {
 protected:
  // Called by each test instead of from SetUp, because the tests need different devices. On return
  // the App exists but has no output, and the opening is stuck in HeldHost until it is released.
  void start(host::VirtualHost::Options device) {
    ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    if (::pipe(in_) != 0 || ::pipe(out_) != 0) std::abort();
    auto loop = platform::EventLoop::create();
    ASSERT_TRUE(loop) << loop.error();
    loop_ = std::move(*loop);
    link::Ends ends;
    ends.in = in_[0];
    ends.out = out_[1];
    ends.closed = [] {};
    auto outbox = link::start([](link::Incoming&&) { return true; }, ends);
    virtual_ = host::VirtualHost::create(std::move(device));
    held_ = std::make_shared<HeldHost>(virtual_);
    // The lambda holds its own share of the host, so the opening can go on using it whatever
    // happens to held_.
    auto opening = Opening::start([] {}, [held = held_] { return held; });
    ASSERT_TRUE(opening);
    auto resolver = media::Resolver::create();
    ASSERT_TRUE(resolver);
    AppInit init{{}, std::move(*resolver), std::move(outbox), loop_->proxy(), exporter::default_runner(), nullptr, {}};
    init.audio_opening = std::move(opening);
    app_.emplace(std::move(init));
  }
  // Until the App has taken the opening's outcome, as its loop does.
  void take() {
    // Loops for as long as the opening is pending, so the host must be released before this is
    // called.
    while (app_->audio_opening()) {
      app_->take_audio();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // One device buffer, synced as the frame loop does, once every voice's
  // ring holds it (or its file has ended).
  std::vector<float> next_buffer(AudioOut& out) {
    app_->sync_audio(app_->current_time());
    // Less strict than settle(): the file need not be fully decoded, as long as the ring covers
    // the position and 1,024 frames from there, four 256-frame buffers.
    for (bool fed = false; !fed;) {
      fed = true;
      {
        std::lock_guard lock(out.shared().mutex);
        const auto at = out.shared().mixer.position;
        for (auto& voice : out.shared().mixer.voices) {
          if (!(voice.start <= at && at < voice.end)) continue;
          // Locks the mixer first and then the ring, the same order as in settle().
          std::lock_guard ring(voice.ring->mutex);
          const auto& r = voice.ring->inner;
          if (!r.finished && !(r.start && *r.start <= at && r.end() >= at + 1024)) fed = false;
        }
      }
      // Sleeps after both locks have been dropped, so the decode threads can fill their rings in
      // the meantime.
      if (!fed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return virtual_->pump(1);
  }
  void TearDown() override {
    // A test that failed early may not have released the host, and the opening would stay blocked.
    // Releasing twice does no harm, as it just sets the flag again.
    if (held_) held_->release();
    app_.reset();
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // -1 marks a descriptor that was never opened, which lets TearDown run even if start() was not
  // reached.
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::shared_ptr<host::VirtualHost> virtual_;
  std::shared_ptr<HeldHost> held_;
  std::unique_ptr<platform::EventLoop> loop_;
  std::optional<App> app_;
};

TEST_F(AppAudioLate, PlaybackBegunBeforeTheOutputCameIsHeardFromWhereTheClockIs) {
  start(device(48000, 2));
  app_->handle(link::LoadProject{project({clip("c1", kSwitch, 0.0, 5.6)})});
  app_->handle(link::Play{0.0});
  app_->take_audio();
  EXPECT_EQ(app_->audio(), nullptr) << "the output is still being opened";
  EXPECT_EQ(app_->audio_title(), " · geen audio");
  // The wall clock is already running at this point, so the sound may not start earlier than this.
  const double before = app_->current_time();

  held_->release();
  take();
  ASSERT_NE(app_->audio(), nullptr);
  auto& out = *app_->audio();
  // The sound starts where the clock had come to, and the clock follows it.
  const double at = double(out.shared().mixer.position) / 48000;
  EXPECT_GE(at, before);
  EXPECT_LT(at, before + 60.0);
  EXPECT_TRUE(out.shared().mixer.running);
  EXPECT_EQ(app_->audio_title(), " · audio Virtuele uitgang 48.0 kHz, 1 stemmen");
  // A device buffer whose callback found the ring locked by the decoder is
  // silent by design (the callback never waits); the tone is read from the
  // buffers that sound.
  std::vector<float> heard;
  std::size_t pumped = 0;
  // Collects half a second of sounding frames, but gives up after 4 s of pumped frames so that a
  // silent output fails the test instead of hanging it.
  while (heard.size() < 2u * 24000 && pumped < 4u * 48000) {
    auto buffer = next_buffer(out);
    ASSERT_FALSE(buffer.empty());
    pumped += buffer.size() / 2;
    if (std::any_of(buffer.begin(), buffer.end(), [](float v) { return std::abs(v) > 1e-4f; }))
      heard.insert(heard.end(), buffer.begin(), buffer.end());
  }
  ASSERT_GE(heard.size(), 2u * 24000) << "the output stayed silent";
  // The clip sounds as it does there: 500 Hz for its first 5 s, then 1 kHz.
  const std::size_t frames = heard.size() / 2;
  // The expected tone depends on where the pumping ended. With at = 0.2 and 24,064 frames pumped
  // the end lies near 0.7 s, so 500 Hz is expected.
  const double hz = at + double(pumped) / 48000 < 5.0 ? 500.0 : 1000.0;
  EXPECT_NEAR(frequency(heard, 2, frames - 12000, 12000, 48000), hz, 5.0) << at;
  // The App now takes its time from the output and no longer from the wall clock.
  EXPECT_NEAR(app_->current_time(), out.time(), 1e-9);
  EXPECT_GE(out.time(), at);
}

TEST_F(AppAudioLate, NoOutputAtAllLeavesTheWallClock) {
  auto none = device(48000, 2);
  none.output_present = false;
  start(none);
  app_->handle(link::LoadProject{project({clip("c1", kSwitch, 0.0, 5.6)})});
  held_->release();
  // Returns although there is no output: a failed opening also counts as an outcome that the App
  // takes.
  take();
  EXPECT_EQ(app_->audio(), nullptr);
  EXPECT_EQ(app_->audio_title(), " · geen audio");
  app_->handle(link::Play{2.0});
  const double a = app_->current_time();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(app_->current_time(), a) << "the clock runs on its own";
  EXPECT_GE(a, 2.0);
}

// A voice's decode thread is detached and may still warn while the process
// exits; the loggers must outlive the exit handlers.
TEST(DetachedDecodeThreads, WarningDuringExitDoesNotCrashTheProcess) {
  // Whether the thread logs at a critical moment of the exit is a matter of timing, so the attempt
  // is repeated.
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      // Uses the logger once before the thread starts, so that it already exists when the exit
      // begins.
      log::main().warn("start");
      std::thread([] {
        for (;;) log::main().warn("audio x.wav: still decoding");
      }).detach();
      // std::exit runs the exit handlers and destroys static objects while the detached thread
      // keeps logging, which is the situation under test; _exit would skip all that.
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A crash ends the child by a signal, so WIFEXITED is false and the message gives the round
    // and the signal number.
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace player::audio::testing
