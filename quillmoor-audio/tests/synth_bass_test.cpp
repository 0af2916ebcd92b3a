// The warm-bass and sub-808 kinds: pitch, parameters, voices and the
// restart rule of each.
#include "quillmoor/audio/synths/sub808.h"
#include "quillmoor/audio/synths/warmbass.h"
#include "synth_test_support.h"

namespace quillmoor::audio::testing {
namespace {

using audio_fx_test::tone;
using synths::EnvStage;
using synths::NoteEvent;
using synths::Sub808Synth;
using synths::WarmBassPreset;
using synths::WarmBassSynth;

// Mean frequency of the left channel over [from, to), from its upward zero
// crossings (interpolated between samples).
double crossing_hz(const std::vector<float>& stereo, double rate, std::size_t from, std::size_t to) {
  std::vector<double> at;
  for (std::size_t i = from + 1; i < to; ++i) {
    const float a = stereo[2 * (i - 1)], b = stereo[2 * i];
    if (a < 0 && b >= 0) at.push_back(double(i - 1) + double(a / (a - b)));
  }
  if (at.size() < 2) return 0;
  return double(at.size() - 1) / (at.back() - at.front()) * rate;
}

double semitones(double f, double ref) { return 12 * std::log2(f / ref); }

TEST(WarmBassSynth, NoteSixtyNineSoundsAt440WithItsSubAt220) {
  SynthRig r;
  ASSERT_TRUE(r.mixer().create_synth_track(r.id, "b", "warmbass"));
  ASSERT_TRUE(r.mixer().synth_note_on(r.id, "b", 69, 1));
  const auto out = r.render(48000);
  const double main = tone(out, 0, 440, 48000, 9600, 48000), sub = tone(out, 0, 220, 48000, 9600, 48000);
  EXPECT_GT(main, 0.05);
  EXPECT_GT(sub, 0.05);
  for (double f = 110; f <= 3000; f += 110) {
    if (f == 220 || f == 440) continue;
    EXPECT_LT(tone(out, 0, f, 48000, 9600, 48000), std::min(main, sub)) << f;
  }
}

// At 16 kHz note 127 (12543.85 Hz) is above half the rate: the main
// oscillator stays silent and still, the sub (6271.93 Hz) sounds.
TEST(WarmBassSynth, AnOscillatorAtHalfTheRateOrAboveIsSilentNotAliased) {
  WarmBassSynth s(16000);
  s.set_param("tone_hz", 12000);
  s.set_param("drive", 0);
  s.note_on(127, 1);
  std::vector<float> out;
  for (int f = 0; f < 16000; ++f) {
    const float v = s.render_sample(f, false);
    out.push_back(v);
    out.push_back(v);
  }
  EXPECT_EQ(s.voices().live[0].phase, 0.0);
  EXPECT_GT(s.voices().live[0].sub_phase, 0.0);
  const double sub = tone(out, 0, 6271.93, 16000, 1600, 16000);
  EXPECT_GT(sub, 1e-3);
  EXPECT_LT(tone(out, 0, 16000 - 12543.85, 16000, 1600, 16000), 1e-3 * sub);  // where the alias would be
}

TEST(WarmBassSynth, ThePitchEnvelopeStartsFourSemitonesHighAndFallsToOnePercent) {
  WarmBassSynth s(48000);
  s.set_param("pitch_env_depth", 1);
  s.set_param("pitch_env_decay", 50);
  s.note_on(69, 1);
  const auto& v = s.voices().live[0];
  const auto sounding_hz = [&](std::int64_t f) {
    const double before = v.phase;
    s.render_sample(f, false);
    double d = v.phase - before;
    if (d < 0) d += 1;
    return d * 48000;
  };
  EXPECT_NEAR(semitones(sounding_hz(0), 440), 4, 1e-3);
  for (int f = 1; f < 2400; ++f) s.render_sample(f, false);  // 50 ms
  EXPECT_NEAR(v.pitch_offset / 4, 0.01, 0.0005);
  // A later note without depth leaves the offset where it was.
  s.set_param("pitch_env_depth", 0);
  const float offset = v.pitch_offset;
  s.note_on(69, 1);
  EXPECT_EQ(v.pitch_offset, offset);
}

TEST(WarmBassSynth, ParametersAndPresets) {
  WarmBassSynth s(48000);
  EXPECT_EQ(WarmBassSynth::param_names().size(), 23u);
  s.set_param("bpm", 90);
  s.set_param("muted", 1);
  const WarmBassPreset defaults = s.settings();
  for (float ignored : {8.0f, -1.0f, 100.0f}) {
    EXPECT_TRUE(s.set_param("preset", ignored));
    EXPECT_EQ(s.settings(), defaults) << ignored;
  }
  EXPECT_TRUE(s.set_param("preset", 7.9f));
  const WarmBassPreset row7{0, 0, 0.45f, 0.25f, 350, 0.18f, 0.3f, 0, 50, 0.008f, 0.45f, 0.3f, 0.2f, 0, 0.78f, false};
  EXPECT_EQ(s.settings(), row7);
  EXPECT_EQ(s.bpm(), 90.0f);
  EXPECT_TRUE(s.muted());
  EXPECT_TRUE(s.set_param("preset", -0.5f));
  const WarmBassPreset row0{0, 0, 0.7f, 0.2f, 350, 0.1f, 0.1f, 0, 50, 0.005f, 1.2f, 0.5f, 0.3f, 0, 0.8f, false};
  EXPECT_EQ(s.settings(), row0);
  s.set_preset(3);
  const WarmBassPreset row3{0, 0, 0.65f, 0.4f, 400, 0.1f, 0, 0.6f, 90, 0.001f, 1.5f, 0.4f, 0.4f, 0, 0.85f, false};
  EXPECT_EQ(s.settings(), row3);

  for (auto [v, type] : {std::pair{1.9f, 1u}, {2.0f, 2u}, {3.0f, 0u}, {-1.0f, 0u}}) {
    EXPECT_TRUE(s.set_param("sat_type", v));
    EXPECT_EQ(s.settings().sat_type, type) << v;
  }
  EXPECT_TRUE(s.set_param("tone_hz", 20000));
  EXPECT_EQ(s.settings().cutoff, 12000.0f);
  EXPECT_TRUE(s.set_param("body_freq", 1));
  EXPECT_EQ(s.settings().pitch_env_decay_ms, 10.0f);
  const WarmBassPreset before = s.settings();
  EXPECT_FALSE(s.set_param("cutoff", 100));
  EXPECT_EQ(s.settings(), before);
  for (auto name : WarmBassSynth::param_names()) EXPECT_TRUE(s.set_param(name, 0.5f)) << name;
}

TEST(Sub808Synth, Parameters) {
  EXPECT_EQ(Sub808Synth::param_names().size(), 13u);
  Sub808Synth s(44100);
  EXPECT_FALSE(s.set_param("attack", 0.1f));
  EXPECT_TRUE(s.set_param("cutoff", 30000));
  EXPECT_EQ(s.cutoff(), 20000.0f);
  EXPECT_EQ(s.filter_cutoff(), 20000.0f);
  Sub808Synth low(16000);
  low.set_param("tone_hz", 30000);
  EXPECT_EQ(low.filter_cutoff(), 0.49f * 16000);
  for (auto name : Sub808Synth::param_names()) EXPECT_TRUE(s.set_param(name, 0.5f)) << name;
}

TEST(Sub808Synth, NoteFortyFiveSweepsFrom220To110Hz) {
  Sub808Synth s(48000);
  s.note_on(45, 1);
  s.render_sample(0, false);
  // The first step: one sample of the sweep below 12 semitones up.
  EXPECT_NEAR(semitones(s.voices().live[0].phase * 48000, 220), 0, 0.01);

  SynthRig r;
  ASSERT_TRUE(r.mixer().create_synth_track(r.id, "k", "sub808"));
  ASSERT_TRUE(r.mixer().synth_note_on(r.id, "k", 45, 1));
  const auto out = r.render(48000 / 2);
  EXPECT_NEAR(semitones(crossing_hz(out, 48000, 19200, 24000), 110), 0, 0.1);  // after 0.4 s
}

TEST(Sub808Synth, ANoteOffLeavesTheDecayAndARetriggerKeepsLevelAndPhase) {
  Sub808Synth held(48000), let_go(48000);
  for (auto* s : {&held, &let_go}) s->note_on(45, 0.9f);
  std::vector<float> a, b;
  for (int f = 0; f < 24000; ++f) {
    if (f == 5000) let_go.note_off(45);
    a.push_back(held.render_sample(f, false));
    b.push_back(let_go.render_sample(f, false));
  }
  EXPECT_EQ(a, b);
  EXPECT_FALSE(let_go.voices().live[0].gate);

  const auto& v = held.voices().live[0];
  EXPECT_EQ(v.stage, EnvStage::Decay);
  const float level = v.level;
  const double phase = v.phase;
  const float last = a.back();
  held.note_on(45, 0.9f);
  EXPECT_EQ(held.voices().held[0], 45);
  EXPECT_EQ(v.level, level);
  EXPECT_EQ(v.phase, phase);
  const float next = held.render_sample(24000, false);
  EXPECT_FLOAT_EQ(v.level, level + 1.0f / 96);  // one step of the 2 ms attack
  // No step: the move is what a 220 Hz sine of this level can make in a sample.
  const float slope = float(2 * std::numbers::pi * 220 / 48000) * 0.8f * 0.9f;
  EXPECT_LT(std::fabs(next - last), slope);
}

// Both kinds: a fifth note on a busy voice 0 glides over glide_time and
// lands exactly on its frequency without passing it.
template <class Synth>
void fifth_note_glides() {
  Synth s(48000);
  s.set_param("glide_time", 0.2f);
  for (int n : {57, 60, 64, 67}) s.note_on(n, 1);
  for (int f = 0; f < 1000; ++f) s.render_sample(f, false);
  s.note_on(69, 1);
  const auto& v = s.voices().live[0];
  EXPECT_EQ(s.voices().held[0], 69);
  EXPECT_EQ(v.freq, synths::midi_hz(57));
  int reached = -1;
  for (int f = 0; f < 12000; ++f) {
    s.render_sample(1000 + f, false);
    ASSERT_LE(v.freq, 440.0f) << f;
    if (reached < 0 && v.freq == 440.0f) reached = f;
  }
  EXPECT_NEAR(reached, 9600, 2);
}

TEST(WarmBassSynth, AFifthNoteGlides) { fifth_note_glides<WarmBassSynth>(); }
TEST(Sub808Synth, AFifthNoteGlides) { fifth_note_glides<Sub808Synth>(); }

// A short note at beat 0, long ones at 0.5 and 2, played to beat 4 with a
// short release (the first voice is idle by beat 2, so the third note takes
// it), then sent back to beat 1.25: voices 0 and 1 are let go, 2 and 3 are free.
template <class Synth>
Synth seeked_back() {
  Synth s(48000);
  s.set_param("release", 0.05f);
  std::vector<NoteEvent> notes{{0, 0.25, 60, 1}, {0.5, 8, 64, 1}, {2, 8, 67, 1}};
  s.set_event_clip(0, 10'000'000, notes, 8, 0);
  for (std::int64_t f = 0; f < 4 * 24000; ++f) s.render_sample(f, true);
  s.render_sample(30000, true);
  return s;
}

TEST(WarmBassSynth, ASeekBackStartsEveryEarlierNoteAndOnlyTheRunningOnesSound) {
  auto s = seeked_back<WarmBassSynth>();
  const auto& clip = s.voices().clip;
  EXPECT_EQ(s.voices().clip_state().cursor, 2);
  EXPECT_EQ(clip[0].note, 67);
  // Both earlier notes started on that one sample; the one that ended before
  // the position was let go on it too, before its level rose.
  EXPECT_EQ(clip[2].note, 60);
  EXPECT_FALSE(clip[2].gate);
  EXPECT_TRUE(clip[2].amp.idle());
  EXPECT_EQ(clip[2].amp.level, 0.0f);
  EXPECT_EQ(clip[3].note, 64);
  EXPECT_TRUE(clip[3].gate);
  EXPECT_EQ(clip[3].amp.stage, EnvStage::Attack);
  std::vector<float> out;
  for (std::int64_t f = 30001; f < 2 * 24000; ++f) {  // up to the third note
    const float v = s.render_sample(f, true);
    out.push_back(v);
    out.push_back(v);
  }
  EXPECT_EQ(clip[2].amp.level, 0.0f);
  EXPECT_GT(tone(out, 0, synths::midi_hz(64), 48000, 4800, 17999), 0.02);
}

TEST(Sub808Synth, ASeekBackStartsNoEarlierNote) {
  auto s = seeked_back<Sub808Synth>();
  const auto& clip = s.voices().clip;
  EXPECT_EQ(s.voices().clip_state().cursor, 2);
  const std::array<std::int32_t, 4> notes{60, 64, 67, -1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(clip[i].gate) << i;
    EXPECT_NE(clip[i].stage, EnvStage::Attack) << i;
    EXPECT_EQ(clip[i].note, notes[i]) << i;
  }
  for (std::int64_t f = 30001; f <= 2 * 24000; ++f) s.render_sample(f, true);
  EXPECT_EQ(s.voices().clip_state().cursor, 3);  // a later note still comes
  EXPECT_TRUE(clip[3].gate);
  EXPECT_EQ(clip[3].note, 67);
}

}  // namespace
}  // namespace quillmoor::audio::testing
