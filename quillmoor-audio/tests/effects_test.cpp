/*
 * Tests the equaliser, compressor, delay and reverb one by one, then the chain that orders them
 * and the mixer calls that reach it. Impulses show delays, echo sides and leftover state; sines
 * show settled gain; energy sums show whether a tail rings or has been cleared. Effects process
 * one stereo frame at a time in place, and their state carries over between calls, so the order of
 * calls within a test matters.
 */
#include <cmath>
#include <random>

#include "audio_test_support.h"
#include "quillmoor/audio/effects/fx_chain.h"

namespace quillmoor::audio::effects {
namespace {

constexpr double kPiD = 3.14159265358979323846;

double db(double ratio) { return 20.0 * std::log10(ratio); }

// RMS of the left output of `process` for a sine of `hz`, measured over the
// last half of `seconds`.
template <class P>
double sine_gain_db(P&& process, double hz, double amplitude = 0.5, double seconds = 1.0, std::uint32_t rate = 48000) {
  const std::size_t n = std::size_t(seconds * rate);
  double in_sq = 0, out_sq = 0;
  for (std::size_t i = 0; i < n; ++i) {
    float x = float(amplitude * std::sin(2 * kPiD * hz * double(i) / rate));
    float l = x, r = x;
    process(l, r);
    // The first half is left out so that filters and envelopes can settle. Input and output are
    // summed over the same samples, so the sine's own level cancels out.
    if (i >= n / 2) {
      in_sq += double(x) * x;
      out_sq += double(l) * l;
    }
  }
  return db(std::sqrt(out_sq / in_sq));
}

TEST(Equaliser, DefaultsAreTheIdentity) {
  EqState eq(48000);
  for (int i = 0; i < 4096; ++i) {
    // The impulses fall on different frames, 0 on the left and 3 on the right, so a leak between
    // channels would show.
    float l = i == 0 ? 1.0f : 0.0f, r = i == 3 ? -0.5f : 0.0f;
    const float xl = l, xr = r;
    eq.process(l, r);
    ASSERT_NEAR(l, xl, 1e-6) << i;
    ASSERT_NEAR(r, xr, 1e-6) << i;
  }
}

TEST(Equaliser, LowShelfAndSwitchThresholds) {
  FxChain chain(48000);
  std::vector<std::pair<std::string, float>> low = {{"low_db", 18}};
  ASSERT_EQ(chain.set_params_bulk("eq", low), 1u);
  const std::vector<std::string> only_eq = {"eq"};
  chain.set_chain(only_eq);
  auto run = [&](float& l, float& r) { chain.process(l, r); };
  // 18 dB is a factor of about 7.9, so an amplitude of 0.02 stays near 0.16 after the boost. Two
  // seconds leave 30 cycles of 30 Hz in the measured half.
  EXPECT_NEAR(sine_gain_db(run, 30, 0.02, 2.0), 18.0, 1.0);
  EXPECT_NEAR(sine_gain_db(run, 10000, 0.02), 0.0, 0.2);

  EqState eq(48000);
  EqParams p;
  // Switches are floats that turn on at 0.5: 0.49 must leave the filter out even though its
  // frequency is set.
  p.update("hpf_on", 0.49f);
  p.update("hpf_hz", 1000);
  eq.set_params(p);
  EXPECT_FALSE(eq.high_pass_on());
  EXPECT_NEAR(sine_gain_db([&](float& l, float& r) { eq.process(l, r); }, 100), 0.0, 0.01);
  p.update("hpf_on", 0.5f);
  eq.set_params(p);
  EXPECT_TRUE(eq.high_pass_on());
  // 100 Hz lies a decade below the corner, where a second-order slope gives about 40 dB; the bound
  // leaves some room.
  EXPECT_LT(sine_gain_db([&](float& l, float& r) { eq.process(l, r); }, 100), -35.0);
  p.update("lpf_on", 0.5f);
  p.update("lpf_hz", 2000);
  eq.set_params(p);
  EXPECT_TRUE(eq.low_pass_on());
  EXPECT_LT(sine_gain_db([&](float& l, float& r) { eq.process(l, r); }, 15000), -30.0);
}

TEST(Compressor, GainComputerKneeAndMakeup) {
  CompressorState c(48000);
  CompressorParams p;
  p.update("knee_db", 0);
  c.set_params(p);
  // Threshold and ratio are left at their defaults. The result fits -18 dB and 4:1: 12 dB over,
  // times 1 - 1/4, is 9 dB of reduction.
  EXPECT_NEAR(c.reduction_db(-6), -9.0, 1e-5);
  EXPECT_EQ(c.reduction_db(-20), 0.0f);
  p.update("knee_db", 12);
  c.set_params(p);
  // A 12 dB knee around -18 runs from -24 to -12. Just below it there is no reduction, and just
  // above it the straight line applies again.
  EXPECT_EQ(c.reduction_db(-24.01f), 0.0f);
  EXPECT_NEAR(c.reduction_db(-11.99f), 0.75f * (-18 + 11.99f), 1e-4);
  EXPECT_LT(c.reduction_db(-18), 0.0f);  // inside the knee
  EXPECT_GT(c.reduction_db(-18), 0.75f * 0.0f - 2.0f);
  p.update("auto_makeup", 1);
  c.set_params(p);
  // 6.75 dB is half of the 13.5 dB that the curve takes off at 0 dB, 0.75 times 18.
  EXPECT_NEAR(db(c.makeup_gain()), 6.75, 1e-4);
  // The line holds 10 ms plus one sample, 480 + 1 at 48000, and 8 more.
  EXPECT_EQ(c.line_length(), 481u + 8);
  EXPECT_EQ(CompressorState(44100).line_length(), 442u + 8);
  EXPECT_EQ(CompressorState(96000).line_length(), 961u + 8);
  p = {};
  p.update("detector", 0.7f);
  EXPECT_EQ(p.detector, 1.0f);
  p.update("ratio", 100);
  EXPECT_EQ(p.ratio, 20.0f);
}

TEST(Compressor, SineAboveThresholdSettlesOnTheStaticCurve) {
  CompressorState c(48000);
  CompressorParams p;
  p.update("detector", 1);
  p.update("threshold_db", -18);
  p.update("ratio", 4);
  p.update("knee_db", 0);
  c.set_params(p);
  // A sine's RMS is its amplitude over root two, hence the factor. 12 dB over the threshold at 4:1
  // gives -9; a detector reading the peak, about -3 dB, would give -11.25 instead.
  const double amplitude = std::pow(10.0, -6.0 / 20.0) * std::sqrt(2.0);  // -6 dB RMS
  EXPECT_NEAR(sine_gain_db([&](float& l, float& r) { c.process(l, r); }, 1000, amplitude, 2.0), -9.0, 0.3);
}

TEST(Compressor, LookAheadDelaysTheAudioPath) {
  for (auto [ms, delay] : {std::pair{10.0f, 480}, {3.0f, 144}, {0.0f, 0}}) {
    // Mix 0 is tried too, because the dry signal must be delayed just like the compressed one.
    for (float mix : {1.0f, 0.0f}) {
      CompressorState c(48000);
      CompressorParams p;
      p.update("lookahead_ms", ms);
      p.update("mix", mix);
      c.set_params(p);
      EXPECT_EQ(c.lookahead_samples(), std::uint32_t(delay));
      int peak_at = -1;
      for (int i = 0; i < 1000; ++i) {
        // 0.001 is -60 dB, far below the threshold, so the impulse is moved but not compressed.
        float l = i == 0 ? 0.001f : 0.0f, r = l;
        c.process(l, r);
        if (l != 0.0f && peak_at < 0) peak_at = i;
      }
      EXPECT_EQ(peak_at, delay) << ms << " ms, mix " << mix;
    }
  }
}

TEST(FxChain, OrderRulesAndParameterCounts) {
  FxChain chain(48000);
  // A repeated name keeps its first place and an unknown one is dropped, which leaves reverb, then
  // eq.
  const std::vector<std::string> names = {"reverb", "eq", "reverb", "x"};
  chain.set_chain(names);
  ASSERT_EQ(chain.order().count, 2);
  EXPECT_EQ(chain.order().ids[0], EffectId::Reverb);
  EXPECT_EQ(chain.order().ids[1], EffectId::Eq);
  // The count covers known names, even when the value is clamped: low_db 30 is stored as 18 and
  // counted, foo is not.
  std::vector<std::pair<std::string, float>> eq = {{"low_db", 30}, {"foo", 1}};
  EXPECT_EQ(chain.set_params_bulk("eq", eq), 1u);
  EXPECT_EQ(chain.eq_params().low_db, 18.0f);
  EXPECT_EQ(chain.set_params_bulk("chorus", eq), 0u);
  std::vector<std::pair<std::string, float>> delay = {{"feedback", 1}, {"time_ms_l", 0}, {"sync", 1},
                                                      {"tempo_bpm", 120}, {"note_value", 4}};
  EXPECT_EQ(chain.set_params_bulk("delay", delay), 5u);
  EXPECT_EQ(chain.delay_params().feedback, 0.98f);
  EXPECT_EQ(chain.delay_params().time_ms_l, 1.0f);
  chain.set_chain({});
  EXPECT_EQ(chain.order().count, 0);
  float l = 0.3f, r = -0.2f;
  chain.process(l, r);
  EXPECT_EQ(l, 0.3f);
  EXPECT_EQ(r, -0.2f);
}

// Output energy of `frames` frames of silence through the chain.
double tail_energy(FxChain& chain, int frames) {
  double e = 0;
  for (int i = 0; i < frames; ++i) {
    float l = 0, r = 0;
    chain.process(l, r);
    e += double(l) * l + double(r) * r;
  }
  return e;
}

TEST(FxChain, ReorderKeepsTheTailAndReentryStartsFromSilence) {
  FxChain chain(48000);
  std::vector<std::pair<std::string, float>> wet = {{"mix", 1}};
  chain.set_params_bulk("reverb", wet);
  const std::vector<std::string> reverb_eq = {"reverb", "eq"}, eq_reverb = {"eq", "reverb"}, eq_only = {"eq"};
  chain.set_chain(reverb_eq);
  float l = 1, r = 1;
  chain.process(l, r);
  EXPECT_GT(tail_energy(chain, 4800), 0.0);
  chain.set_chain(eq_reverb);
  EXPECT_GT(tail_energy(chain, 4800), 1e-6);
  chain.set_chain(eq_only);
  // No audio runs between the two calls, so it is the change of chain itself that must clear the
  // reverb. The energy has to be exactly zero.
  chain.set_chain(eq_reverb);
  EXPECT_EQ(tail_energy(chain, 4800), 0.0);
}

TEST(Delay, MixZeroIsBitExactAndLinesKeepFilling) {
  DelayState d(48000);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  for (int i = 0; i < 20000; ++i) {
    const float xl = u(rng), xr = u(rng);
    float l = xl, r = xr;
    d.process(l, r);
    ASSERT_EQ(l, xl);
    ASSERT_EQ(r, xr);
  }
  // 120008 is 2.5 s at 48000 plus 8 samples.
  EXPECT_EQ(d.line_length(), 120008u);
}

struct EchoRun {
  std::vector<float> left, right;
};

EchoRun left_impulse(const DelayParams& p, int frames) {
  DelayState d(48000);
  d.set_params(p);
  EchoRun run;
  for (int i = 0; i < frames; ++i) {
    float l = i == 0 ? 1.0f : 0.0f, r = 0;
    d.process(l, r);
    run.left.push_back(l);
    run.right.push_back(r);
  }
  return run;
}

double energy(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < to && i < v.size(); ++i) e += double(v[i]) * v[i];
  return e;
}

TEST(Delay, PingPongEchoesAlternateSides) {
  DelayParams p;
  p.update("mix", 1);
  p.update("mod_depth_ms", 0);
  p.update("mode", 1);
  const auto run = left_impulse(p, 40000);
  std::size_t peak = 0;
  for (std::size_t i = 0; i < run.right.size(); ++i)
    if (std::fabs(run.right[i]) > std::fabs(run.right[peak])) peak = i;
  // 18240 samples are 380 ms at 48000. The left impulse first returns on the right, and after
  // twice that time, at 36480, on the left.
  EXPECT_EQ(peak, 18240u);
  EXPECT_NEAR(run.right[peak], 1.0f, 1e-3);
  EXPECT_LT(energy(run.left, 1, 18240 + 100), 1e-9);
  // The second echo comes back filtered on the left.
  EXPECT_GT(energy(run.left, 36480, 40000), 1e-4);
  EXPECT_LT(energy(run.right, 36480, 40000), 1e-9);

  // Both values must give straight echoes. 1.5 rounds away from ping-pong, which is mode 1, while
  // 1.4 further down still rounds to it.
  for (float mode : {0.0f, 1.5f}) {
    DelayParams s = p;
    s.update("mode", mode);
    const auto straight = left_impulse(s, 40000);
    EXPECT_GT(energy(straight.left, 18000, 18500), 0.9) << mode;
    EXPECT_GT(energy(straight.left, 36480, 40000), 1e-4) << mode;
    EXPECT_LT(energy(straight.right, 0, 40000), 1e-9) << mode;
  }
  DelayParams near_one = p;
  near_one.update("mode", 1.4f);
  DelayState d(48000);
  d.set_params(near_one);
  EXPECT_EQ(d.mode(), 1);
}

TEST(Delay, ModulationDeeperThanTheTimeNeverReadsAhead) {
  DelayParams p;
  p.update("mix", 1);
  p.update("feedback", 0);
  p.update("time_ms_l", 1);
  p.update("time_ms_r", 1);
  p.update("mod_depth_ms", 15);
  p.update("mod_rate_hz", 5);
  // 130000 frames is longer than the 120008-sample line, so a read that wrapped round would bring
  // the impulse back. The delay of 48 samples plus a depth of 720 ends before frame 1000.
  const auto run = left_impulse(p, 130000);
  // The echo sounds within the delay plus the depth, and never comes back
  // from the far end of the line.
  EXPECT_GT(energy(run.right, 0, 1000), 0.1);
  EXPECT_EQ(energy(run.left, 1000, 130000) + energy(run.right, 1000, 130000), 0.0);
}

TEST(Delay, DuckingSilencesTheWetWhileLoud) {
  DelayParams p;
  p.update("mix", 1);
  p.update("ducking", 1);
  p.update("mod_depth_ms", 0);
  p.update("mode", 0);
  p.update("time_ms_l", 10);
  DelayState d(48000);
  d.set_params(p);
  float last = 1;
  // 4800 frames are ten times the 480-sample left delay, so the echo has arrived and the ducking
  // has had time to close.
  for (int i = 0; i < 4800; ++i) {
    float l = 0.5f, r = 0.5f;
    d.process(l, r);
    last = l;
  }
  EXPECT_NEAR(last, 0.0f, 1e-6);
}

TEST(Reverb, DryShareAndGeometry) {
  ReverbState rv(48000);
  ReverbParams p;
  p.update("mix", 0.5f);
  rv.set_params(p);
  float l = 1, r = 1;
  rv.process(l, r);
  // 0.7071 is the root of one half, an equal-power mix. The first frame holds no reflection yet,
  // so this is the dry share alone.
  EXPECT_NEAR(l, 0.70710677f, 1e-7);
  EXPECT_NEAR(r, 0.70710677f, 1e-7);

  p.update("size", 1);
  rv.set_params(p);
  EXPECT_EQ(rv.line_length(7), 5136u);
  EXPECT_EQ(rv.line_delay(7), 4666.0f);
  p.update("decay_s", 0.3f);
  rv.set_params(p);
  // The gain per pass that loses 60 dB over the decay time: 0.3 s is 14400 samples and the line is
  // 2966 long, giving about 0.241.
  EXPECT_NEAR(rv.line_feedback(0), std::pow(10.0, -3.0 * 2966 / 14400), 1e-3);

  ReverbState r441(44100);
  // 0.91875 is 44100 / 48000, the factor that scales the line lengths. Here it gives 2997 + 4 =
  // 3001.
  EXPECT_EQ(r441.line_length(0), std::size_t(std::floor(0.91875f * 2.2f * 1483)) + 4);
  EXPECT_EQ(r441.tap(0), 308u);
  EXPECT_EQ(r441.tap(7), 2615u);
}

TEST(Reverb, TailFallsSixtyDecibelsOverTheDecayTime) {
  ReverbState rv(48000);
  ReverbParams p;
  p.update("mix", 1);
  p.update("decay_s", 1);
  p.update("mod_depth", 0);
  rv.set_params(p);
  std::vector<float> out;
  for (int i = 0; i < 48000 * 2; ++i) {
    float l = i == 0 ? 1.0f : 0.0f, r = l;
    rv.process(l, r);
    out.push_back(l);
  }
  auto level = [&](double t) {
    // Averages over 0.1 s, which smooths out single reflections. The two windows start one decay
    // time apart, so about 60 dB should lie between them.
    const std::size_t from = std::size_t(t * 48000), len = 4800;
    return 10 * std::log10(energy(out, from, from + len) / len);
  };
  EXPECT_NEAR(level(0.3) - level(1.3), 60.0, 12.0);
}

double testing_energy(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < to; ++i) e += double(v[i]) * v[i];
  return e;
}

TEST(MixerEffects, ChainOperationsReachTheTrack) {
  using testing::Rig;
  using testing::TempDir;
  TempDir dir;
  const auto wav = dir.file("a.wav");
  ASSERT_EQ(testing::run("sox -n -r 48000 -c 1 -b 16 '" + wav + "' synth 0.1 sine 440"), 0);
  Rig rig;
  auto id = rig.open();
  ASSERT_TRUE(rig.mixer.load_track(id, "a", wav));
  EXPECT_EQ(rig.mixer.set_fx_params(id, "a", "eq", {{"low_db", 30}, {"foo", 1}}).value(), 1u);
  EXPECT_EQ(rig.mixer.set_fx_params(id, "a", "flanger", {{"mix", 1}}).value(), 0u);
  EXPECT_EQ(rig.mixer.set_fx_params(id, "b", "flanger", {}).error(), "track not found: b");
  EXPECT_EQ(rig.mixer.set_fx_chain(id, "b", {"eq"}).error(), "track not found: b");
  EXPECT_EQ(rig.mixer.set_fx_chain("sess-9", "a", {"eq"}).error(), "session not found: sess-9");

  const auto clip = testing::sndfile_samples(wav);
  ASSERT_EQ(clip.size(), 4800u);
  // A mono clip reaches each side at 0.7071 of its level, so this is frame 100 without effects.
  const float dry100 = clip[100] * 0.70710677f;

  // An all-wet reverb: silent until its first reflection, then wet only; its
  // tail rings on past the clip's end.
  ASSERT_TRUE(rig.mixer.set_fx_params(id, "a", "reverb", {{"mix", 1}}));
  ASSERT_TRUE(rig.mixer.set_fx_chain(id, "a", {"reverb", "eq", "reverb", "x"}));
  ASSERT_TRUE(rig.mixer.play(id));
  auto out = rig.host->pump(40);  // 10240 frames
  // The output is interleaved stereo, hence the factor 2. At 48000 the first reflection comes no
  // earlier than frame 336.
  for (std::size_t i = 0; i < 2 * 336; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_GT(testing_energy(out, 2 * 336, 2 * 4800), 1e-3);
  EXPECT_GT(testing_energy(out, 2 * 4800, out.size()), 1e-4);

  // Reloading the clip keeps the chain and its settings.
  ASSERT_TRUE(rig.mixer.load_track(id, "a", wav));
  ASSERT_TRUE(rig.mixer.play(id, 0));
  out = rig.host->pump(1);
  // With the reverb still all wet, frame 100 can't match the dry clip. Once the chain is emptied,
  // the same frame must match it.
  EXPECT_GT(std::fabs(out[2 * 100] - dry100), 1e-3);
  ASSERT_TRUE(rig.mixer.set_fx_chain(id, "a", {}));
  ASSERT_TRUE(rig.mixer.play(id, 0));
  out = rig.host->pump(1);
  EXPECT_NEAR(out[2 * 100], dry100, 1e-6);
}

}  // namespace
}  // namespace quillmoor::audio::effects
