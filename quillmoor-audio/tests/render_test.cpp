/*
 * Plays clips with known samples through the mixer and compares the output buffers with values
 * worked out by hand. Helpers make the clips with sox, as sines or constants, and a Rig renders
 * them a buffer at a time when pumped. Each pump moves a playing transport on, so the order of the
 * pumps decides which part of a clip an assertion sees. The tests cover placement, pitch, reverse,
 * channel layouts, mixing, meters and what reloading or removing a track keeps.
 */
#include <cmath>

#include "audio_test_support.h"

namespace quillmoor::audio::testing {
namespace {

// The gain of a centred track on each channel, cos(45°): equal power on both sides, not half the
// level.
constexpr float kCenter = 0.70710677f;

// Renders `frames` frames (whole buffers) and returns the interleaved output.
std::vector<float> render(Rig& rig, std::size_t frames, std::size_t buffer = 256) {
  // Rounds up to whole buffers: 36512 frames at 256 take 143 buffers and return 36608 frames.
  // `buffer` only sets this count, so it must match the size that the host renders per pump.
  return rig.host->pump((frames + buffer - 1) / buffer);
}

// A mono 1 kHz sine of `seconds` made by sox, plus the samples as libsndfile reads them.
std::vector<float> make_sine(const TempDir& dir, const std::string& name, double seconds, int freq = 1000) {
  const auto wav = dir.file(name);
  // EXPECT and not ASSERT, because a GoogleTest ASSERT returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_EQ(run("sox -n -r 48000 -c 1 -e floating-point -b 32 '" + wav + "' synth " + std::to_string(seconds) +
                " sine " + std::to_string(freq) + " vol 0.5"),
            0);
  return sndfile_samples(wav);
}

// Frequency from the rising zero crossings of one channel.
double measured_frequency(const std::vector<float>& out, std::size_t channels, std::size_t from, std::size_t to) {
  std::size_t first = 0, last = 0, count = 0;
  // Starts one past `from`, since each step also looks at the frame before.
  for (std::size_t i = from + 1; i < to; ++i) {
    if (out[(i - 1) * channels] < 0 && out[i * channels] >= 0) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  // `count` crossings enclose count - 1 periods. At 1000 Hz they lie 48 frames apart, so three of
  // them at 48, 96 and 144 give 48000 * 2 / 96 = 1000. Fewer than two enclose no period and give
  // 0, which also avoids dividing by zero.
  return count < 2 ? 0.0 : 48000.0 * double(count - 1) / double(last - first);
}

TEST(Render, ClipStartsAtItsFrameCentredOnBothChannels) {
  TempDir dir;
  const auto clip = make_sine(dir, "s.wav", 0.25);
  ASSERT_EQ(clip.size(), 12000u);
  Rig rig;
  auto id = rig.open();
  ASSERT_TRUE(rig.mixer.load_track(id, "a", dir.file("s.wav"), 0.5));
  ASSERT_TRUE(rig.mixer.play(id));
  const auto out = render(rig, 24000 + 12000 + 512);
  // A start of 0.5 seconds is frame 24000. Silence up to there and again from 36000 shows that the
  // clip is neither early nor late by even one frame.
  for (std::size_t i = 0; i < 24000; ++i) ASSERT_EQ(out[2 * i], 0.0f) << i;
  for (std::size_t k = 0; k < clip.size(); ++k) {
    ASSERT_NEAR(out[2 * (24000 + k)], clip[k] * kCenter, 1e-6) << k;
    ASSERT_NEAR(out[2 * (24000 + k) + 1], clip[k] * kCenter, 1e-6) << k;
  }
  for (std::size_t i = 36000; i < out.size() / 2; ++i) ASSERT_EQ(out[2 * i], 0.0f) << i;
  EXPECT_NEAR(measured_frequency(out, 2, 24000, 36000), 1000.0, 2.0);
}

TEST(Render, PitchReverseAndInterpolation) {
  TempDir dir;
  const auto clip = make_sine(dir, "s.wav", 0.2);
  const std::size_t n = clip.size();
  {
    Rig rig;
    auto id = rig.open();
    ASSERT_TRUE(rig.mixer.load_track(id, "a", dir.file("s.wav")));
    TrackParamsUpdate up;
    // Twelve semitones up read the clip at double speed: frame 100 takes sample 200, the tone
    // doubles to 2000 Hz and the 9600 samples last only 4800 frames.
    up.pitch = 12;
    ASSERT_TRUE(rig.mixer.set_track_params(id, "a", up));
    ASSERT_TRUE(rig.mixer.play(id));
    const auto out = render(rig, n);
    EXPECT_NEAR(measured_frequency(out, 2, 0, n / 2), 2000.0, 4.0);
    EXPECT_NEAR(out[2 * 100], clip[200] * kCenter, 1e-6);
    for (std::size_t i = n / 2; i < n; ++i) ASSERT_EQ(out[2 * i], 0.0f) << i;
    EXPECT_NE(out[2 * (n / 2 - 1)], 0.0f);
  }
  {
    Rig rig;
    auto id = rig.open();
    ASSERT_TRUE(rig.mixer.load_track(id, "a", dir.file("s.wav")));
    TrackParamsUpdate up;
    // Twelve semitones down read at half speed, so even frames hit a sample and odd ones are
    // interpolated: frame 101 reads position 50.5.
    up.pitch = -12;
    ASSERT_TRUE(rig.mixer.set_track_params(id, "a", up));
    ASSERT_TRUE(rig.mixer.play(id));
    const auto out = render(rig, 2 * n);
    // Leaves out the last two frames: the very last would read position 9599.5, beyond the final
    // sample.
    EXPECT_NEAR(measured_frequency(out, 2, 0, 2 * n - 2), 500.0, 2.0);
    // Odd frames fall half way between two clip samples.
    EXPECT_NEAR(out[2 * 101], (clip[50] + clip[51]) * 0.5f * kCenter, 1e-6);
  }
  {
    Rig rig;
    auto id = rig.open();
    ASSERT_TRUE(rig.mixer.load_track(id, "a", dir.file("s.wav")));
    TrackParamsUpdate up;
    up.reverse = true;
    ASSERT_TRUE(rig.mixer.set_track_params(id, "a", up));
    ASSERT_TRUE(rig.mixer.play(id));
    const auto out = render(rig, n + 256);
    // Reversed playback starts on the last sample itself and ends on sample 0, with silence from
    // the frame after.
    EXPECT_NEAR(out[0], clip[n - 1] * kCenter, 1e-7);
    EXPECT_NEAR(out[2], clip[n - 2] * kCenter, 1e-7);
    EXPECT_NEAR(out[2 * (n - 1)], clip[0] * kCenter, 1e-7);
    EXPECT_EQ(out[2 * n], 0.0f);
  }
}

TEST(Render, ChannelLayouts) {
  TempDir dir;
  const auto clip = make_sine(dir, "s.wav", 0.05);
  for (std::uint32_t channels : {1u, 2u, 4u}) {
    host::VirtualHost::Options o;
    o.output_config = {channels, 48000};
    Rig rig(o);
    auto id = rig.open();
    ASSERT_TRUE(rig.mixer.load_track(id, "a", dir.file("s.wav")));
    TrackParamsUpdate up;
    up.pan = -0.5;
    ASSERT_TRUE(rig.mixer.set_track_params(id, "a", up));
    ASSERT_TRUE(rig.mixer.play(id));
    const auto out = render(rig, 512);
    ASSERT_EQ(out.size(), 512u * channels);
    // The pan range -1 to 1 maps to an angle from 0 to 90 degrees: (-0.5 + 1) * 45 = 22.5 degrees,
    // so the left gain is about 0.92 and the right about 0.38.
    const float theta = 0.5f * 0.78539816f;
    for (std::size_t i = 0; i < 512; ++i) {
      const float L = clip[i] * std::cos(theta), R = clip[i] * std::sin(theta);
      const float* f = &out[i * channels];
      if (channels == 1) {
        // A single channel gets the mean of left and right, so a mono device does not lose what is
        // panned to one side.
        ASSERT_NEAR(f[0], (L + R) * 0.5f, 1e-6);
        continue;
      }
      ASSERT_NEAR(f[0], L, 1e-6);
      ASSERT_NEAR(f[1], R, 1e-6);
      // Channels beyond the first pair carry that same mean.
      for (std::uint32_t c = 2; c < channels; ++c) ASSERT_NEAR(f[c], (f[0] + f[1]) * 0.5f, 1e-7);
    }
  }
}

// A constant clip of `value`, `frames` long, written by sox from raw floats.
void make_constant(const TempDir& dir, const std::string& name, float value, std::size_t frames) {
  std::vector<unsigned char> raw(frames * 4);
  // memcpy puts the float's bytes into the byte buffer without an aliasing or alignment problem.
  for (std::size_t i = 0; i < frames; ++i) std::memcpy(&raw[i * 4], &value, 4);
  write_bytes(dir.file(name + ".raw"), raw);
  sox_from_raw(dir.file(name + ".raw"), dir.file(name), 48000, 1, "floating-point", 32);
}

TEST(Render, SoloMuteVolumeAndClamp) {
  TempDir dir;
  // The levels of a, b and c are different powers of two, so the sum tells which of them were
  // heard. Each clip lasts 16 buffers and the test pumps six, so none runs out.
  make_constant(dir, "a.wav", 0.25f, 4096);
  make_constant(dir, "b.wav", 0.125f, 4096);
  make_constant(dir, "c.wav", 0.0625f, 4096);
  make_constant(dir, "d.wav", 0.125f, 4096);
  Rig rig;
  auto id = rig.open();
  for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(rig.mixer.load_track(id, t, dir.file(std::string(t) + ".wav")));
  ASSERT_TRUE(rig.mixer.play(id));
  auto first = [&] { return rig.host->pump(1)[0]; };
  EXPECT_NEAR(first(), (0.25f + 0.125f + 0.0625f) * kCenter, 1e-6);
  ASSERT_TRUE(rig.mixer.load_track(id, "d", dir.file("d.wav")));
  TrackParamsUpdate left;
  left.pan = -1;
  left.mute = true;
  ASSERT_TRUE(rig.mixer.set_track_params(id, "d", left));

  TrackParamsUpdate solo;
  solo.solo = true;
  ASSERT_TRUE(rig.mixer.set_track_params(id, "a", solo));
  ASSERT_TRUE(rig.mixer.set_track_params(id, "b", solo));
  // Two soloed tracks are both heard; c is left out because it is not soloed.
  EXPECT_NEAR(first(), (0.25f + 0.125f) * kCenter, 1e-6);

  // Muted and soloed: silent, and the session still counts as soloed.
  TrackParamsUpdate mute;
  mute.mute = true;
  ASSERT_TRUE(rig.mixer.set_track_params(id, "a", mute));
  EXPECT_NEAR(first(), 0.125f * kCenter, 1e-6);
  TrackParamsUpdate unsolo;
  unsolo.solo = false;
  ASSERT_TRUE(rig.mixer.set_track_params(id, "b", unsolo));
  // Now a is the only soloed track and it is muted, so nothing is left to hear.
  EXPECT_EQ(first(), 0.0f);

  // Only the given field changes; volume 3 is stored as 2, pan -4 as -1.
  ASSERT_TRUE(rig.mixer.set_track_params(id, "a", unsolo));
  TrackParamsUpdate loud;
  loud.volume = 3;
  loud.pan = -4;
  ASSERT_TRUE(rig.mixer.set_track_params(id, "c", loud));
  auto out = rig.host->pump(1);
  // Ending the solo on a leaves its mute in place, so only b and c sound. With pan at -1, c gives
  // its whole 0.0625 * 2 = 0.125 to the left and nothing to the right.
  EXPECT_NEAR(out[0], 0.125f * kCenter + 0.0625f * 2.0f, 1e-6);
  EXPECT_NEAR(out[1], 0.125f * kCenter, 1e-6);

  // Sum above 1 clamps, and the master meter sees the clamped pair.
  TrackParamsUpdate unmute;
  unmute.mute = false;
  unmute.volume = 2;
  unmute.pan = -1;
  for (const char* t : {"a", "b", "d"}) ASSERT_TRUE(rig.mixer.set_track_params(id, t, unmute));
  // Reading clears the meters, so this call drops the peaks of the earlier buffers.
  rig.mixer.get_meters(id);
  out = rig.host->pump(1);
  EXPECT_EQ(out[0], 1.0f);  // 0.5 + 0.25 + 0.125 + 0.25 before the clamp
  EXPECT_EQ(out[1], 0.0f);
  auto meters = rig.mixer.get_meters(id).value();
  // The master meter takes the mean of the pair, (1 + 0) / 2. Before the clamp it would have been
  // 0.5625.
  EXPECT_FLOAT_EQ(meters.master.peak, 0.5f);
  EXPECT_NEAR(meters.tracks["a"].peak, 0.25, 1e-7);  // before volume and pan
  EXPECT_EQ(rig.mixer.set_track_params(id, "zz", unmute).error(), "track not found: zz");
}

TEST(Render, MetersClearOnReadAndDrainWhileStopped) {
  TempDir dir;
  make_constant(dir, "a.wav", 0.5f, 48000);
  Rig rig;
  auto id = rig.open();
  ASSERT_TRUE(rig.mixer.load_track(id, "a", dir.file("a.wav"), 1000.0 / 48000));
  ASSERT_TRUE(rig.mixer.play(id));
  rig.host->pump(3);  // frames 0..767: before the clip starts
  auto m = rig.mixer.get_meters(id).value();
  EXPECT_EQ(m.tracks["a"].peak, 0.0);
  EXPECT_EQ(m.tracks["a"].rms, 0.0);
  rig.host->pump(4);  // frames 768..1791: 792 frames of the clip
  m = rig.mixer.get_meters(id).value();
  EXPECT_FLOAT_EQ(m.tracks["a"].peak, 0.5f);
  // The track's RMS covers only the frames in which its clip sounded, so it is the full 0.5.
  EXPECT_FLOAT_EQ(m.tracks["a"].rms, 0.5f);
  EXPECT_FLOAT_EQ(m.master.peak, 0.5f * kCenter);
  // The master's RMS covers all 1024 frames since the last read, of which 792 carried sound, so it
  // comes out lower than the peak.
  EXPECT_NEAR(m.master.rms, 0.5 * kCenter * std::sqrt(792.0 / 1024.0), 1e-5);
  auto again = rig.mixer.get_meters(id).value();
  EXPECT_EQ(again.master.peak, 0.0);
  EXPECT_EQ(again.master.rms, 0.0);
  // Clearing sets the values to zero but keeps the track listed.
  ASSERT_EQ(again.tracks.size(), 1u);
  EXPECT_EQ(again.tracks["a"].peak, 0.0);

  // Stopped: silence, peaks halve per buffer, position holds.
  rig.host->pump(1);
  ASSERT_TRUE(rig.mixer.stop(id));
  const double pos = rig.mixer.get_state(id)->position_sec;
  auto out = rig.host->pump(2);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  m = rig.mixer.get_meters(id).value();
  // Two stopped buffers halve the peak twice, hence the factor 0.25: about 0.354 falls to 0.088.
  // The RMS has no such decay and is 0 at once.
  EXPECT_FLOAT_EQ(m.master.peak, 0.5f * kCenter * 0.25f);
  EXPECT_EQ(m.master.rms, 0.0);
  EXPECT_FLOAT_EQ(m.tracks["a"].peak, 0.5f * 0.25f);
  EXPECT_EQ(rig.mixer.get_state(id)->position_sec, pos);
}

TEST(Tracks, ReloadKeepsMixSettingsAndRemoveMovesTheLastTrack) {
  TempDir dir;
  make_constant(dir, "a.wav", 0.5f, 2048);
  make_constant(dir, "b.wav", 0.25f, 2048);
  make_constant(dir, "c.wav", 0.125f, 2048);
  Rig rig;
  auto id = rig.open();
  ASSERT_TRUE(rig.mixer.load_track(id, "a", dir.file("a.wav")));
  TrackParamsUpdate up;
  up.volume = 0.5;
  up.pan = 1;
  up.pitch = 12;
  up.reverse = true;
  ASSERT_TRUE(rig.mixer.set_track_params(id, "a", up));
  // Loading under an id already in use replaces the clip in place. Volume and pan stay, while the
  // pitch goes back to 0.
  ASSERT_TRUE(rig.mixer.load_track(id, "a", dir.file("b.wav")));
  ASSERT_TRUE(rig.mixer.play(id));
  auto out = rig.host->pump(8);  // 2048 frames: pitch back to 0, so the clip lasts all of them
  // Not compared exactly, because the cosine of 90 degrees is not quite zero in floating point.
  EXPECT_NEAR(out[0], 0.0f, 1e-7);
  EXPECT_NEAR(out[1], 0.25f * 0.5f, 1e-6);
  // With the old pitch of 12 the clip would have ended after 1024 frames and this one would be
  // silent.
  EXPECT_NEAR(out[2 * 2047 + 1], 0.25f * 0.5f, 1e-6);
  EXPECT_EQ(rig.mixer.get_meters(id)->tracks.size(), 1u);

  // Tracks a, b, c; removing a moves c into its place; an unknown id changes nothing.
  ASSERT_TRUE(rig.mixer.load_track(id, "b", dir.file("b.wav")));
  ASSERT_TRUE(rig.mixer.load_track(id, "c", dir.file("c.wav")));
  ASSERT_TRUE(rig.mixer.remove_track(id, "a"));
  ASSERT_TRUE(rig.mixer.remove_track(id, "unknown"));
  auto m = rig.mixer.get_meters(id).value();
  EXPECT_EQ(m.tracks.size(), 2u);
  EXPECT_EQ(m.tracks.count("b") + m.tracks.count("c"), 2u);
  // After the first removal c has changed its place. Removing b must still find the right track
  // and leave c.
  ASSERT_TRUE(rig.mixer.remove_track(id, "b"));
  // Back to the start: the transport stands at frame 2048, where these clips have already ended.
  ASSERT_TRUE(rig.mixer.play(id, 0));
  out = rig.host->pump(1);
  EXPECT_NEAR(out[0], 0.125f * kCenter, 1e-6);
}

}  // namespace
}  // namespace quillmoor::audio::testing
