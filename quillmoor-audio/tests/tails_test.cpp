// Echoes and reverb tails of a track's effects, heard through a session: one
// short burst through the chain, the echoes measured window by window.

#include <cmath>

#include "audio_test_support.h"

namespace quillmoor::audio::testing {
namespace {

constexpr std::size_t kRate = 48000;
constexpr std::size_t kBuffer = 256;  // the virtual host's buffer

// The fixture: 0.1 s of a 1 kHz tone at `gain` (1 is full scale).
std::string burst(const TempDir& dir, double gain) {
  const auto wav = dir.file("burst-" + std::to_string(gain) + ".wav");
  EXPECT_EQ(run("sox -n -r 48000 -c 1 -b 32 -e floating-point '" + wav + "' synth 0.1 sine 1000 vol " +
                std::to_string(gain)),
            0);
  return wav;
}

// RMS of both channels over [from, to) seconds of interleaved stereo.
double rms(const std::vector<float>& out, double from, double to) {
  const std::size_t a = std::size_t(from * kRate) * 2, b = std::min(std::size_t(to * kRate) * 2, out.size());
  double sq = 0;
  for (std::size_t i = a; i < b; ++i) sq += double(out[i]) * out[i];
  return b > a ? std::sqrt(sq / double(b - a)) : 0.0;
}

double dbfs(double level) { return 20.0 * std::log10(std::max(level, 1e-12)); }

// Pumps `seconds` more of the session's output onto `out`.
void pump(Rig& rig, std::vector<float>& out, double seconds) {
  const auto more = rig.host->pump(std::size_t(std::ceil(seconds * kRate / kBuffer)));
  out.insert(out.end(), more.begin(), more.end());
}

struct Session {
  Rig rig;
  std::string id = rig.open();
  std::vector<float> out;
  void track(const std::string& wav, const std::vector<std::string>& chain,
             const std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>>& params) {
    ASSERT_TRUE(rig.mixer.load_track(id, "a", wav));
    for (const auto& [effect, pairs] : params) ASSERT_TRUE(rig.mixer.set_fx_params(id, "a", effect, pairs));
    ASSERT_TRUE(rig.mixer.set_fx_chain(id, "a", chain));
  }
  // Plays the clip, and with `stop` stops the transport once it has ended.
  void play(double seconds, bool stop) {
    ASSERT_TRUE(rig.mixer.play(id, 0));
    if (stop) {
      pump(rig, out, 0.11);
      ASSERT_TRUE(rig.mixer.stop(id));
      ASSERT_FALSE(rig.mixer.get_state(id)->is_playing);
    }
    pump(rig, out, seconds - (stop ? 0.11 : 0.0));
  }
};

TEST(EffectTails, EachEchoIsAtMostFeedbackTimesTheOneBefore) {
  TempDir dir;
  struct Case {
    double feedback, drive, mode, gain;
    bool stop;
  };
  // Quiet and full-scale bursts, every drive, both kinds of echo, the
  // transport running on or stopped after the clip.
  const std::vector<Case> cases{
      {0.5, 0.15, 1, 0.25, false}, {0.7, 0.15, 1, 0.25, false}, {0.98, 0.15, 1, 0.25, false},
      {0.5, 0.0, 0, 0.25, false},  {0.9, 1.0, 0, 0.01, false},  {0.98, 1.0, 1, 1.0, false},
      {0.7, 0.5, 2, 1.0, true},    {0.5, 0.15, 1, 0.25, true},  {0.2, 0.15, 0, 0.5, true},
  };
  constexpr double kDelay = 0.3;
  constexpr int kEchoes = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "feedback " << c.feedback << " drive " << c.drive << " mode " << c.mode
                                      << " gain " << c.gain << (c.stop ? " stopped" : " running"));
    Session s;
    s.track(burst(dir, c.gain), {"delay"},
            {{"delay",
              {{"mix", 0.5}, {"time_ms_l", 300}, {"time_ms_r", 300}, {"feedback", c.feedback}, {"drive", c.drive},
               {"mode", c.mode}}}});
    s.play(kDelay * (kEchoes + 1), c.stop);
    std::vector<double> echoes;
    // Echo k arrives k delays after the burst and lasts as long, give or
    // take the delay's modulation.
    for (int k = 1; k <= kEchoes; ++k) echoes.push_back(rms(s.out, k * kDelay - 0.005, k * kDelay + 0.105));
    // Quiet enough to be noise from here on.
    ASSERT_GT(echoes[0], c.gain * 0.2);
    for (int k = 1; k < kEchoes && echoes[k - 1] > 1e-6; ++k)
      EXPECT_LE(echoes[k], c.feedback * echoes[k - 1] * 1.001) << "echo " << k + 1 << " of " << kEchoes;
    // The echoes are there to be measured: the third still sounds.
    EXPECT_GT(echoes[2], 1e-3 * c.gain);
  }
}

TEST(EffectTails, AReverbTailRingsHalfASecondPastAClipWithTheTransportRunningOrStopped) {
  TempDir dir;
  const auto wav = burst(dir, 0.5);
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "running");
    Session s;
    s.track(wav, {"reverb"}, {{"reverb", {{"mix", 0.5}}}});
    s.play(0.65, stop);
    EXPECT_GT(dbfs(rms(s.out, 0.6, 0.65)), -60.0);
  }
}

TEST(EffectTails, AnEchoAfterSilenceLongerThanTheHoldIsNotCut) {
  // A 1.1 s delay on a short clip with the transport stopped at its end: a
  // second passes in silence before each echo.
  TempDir dir;
  Session s;
  s.track(burst(dir, 0.5), {"delay", "reverb"},
          {{"delay", {{"mix", 0.5}, {"time_ms_l", 1100}, {"time_ms_r", 1100}, {"feedback", 0.5}, {"mode", 0}}},
           {"reverb", {{"mix", 0.2}, {"decay_s", 0.3}}}});
  s.play(3.5, true);
  EXPECT_GT(rms(s.out, 1.1, 1.2), 0.05);
  EXPECT_GT(rms(s.out, 2.2, 2.3), 0.02);
  EXPECT_GT(rms(s.out, 3.3, 3.4), 0.01);
}

TEST(EffectTails, ALiveNoteRingsOnThroughDelayAndReverbThenTheCallbackRestsAgain) {
  Session s;
  ASSERT_TRUE(s.rig.mixer.create_synth_track(s.id, "lead", "fm"));
  ASSERT_TRUE(s.rig.mixer.set_fx_params(s.id, "lead", "delay", {{"mix", 0.5}, {"time_ms_l", 250}, {"time_ms_r", 250}}));
  ASSERT_TRUE(s.rig.mixer.set_fx_params(s.id, "lead", "reverb", {{"mix", 0.5}}));
  ASSERT_TRUE(s.rig.mixer.set_fx_chain(s.id, "lead", {"delay", "reverb"}));
  ASSERT_TRUE(s.rig.mixer.synth_note_on(s.id, "lead", 69, 0.8));
  pump(s.rig, s.out, 0.2);
  ASSERT_TRUE(s.rig.mixer.synth_note_off(s.id, "lead", 69));
  pump(s.rig, s.out, 1.2);
  // The voice has long ended; the tail still sounds.
  EXPECT_GT(dbfs(rms(s.out, 1.3, 1.4)), -60.0);
  // Once the tail is below hearing, the stopped session renders nothing.
  std::vector<float> later;
  pump(s.rig, later, 30);
  const auto last = s.rig.host->pump(4);
  for (float v : last) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(s.rig.mixer.get_state(s.id)->position_sec, 0.0);
}

}  // namespace
}  // namespace quillmoor::audio::testing
