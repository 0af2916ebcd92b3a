// Synthesizer tracks through the engine's operations, rendered offline by
// the virtual host.
#include <malloc.h>

#include "synth_test_support.h"

namespace quillmoor::audio::testing {
namespace {

using audio_fx_test::peak_frequency;
using audio_fx_test::tone;

// Drops the count that set_synth_params returns, so its failures fit the same Status column as the
// other operations in the error table.
Status as_status(const std::expected<std::uint32_t, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// At the starting tempo a beat is half a second, rate / 2 frames. The sample is a constant, so the
// output level shows the envelope directly and the first nonzero frame is the note's start. In all
// four cases beat 1 falls inside a buffer (24000 / 256 = 93.75), so a start rounded to a buffer
// edge would fail.
TEST(SynthTracks, ClipNotesSoundOnTheirFramesAtEveryRateAndBuffer) {
  struct Case {
    std::uint32_t rate, buffer;
  };
  for (const Case c : {Case{48000, 256}, Case{44100, 128}, Case{96000, 1024}, Case{48000, 333}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.buffer) + " frames");
    TempDir dir;
    SynthRig r(c.rate, c.buffer);
    ASSERT_TRUE(r.mixer().create_synth_track(r.id, "s", "sampler"));
    ASSERT_TRUE(r.mixer().load_sampler_sample(r.id, "s", write_tone(dir, "dc.wav", int(c.rate), 0, 4)));
    // The note lasts 10 beats but the last argument loops the clip every 4, so the wrap, not the
    // note's own end, releases it.
    ASSERT_TRUE(r.mixer().set_synth_event_clip(r.id, "s", 0, 100 * c.rate, {event(60, 1, 10)}, 8, 4));
    ASSERT_TRUE(r.mixer().play(r.id));
    const std::size_t beat = c.rate / 2;
    const auto out = r.render(5 * beat + 1000);
    EXPECT_EQ(first_sound(out), long(beat));
    // Released when the loop wraps at beat 4, started again at beat 5.
    EXPECT_LT(out[2 * (4 * beat + 500)], out[2 * (4 * beat - 1)]);
    // Checks neighbouring frames at every 97th position: the release must still be falling
    // throughout the beat before the note returns. ASSERT stops at the first rise instead of
    // reporting hundreds.
    for (std::size_t f = 4 * beat + 1; f < 5 * beat; f += 97) ASSERT_LT(out[2 * f], out[2 * (f - 1)]) << f;
    // A fresh clip voice rises beside the fading one.
    EXPECT_GT(out[2 * (5 * beat - 1)], 0.0f);
    // Two hundred frames after the restart the sum must be over twice what was left of the fade,
    // which the old voice alone could not give.
    EXPECT_GT(out[2 * (5 * beat + 200)], 2 * out[2 * (5 * beat - 1)]);
  }
}

// Velocity is limited to 1 and a negative duration to 0. Each note plays on a fresh rig, so whole
// renders can be compared sample for sample.
TEST(SynthTracks, EventNotesAreClampedAsTheyArrive) {
  TempDir dir;
  const auto dc = write_tone(dir, "dc.wav", 48000, 0, 1);
  std::vector<std::vector<float>> outs;
  for (const auto& note : {event(60, 0.5, 1, 1.5), event(60, 0.5, 1, 1.0), event(60, 0.5, 1, 0.9),
                           event(60, 0.5, -2, 1.0)}) {
    SynthRig r;
    ASSERT_TRUE(r.mixer().create_synth_track(r.id, "s", "sampler"));
    ASSERT_TRUE(r.mixer().load_sampler_sample(r.id, "s", dc));
    ASSERT_TRUE(r.mixer().set_synth_event_clip(r.id, "s", 0, 96000, {note}, 4, 0));
    ASSERT_TRUE(r.mixer().play(r.id));
    outs.push_back(r.render(24000));
  }
  // Beat 0.5 at 24000 frames a beat is frame 12000.
  EXPECT_EQ(first_sound(outs[0]), 12000);
  EXPECT_EQ(outs[0], outs[1]);  // velocity 1.5 plays as 1
  // Velocity 0.9 must differ from 1.0; otherwise the equality above would also hold if velocity
  // were ignored.
  EXPECT_NE(outs[1], outs[2]);
  // Duration −2 is 0: started and released on one frame, from silence.
  EXPECT_EQ(first_sound(outs[3]), -1);
}

// One session is carried through the whole test, so the steps depend on their order: track "c"
// starts as a clip track, becomes a sampler and stays one to the end.
TEST(SynthTracks, OperationsAndTheirErrors) {
  TempDir dir;
  const auto sine = write_tone(dir, "sine.wav", 48000, 1000, 0.5);
  SynthRig r;
  auto& m = r.mixer();
  EXPECT_EQ(m.create_synth_track("sess-9", "s", "sampler").error(), "session not found: sess-9");
  EXPECT_EQ(m.create_synth_track(r.id, "p", "Piano").error(), "unsupported synth_type: Piano");
  // The refused calls must not leave a track behind.
  EXPECT_TRUE(m.get_meters(r.id)->tracks.empty());

  // A clip track given a sampler keeps its clip but sounds only the sampler.
  ASSERT_TRUE(m.load_track(r.id, "c", sine));
  ASSERT_TRUE(m.synth_note_on(r.id, "c", 60, 1));  // no instrument: succeeds, nothing sounds
  ASSERT_TRUE(m.play(r.id));
  EXPECT_GT(peak_abs(r.render(256), 0, 256), 0.1);
  ASSERT_TRUE(m.create_synth_track(r.id, "c", "sampler", 1.0));
  // Exactly zero although the transport still runs: the clip is no longer mixed, and the sampler
  // has neither a sample nor a note yet.
  EXPECT_EQ(peak_abs(r.render(1024), 0, 1024), 0.0);
  ASSERT_TRUE(m.create_synth_track(r.id, "c", "piano"));  // keeps the sampler
  ASSERT_TRUE(m.load_sampler_sample(r.id, "c", write_tone(dir, "s2.wav", 48000, 500, 0.5)));
  ASSERT_TRUE(m.synth_note_on(r.id, "c", 60, 1));
  auto out = r.render(4800);
  // Note 60 plays the sample at its recorded pitch, so 500 Hz shows that the sampler survived the
  // request for a piano and took the new sample.
  EXPECT_NEAR(peak_frequency(out, 48000, 256, 4800, 400, 600, 5), 500, 5);
  EXPECT_EQ(m.get_meters(r.id)->tracks.size(), 1u);

  // Parameters: counted when known, clamped.
  auto matched = m.set_synth_params(r.id, "c", {{"bpm", 500}, {"foo", 1}});
  ASSERT_TRUE(matched);
  // A clamped value still counts as matched; the unknown name is skipped without failing the call.
  // Line by line, bpm gives 1 and foo gives 0.
  EXPECT_EQ(*matched, 1u);
  // The live note must be silent and the position back at 0 before the next measurement, or
  // first_sound would find the old tail instead of the clip's note.
  ASSERT_TRUE(m.synth_note_off(r.id, "c", 60));
  ASSERT_TRUE(m.stop(r.id));
  ASSERT_TRUE(m.seek(r.id, 0));
  r.render(48000);  // the live note's tail dies away
  // A constant sample is nonzero from its first frame, while a sine starts at 0 and would be found
  // late.
  ASSERT_TRUE(m.load_sampler_sample(r.id, "c", write_tone(dir, "dc.wav", 48000, 0, 1)));
  ASSERT_TRUE(m.set_synth_event_clip(r.id, "c", 0, 96000, {event(60, 1, 1)}, 4, 0));
  ASSERT_TRUE(m.play(r.id));
  // The tempo 500 was limited to 300, and 48000 * 60 / 300 = 9600 frames a beat.
  EXPECT_EQ(first_sound(r.render(12000)), 9600);  // beat 1 at 300 bpm

  ASSERT_TRUE(m.load_track(r.id, "plain", sine));
  struct Case {
    std::string what;
    Status got;
    std::string error;
  };
  const std::string other_rate = write_tone(dir, "44k.wav", 44100, 440, 0.1);
  // The operations run while this list is being built, in the order written. The two wrong-rate
  // rows name a track that does not exist yet expect the rate message, so the file's rate is
  // checked before the track is looked up.
  const std::vector<Case> errors{
      {"params, unknown track", as_status(m.set_synth_params(r.id, "x", {})), "track not found: x"},
      {"params, clip track", as_status(m.set_synth_params(r.id, "plain", {})), "track has no synth"},
      {"note on, unknown track", m.synth_note_on(r.id, "x", 60, 1), "track not found: x"},
      {"note off, unknown session", m.synth_note_off("nope", "c", 60), "session not found: nope"},
      {"clip, clip track", m.set_synth_event_clip(r.id, "plain", 0, 1, {}, 1, 0), "track has no synth"},
      {"clear, unknown track", m.clear_synth_event_clip(r.id, "x"), "track not found: x"},
      {"finalize, clip track", m.finalize_piano_bank(r.id, "plain"), "track has no synth"},
      {"finalize, unknown track", m.finalize_piano_bank(r.id, "x"), "track not found: x"},
      {"sampler, other rate", m.load_sampler_sample(r.id, "x", other_rate),
       "sample rate mismatch: wav=44100 session=48000 (resample upstream)"},
      {"piano, other rate", m.load_piano_sample(r.id, "x", 60, 0, other_rate),
       "sample rate mismatch: wav=44100 session=48000 (resample upstream)"},
      {"sampler, clip track", m.load_sampler_sample(r.id, "plain", sine), "track has no synth"},
      {"piano, unknown track", m.load_piano_sample(r.id, "x", 60, 0, sine), "track not found: x"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error(), c.error);
  }
  // Clearing a clip or releasing a note on a track without a synth succeeds, unlike setting a clip
  // there: what is asked for already holds.
  EXPECT_TRUE(m.clear_synth_event_clip(r.id, "plain"));
  EXPECT_TRUE(m.synth_note_off(r.id, "plain", 60));
  ASSERT_TRUE(m.create_synth_track(r.id, "p", "piano"));
  EXPECT_TRUE(m.finalize_piano_bank(r.id, "p"));  // no zones yet
  EXPECT_TRUE(m.load_piano_sample(r.id, "c", 60, 0, sine));  // a sampler drops piano zones
}

// Note 60 reads the sample at its own speed, 9600 frames at 1000 Hz. Note 72 reads it twice as
// fast, so it sounds at 2000 Hz and ends after 4800 frames.
TEST(SynthTracks, SamplerPlaysAtThePitchOfTheNote) {
  TempDir dir;
  const std::size_t n = 9600;
  const auto sine = write_tone(dir, "sine.wav", 48000, 1000, 0.2);
  for (int note : {60, 72}) {
    SCOPED_TRACE(note);
    SynthRig r;
    ASSERT_TRUE(r.mixer().create_synth_track(r.id, "s", "sampler"));
    ASSERT_TRUE(r.mixer().load_sampler_sample(r.id, "s", sine));
    ASSERT_TRUE(r.mixer().synth_note_on(r.id, "s", note, 1));
    const auto out = r.render(n + 2000);
    const std::size_t end = note == 60 ? n : n / 2;
    const double f = note == 60 ? 1000 : 2000;
    EXPECT_NEAR(peak_frequency(out, 48000, 1000, end - 200, f - 100, f + 100, 2), f, 3);
    // Still loud shortly before the end, so the note is not faded out early.
    EXPECT_GT(peak_abs(out, end - 400, end - 200), 0.1);
    // The last step runs towards 0 and the note ends with its sample.
    EXPECT_LT(peak_abs(out, end + 64, end + 2000), 1e-3);
  }
  synths::SamplerSynth s(48000);
  // The root note is limited to 0..127 and its fraction dropped: 200 gives 127, −5 gives 0 and
  // 60.9 gives 60.
  for (auto [value, root] : {std::pair{200.0f, 127}, {-5.0f, 0}, {60.9f, 60}}) {
    EXPECT_TRUE(s.set_param("root_note", value));
    EXPECT_EQ(s.root_note(), root) << value;
  }
  EXPECT_TRUE(s.set_param("glide_time", 0.5f));
  EXPECT_FALSE(s.set_param("waveform", 1));
}

// A zone is sought first in the velocity's layer, ⌊127 · velocity⌋ / 32, then by distance from the
// note. The two recordings are not an octave pair in proportion: note 60 gives 500 · 2 = 1000 Hz
// from zone 48 but 3000 / 2 = 1500 Hz from zone 72, so the pitch heard tells which was chosen.
TEST(SynthTracks, PianoChoosesItsZoneByLayerAndDistance) {
  TempDir dir;
  SynthRig r;
  auto& m = r.mixer();
  ASSERT_TRUE(m.create_synth_track(r.id, "p", "piano"));
  ASSERT_TRUE(m.load_piano_sample(r.id, "p", 48, 0, write_tone(dir, "48.wav", 48000, 500, 0.5)));
  ASSERT_TRUE(m.load_piano_sample(r.id, "p", 72, 0, write_tone(dir, "72.wav", 48000, 3000, 0.5)));
  ASSERT_TRUE(m.finalize_piano_bank(r.id, "p"));
  // Layer 3 has no zone: all zones, the tie at distance 12 to the earlier.
  ASSERT_TRUE(m.synth_note_on(r.id, "p", 60, 0.9));
  const auto out = r.render(9600);
  EXPECT_NEAR(peak_frequency(out, 48000, 1000, 9600, 500, 3500, 10), 1000, 10);

  synths::PianoSynth p(48000);
  // With no zones the index is −1 and the ratio 1.
  EXPECT_EQ(p.select_zone(60, 1), (std::pair{-1, 1.0f}));
  p.zones().reserve(3);
  for (auto [root, layer] : {std::pair{60, 0}, {60, 1}, {60, 1}}) {
    std::vector<float> frames(10, 0.5f);
    p.add_zone(frames, root, layer);
  }
  EXPECT_EQ(p.select_zone(60, 0.25f).first, 0);  // ⌊31.75⌋ → layer 0
  EXPECT_EQ(p.select_zone(60, 0.26f).first, 1);  // 33 → layer 1, the earlier of two
  EXPECT_TRUE(p.set_param("root_note", 10));
  // The ratio still comes from the zone's own root, 2^((72 − 60) / 12) = 2; root_note is accepted
  // but does not move it.
  EXPECT_EQ(p.select_zone(72, 0.1f), (std::pair{0, 2.0f}));
}

TEST(SynthTracks, AReloadedPianoZoneKeepsTheFirstAndMemoryStaysFlat) {
  TempDir dir;
  const auto first = write_tone(dir, "first.wav", 48000, 500, 1);
  const auto again = write_tone(dir, "again.wav", 48000, 2000, 1);
  SynthRig r;
  auto& m = r.mixer();
  ASSERT_TRUE(m.create_synth_track(r.id, "p", "piano"));
  ASSERT_TRUE(m.load_piano_sample(r.id, "p", 60, 0, first));
  // Taken after the first load, so that zone's memory is already in the baseline. One sample is
  // 48000 · 4 = 192000 bytes, so the margin of 1 MB holds about five.
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(m.load_piano_sample(r.id, "p", 60, 0, again));
  // 99 one-second samples kept would be 19 MB.
  EXPECT_LT(mallinfo2().uordblks, before + 1'000'000);
  ASSERT_TRUE(m.synth_note_on(r.id, "p", 60, 0.5));
  const auto out = r.render(9600);
  // The range searched includes 2000 Hz, so a zone replaced by the reload would be found there.
  EXPECT_NEAR(peak_frequency(out, 48000, 1000, 9600, 300, 2500, 10), 500, 10);
  // Another layer is another zone.
  ASSERT_TRUE(m.load_piano_sample(r.id, "p", 60, 3, again));
  ASSERT_TRUE(m.synth_note_off(r.id, "p", 60));
  ASSERT_TRUE(m.synth_note_on(r.id, "p", 61, 1.0));
  const auto later = r.render(9600);
  // Velocity 1 selects layer 3, whose 2000 Hz sample one semitone up sounds at about 2119 Hz. The
  // layer 0 zone would give about 530 Hz.
  EXPECT_GT(tone(later, 0, 2000 * std::exp2(1 / 12.0), 48000, 0, 9600), 0.05);
}

}  // namespace
}  // namespace quillmoor::audio::testing
