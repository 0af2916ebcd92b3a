// The wavetable and FM kinds: tables, pitch, parameters and voices.
#include <thread>

#include "quillmoor/audio/synths/fm.h"
#include "quillmoor/audio/synths/wavetable.h"
#include "synth_test_support.h"

namespace quillmoor::audio::testing {
namespace {

using audio_fx_test::db;
using audio_fx_test::peak_frequency;
using audio_fx_test::tone;
using synths::FmSynth;
using synths::WavetableSet;
using synths::WavetableSynth;

// One frame's amplitude of harmonic h (a single-bin DFT over one cycle).
double harmonic(const float* frame, int h) {
  // Correlates the frame with a cosine and a sine of h whole cycles, so the other harmonics
  // cancel. Taking the hypotenuse makes the phase irrelevant, and 2 / 2048 scales a sine of
  // amplitude 1 to 1.
  double re = 0, im = 0;
  for (int n = 0; n < 2048; ++n) {
    const double ph = 2 * std::numbers::pi * h * n / 2048.0;
    re += frame[n] * std::cos(ph);
    im += frame[n] * std::sin(ph);
  }
  return 2 * std::hypot(re, im) / 2048.0;
}

// Two threads ask for the tables at once and must get the same set, built once. The count belongs
// to the class, so it holds even if earlier tests in the process already built the tables.
TEST(Wavetables, RecipesPeaksAndOneSharedBuild) {
  std::vector<std::thread> makers;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed; the joins come before the reads.
  std::vector<const WavetableSet*> seen(2);
  for (int i = 0; i < 2; ++i) makers.emplace_back([&, i] {
    WavetableSynth s(48000);
    seen[i] = &synths::shared_tables();
  });
  for (auto& t : makers) t.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(WavetableSet::builds(), 1);
  const WavetableSet& set = synths::shared_tables();
  for (std::size_t t : {0u, 1u})
    for (int n = 0; n < 2048; ++n)
      ASSERT_NEAR(set.frame(t, 0)[n], std::sin(2 * std::numbers::pi * n / 2048.0), 1e-6) << t << " " << n;
  const float* rich = set.frame(1, 63);
  const double first = harmonic(rich, 1);
  // The last frame of table 1 has harmonics falling as 1/h, such as 0.5 for h = 2, up to 128. They
  // are divided by the first because each frame is scaled to a peak of 1, which changes the
  // absolute amplitudes.
  for (int h : {2, 3, 17, 64, 128}) EXPECT_NEAR(harmonic(rich, h) / first, 1.0 / h, 1e-4) << h;
  EXPECT_LT(harmonic(rich, 129), 1e-5);
  for (std::size_t t = 0; t < 8; ++t)
    for (std::size_t j = 0; j < 64; ++j) {
      float peak = 0;
      for (int n = 0; n < 2048; ++n) peak = std::max(peak, std::fabs(set.frame(t, j)[n]));
      ASSERT_NEAR(peak, 1.0f, 1e-6) << t << " " << j;
    }
}

// Note 69 at velocity 1 on a wavetable track with the chorus off and the
// filter open; `params` go on top.
std::vector<float> wavetable_a440(const std::vector<std::pair<std::string, double>>& params, double seconds) {
  // A new rig for every call, so no setting or ringing voice carries over between measurements.
  SynthRig r;
  EXPECT_TRUE(r.mixer().create_synth_track(r.id, "w", "wavetable"));
  std::vector<std::pair<std::string, double>> all{{"chorus_enabled", 0}, {"filter_cutoff", 20000}};
  all.insert(all.end(), params.begin(), params.end());
  // Unknown names are not counted, so a misspelt parameter shows up here instead of leaving its
  // default in the measurement. EXPECT is used because ASSERT cannot return from a function with a
  // result.
  EXPECT_EQ(*r.mixer().set_synth_params(r.id, "w", all), all.size());
  EXPECT_TRUE(r.mixer().synth_note_on(r.id, "w", 69, 1));
  return r.render(std::size_t(seconds * 48000));
}

TEST(WavetableSynth, PitchOfTheOscillatorsAndTheirUnisonCopies) {
  // A tenth of a semitone either way, about 442.55 and 437.47 Hz: a unison spread of 20 cents puts
  // the outer copies 10 cents from the centre.
  const double up = 440 * std::exp2(0.1 / 12), down = 440 * std::exp2(-0.1 / 12);
  auto out = wavetable_a440({{"unison_count", 1}, {"osc2_mix", 0}}, 1);
  EXPECT_NEAR(peak_frequency(out, 48000, 4800, 48000, 430, 450, 0.05), 440, 0.5);
  out = wavetable_a440({{"unison_count", 1}, {"osc2_mix", 1}}, 1);
  // With the mix at 1 only the second oscillator is heard, and it sits 10 cents above the note by
  // default.
  EXPECT_NEAR(peak_frequency(out, 48000, 4800, 48000, 430, 450, 0.05), 442.55, 0.5);
  out = wavetable_a440({{"unison_count", 3}, {"unison_spread", 20}, {"osc2_mix", 0}}, 4.2);
  // The copies are only about 2.5 Hz apart, so a long window is needed. Over 4 s a tone leaks at
  // most about 1 / (π · 1.3 · 4) ≈ 6 % into a frequency 1.3 Hz away, which leaves the gaps between
  // the copies clearly lower.
  const std::size_t from = 9600, to = from + 4 * 48000;
  const double centre = tone(out, 0, 440, 48000, from, to);
  for (double f : {down, up}) EXPECT_GT(tone(out, 0, f, 48000, from, to), 0.8 * centre) << f;
  for (double f : {438.7, 441.3, 436.0, 444.0}) EXPECT_LT(tone(out, 0, f, 48000, from, to), 0.1 * centre) << f;
}

TEST(WavetableSynth, ParametersClampAndUnknownNamesAreRefused) {
  WavetableSynth s(48000);
  struct Case {
    const char* name;
    float value;
    int table, unison;
  };
  // All rows act on one synth, so each also expects what the earlier rows left: unison stays at
  // its default 3 until it is set. Fractions are dropped and values limited to 0..7 for the table
  // and 1..7 for unison.
  for (const Case c : {Case{"table_index", 7.9f, 7, 3}, Case{"table_index", -3, 0, 3}, Case{"unison_count", 0, 0, 1},
                       Case{"unison_count", 9, 0, 7}}) {
    EXPECT_TRUE(s.set_param(c.name, c.value));
    EXPECT_EQ(s.table_index(), c.table) << c.name << " " << c.value;
    EXPECT_EQ(s.unison_count(), c.unison) << c.name << " " << c.value;
  }
  EXPECT_FALSE(s.set_param("cutoff", 100));
  EXPECT_FALSE(s.set_param("waveform", 1));
  EXPECT_EQ(WavetableSynth::param_names().size(), 36u);
  for (auto name : WavetableSynth::param_names()) EXPECT_TRUE(s.set_param(name, 0.5f)) << name;
  // The chorus delay is at least one frame, even for a depth of 0.
  for (double phase : {0.0, 0.3, 0.75}) EXPECT_EQ(synths::StereoChorus::delay(0, 48000, phase), 1.0f);
  // 20 ms at 96000 Hz is 1920 frames. Phase 0 would go past the upper limit and stops at 2046,
  // while phase 0.5 gives half, 960.
  EXPECT_EQ(synths::StereoChorus::delay(20, 96000, 0.0), 2046.0f);
  EXPECT_FLOAT_EQ(synths::StereoChorus::delay(20, 96000, 0.5), 960.0f);
}

TEST(FmSynth, AlgorithmSevenSoundsOnlyItsOperatorsPartials) {
  SynthRig r;
  ASSERT_TRUE(r.mixer().create_synth_track(r.id, "f", "fm"));
  // Feedback would add harmonics of its own and a low cutoff would hide stray ones, so both are
  // taken out of play.
  ASSERT_EQ(*r.mixer().set_synth_params(r.id, "f", {{"algorithm", 7}, {"feedback", 0}, {"filter_cutoff", 20000}}), 3u);
  ASSERT_TRUE(r.mixer().synth_note_on(r.id, "f", 69, 1));
  const auto out = r.render(48000);
  // The window is the second half of the render, past the note's onset. Every frequency measured
  // here is a multiple of 220 Hz and fits whole cycles into its 24000 frames, so the strong
  // partials do not leak into the ones that must be absent.
  const double a = tone(out, 0, 440, 48000, 24000, 48000), b = tone(out, 0, 880, 48000, 24000, 48000);
  EXPECT_GT(a, 0.01);
  EXPECT_GT(b, 0.01);
  // Modulation between operators would show as sums and differences, such as 440 + 880 = 1320 Hz.
  // The limit is 60 dB below the weaker of the two wanted partials.
  for (double f : {220.0, 660.0, 1320.0, 1760.0, 2200.0, 3520.0})
    EXPECT_LT(db(tone(out, 0, f, 48000, 24000, 48000) / std::min(a, b)), -60) << f;
}

TEST(FmSynth, ParameterNamesAndTheirValues) {
  FmSynth s(48000);
  for (auto [v, algorithm] : {std::pair{9.7f, 7u}, {-2.0f, 0u}, {3.2f, 3u}}) {
    EXPECT_TRUE(s.set_param("algorithm", v));
    EXPECT_EQ(s.algorithm(), algorithm) << v;
  }
  // Unlike the algorithm, a waveform out of range is not moved to the nearest end: both 3 and −1
  // select 2.
  for (auto [v, waveform] : {std::pair{1.9f, 1u}, {3.0f, 2u}, {-1.0f, 2u}, {0.5f, 0u}}) {
    EXPECT_TRUE(s.set_param("waveform", v));
    EXPECT_EQ(s.waveform(), waveform) << v;
  }
  // The operator number is read as an integer, so leading zeros and a plus sign are accepted, and
  // operator 1 is index 0. Ratios stop at 16.
  EXPECT_TRUE(s.set_param("op01_ratio", 3));
  EXPECT_EQ(s.ratio(0), 3.0f);
  EXPECT_TRUE(s.set_param("op+1_ratio", 20));
  EXPECT_EQ(s.ratio(0), 16.0f);
  EXPECT_TRUE(s.set_param("op0004_level", 0.5f));
  // Refused are numbers outside 1 to 4, a missing number or underscore, a minus sign, a space and
  // an unknown or empty setting.
  for (const char* bad : {"op0_ratio", "op5_ratio", "op_ratio", "op1ratio", "op1_gain", "cutoff", "op+_ratio",
                          "op-1_ratio", "op 1_ratio", "op1_"})
    EXPECT_FALSE(s.set_param(bad, 1)) << bad;
  // None of the refused names changed the ratio set before.
  EXPECT_EQ(s.ratio(0), 16.0f);
  EXPECT_EQ(FmSynth::param_names().size(), 40u);
  for (auto name : FmSynth::param_names()) EXPECT_TRUE(s.set_param(name, 0.5f)) << name;
}

TEST(FmSynth, ACarrierAtRatioZeroSilencesCarrierOnlyAlgorithms) {
  for (int algorithm : {0, 1, 3}) {
    FmSynth s(48000);
    s.set_param("algorithm", float(algorithm));
    s.set_param("op1_ratio", 0);
    s.note_on(60, 1);
    float peak = 0;
    for (int f = 0; f < 4800; ++f) peak = std::max(peak, std::fabs(s.render_sample(f, false)));
    EXPECT_EQ(peak, 0.0f) << algorithm;
    EXPECT_EQ(s.voices().live[0].ops[0].phase, 0.0) << algorithm;
    // The second operator has moved on, so the voice was running; the silence comes from the
    // carrier's phase standing still.
    EXPECT_GT(s.voices().live[0].ops[1].phase, 0.0) << algorithm;
  }
}

// Both kinds: voice stealing with glide, settings read at note start, mute.
template <class Synth>
struct Voices {
  // The two kinds keep their pitch in different members. if constexpr drops the branch for the
  // other kind, which would not compile.
  static float freq(const Synth& s, int v) {
    if constexpr (std::is_same_v<Synth, FmSynth>)
      return s.voices().live[v].ops[0].freq;
    else
      return s.voices().live[v].osc1.freq;
  }
  static double phase(const Synth& s, int v) {
    if constexpr (std::is_same_v<Synth, FmSynth>)
      return s.voices().live[v].ops[0].phase;
    else
      return s.voices().live[v].osc1.phase[0];
  }
  // Renders one frame and so advances the synth; the FM kind is mono, and of the stereo kind only
  // the left channel is compared.
  static float left(Synth& s, std::int64_t f) {
    if constexpr (std::is_same_v<Synth, FmSynth>)
      return s.render_sample(f, true);
    else
      return s.render_stereo(f, true).first;
  }
};

template <class Synth>
void voice_rules(const char* retune) {
  using V = Voices<Synth>;
  Synth s(48000);
  s.set_param("glide_time", 0.2f);
  // Four notes fill the four live voices, so the next one must take a voice over. The 1000 frames
  // that follow move the phases off 0, which gives the comparison of phases a meaning.
  for (int n : {57, 60, 64, 67}) s.note_on(n, 1);
  for (int f = 0; f < 1000; ++f) V::left(s, f);
  const double kept = V::phase(s, 0);
  s.note_on(69, 1);  // voice 0 is taken over, its gate still set
  EXPECT_EQ(s.voices().held[0], 69);
  // The phase runs on, so the waveform does not jump, and the pitch starts from the old note 57
  // and glides.
  EXPECT_EQ(V::phase(s, 0), kept);
  EXPECT_EQ(V::freq(s, 0), synths::midi_hz(57));
  // Stays −1 if the pitch never lands on exactly 440 within 12000 frames. A glide of 0.2 s takes
  // 0.2 · 48000 = 9600.
  int reached = -1;
  for (int f = 0; f < 12000 && reached < 0; ++f) {
    V::left(s, 1000 + f);
    if (V::freq(s, 0) == 440.0f) reached = f;
  }
  EXPECT_NEAR(reached, 9600, 2);

  // A setting read at note start does not retune a sounding note.
  const float before = V::freq(s, 1);
  s.set_param(retune, 2);
  V::left(s, 20000);
  EXPECT_EQ(V::freq(s, 1), before);

  // Muted frames freeze everything: N + M muted + K equals N + K.
  Synth a(48000), b(48000);
  // The chorus is switched on so that its state, too, has to stand still while muted.
  for (auto* x : {&a, &b}) {
    x->set_param("chorus_enabled", 1);
    x->note_on(60, 0.8f);
  }
  std::vector<float> one, two;
  for (int f = 0; f < 3000; ++f) one.push_back(V::left(a, f));
  a.set_param("muted", 1);
  for (int f = 0; f < 500; ++f) EXPECT_EQ(V::left(a, 3000 + f), 0.0f);
  a.set_param("muted", 0);
  // The frame numbers resume at 3000, as if the 500 muted frames had not been. Both synths thus
  // render frames 0 to 4999, and the samples must be equal bit for bit.
  for (int f = 0; f < 2000; ++f) one.push_back(V::left(a, 3000 + f));
  for (int f = 0; f < 5000; ++f) two.push_back(V::left(b, f));
  EXPECT_EQ(one, two);
}

TEST(WavetableSynth, VoiceRules) { voice_rules<WavetableSynth>("detune"); }
TEST(FmSynth, VoiceRules) { voice_rules<FmSynth>("op2_ratio"); }

// A beat is 24000 frames, so 60000 frames reach beat 2.5 and start all three notes. At frame 30000
// the notes of beats 0 and 1 are under way and the one at beat 2 is still to come; a single frame
// must be enough to start both.
TEST(WavetableSynth, ASeekBackIntoThePassStartsEveryEarlierNoteAtOnce) {
  WavetableSynth s(48000);
  std::vector<synths::NoteEvent> notes{{0, 8, 60, 1}, {1, 8, 64, 1}, {2, 8, 67, 1}};
  s.set_event_clip(0, 10'000'000, notes, 8, 0);
  for (std::int64_t f = 0; f < 60000; ++f) s.render_stereo(f, true);
  s.render_stereo(30000, true);  // back to beat 1.25
  // Only voices with their gate set count, since the voice of note 67 may still be fading. Sorting
  // leaves open which voice took which note.
  std::vector<int> started;
  for (int i = 0; i < 4; ++i)
    if (s.voices().clip[i].gate) started.push_back(s.voices().clip_note(i));
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int>{60, 64}));
}

}  // namespace
}  // namespace quillmoor::audio::testing
