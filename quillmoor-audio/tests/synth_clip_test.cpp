// The event-clip scheduler and the live-voice rule, shown on the sampler
// and the piano (the kinds that skip earlier notes after a restart).
#include "quillmoor/audio/synths/piano.h"
#include "quillmoor/audio/synths/sampler.h"
#include "synth_test_support.h"

namespace quillmoor::audio::testing {
namespace {

using synths::EnvStage;
using synths::NoteEvent;
using synths::SamplerSynth;

constexpr std::int64_t kBeat = 24000;  // frames per beat at 120 bpm and 48 kHz

// A sampler holding `seconds` of a constant 0.5.
SamplerSynth dc_sampler(double seconds = 20) {
  SamplerSynth s(48000);
  // At the default 20 seconds the sample outlasts every passage played here, so a voice stops
  // because of the scheduler and not because its sample ran out.
  std::vector<float> dc(std::size_t(seconds * 48000), 0.5f);
  s.load_sample(dc);
  return s;
}

// The clip starts at frame 0. A loop of 0 beats means no looping, and the default duration, over
// 200 seconds, lies beyond anything the tests play.
void set_clip(SamplerSynth& s, std::vector<NoteEvent> notes, double loop_beats = 0,
              std::uint64_t duration = 10'000'000) {
  s.set_event_clip(0, duration, notes, 0, loop_beats);
}

// Renders [from, to) with the transport running. A call that starts where the last one ended
// continues playback; any other start is a seek. A range of one frame shows what happens on
// exactly that frame.
void play(SamplerSynth& s, std::int64_t from, std::int64_t to) {
  for (std::int64_t f = from; f < to; ++f) s.render_sample(f, true);
}

// Lists held clip voices only, in voice order rather than by pitch or start; released voices and
// live voices are left out.
std::vector<int> sounding_notes(const SamplerSynth& s) {
  std::vector<int> out;
  for (int i = 0; i < 4; ++i)
    if (s.voices().clip[i].gate) out.push_back(s.voices().clip_note(i));
  return out;
}

TEST(EventClip, NotesStartLoopAndEndOnTheirFrames) {
  auto s = dc_sampler();
  // The note lasts 10 beats but the loop only 4, so it is the wrap that ends it.
  set_clip(s, {{1, 10, 60, 1}}, 4);
  play(s, 0, kBeat);
  EXPECT_EQ(s.voices().clip[0].amp.stage, EnvStage::Idle);
  play(s, kBeat, kBeat + 1);
  EXPECT_EQ(sounding_notes(s), std::vector<int>{60});
  play(s, kBeat + 1, 4 * kBeat);
  EXPECT_TRUE(s.voices().clip[0].gate);
  play(s, 4 * kBeat, 4 * kBeat + 1);  // the loop wraps: every clip voice released
  EXPECT_TRUE(sounding_notes(s).empty());
  EXPECT_EQ(s.voices().clip[0].amp.stage, EnvStage::Release);
  // Beat 1 of the second pass is beat 5 overall, frame 120000, so the note must stay away until
  // then.
  play(s, 4 * kBeat + 1, 5 * kBeat);
  EXPECT_TRUE(sounding_notes(s).empty());
  play(s, 5 * kBeat, 5 * kBeat + 1);
  EXPECT_EQ(sounding_notes(s), std::vector<int>{60});
}

TEST(EventClip, ZeroLengthNotesSharedBeatsAndTheWindowEnd) {
  {
    auto s = dc_sampler();
    set_clip(s, {{0.5, 0, 50, 1}, {1, 2, 61, 0.5f}, {1, 2, 62, 0.5f}, {1, 2, 0, 0}});
    play(s, 0, kBeat / 2 + 1);
    // Started and released on one frame: from level 0 it is idle at once.
    EXPECT_EQ(s.voices().clip[0].amp.stage, EnvStage::Idle);
    EXPECT_FALSE(s.voices().clip[0].gate);
    // A free voice reports -1 for both its end beat and its note.
    EXPECT_EQ(s.voices().end_beat(0), -1);
    EXPECT_EQ(s.voices().clip_note(0), -1);
    play(s, kBeat / 2 + 1, kBeat + 1);
    // Two clip voices in list order; the velocity-0 note takes none.
    EXPECT_EQ(sounding_notes(s), (std::vector<int>{61, 62}));
    // Voice 0 was freed by the zero-length note and is taken again.
    EXPECT_EQ(s.voices().clip_note(0), 61);
    EXPECT_EQ(s.voices().clip_note(1), 62);
    EXPECT_EQ(s.voices().clip_note(2), -1);
  }
  {
    auto s = dc_sampler();
    // The window of 48000 frames ends at beat 2. It cuts off the first two notes, which would run
    // past beat 10, and the third, due at beat 2.5, never starts.
    set_clip(s, {{0, 10, 60, 1}, {1.5, 10, 61, 1}, {2.5, 10, 62, 1}}, 0, 48000);
    play(s, 0, 48000);
    EXPECT_EQ(sounding_notes(s), (std::vector<int>{60, 61}));
    play(s, 48000, 48001);
    EXPECT_TRUE(sounding_notes(s).empty());
    // Runs past frame 60000, where the third note would have begun.
    play(s, 48001, 4 * kBeat);
    EXPECT_TRUE(sounding_notes(s).empty());
  }
}

TEST(EventClip, SeeksAndAStoppedTransport) {
  const std::vector<NoteEvent> notes{{0, 8, 60, 1}, {1, 8, 61, 1}, {2, 8, 62, 1}};
  {
    SCOPED_TRACE("back into the first pass: earlier notes are skipped");
    auto s = dc_sampler();
    set_clip(s, notes);
    play(s, 0, 5 * kBeat / 2);
    EXPECT_EQ(sounding_notes(s).size(), 3u);
    // From beat 2.5 back to 1.5: the notes at beats 0 and 1 would still be running there, yet
    // neither is started again.
    play(s, 3 * kBeat / 2, 3 * kBeat / 2 + 1);
    EXPECT_TRUE(sounding_notes(s).empty());
    play(s, 3 * kBeat / 2 + 1, 2 * kBeat + 1);
    EXPECT_EQ(sounding_notes(s), std::vector<int>{62});
  }
  {
    SCOPED_TRACE("a forward jump starts every note passed over");
    auto s = dc_sampler();
    set_clip(s, notes);
    play(s, 0, 10);
    // Frame 9 to frame 60000 in one step passes the starts at beats 1 and 2; both notes join the
    // one already held.
    play(s, 5 * kBeat / 2, 5 * kBeat / 2 + 1);
    EXPECT_EQ(sounding_notes(s), (std::vector<int>{60, 61, 62}));
  }
  {
    SCOPED_TRACE("into a later pass: that pass's notes up to the position start at once");
    auto s = dc_sampler();
    set_clip(s, notes, 4);
    play(s, 0, 10);
    // Frame 132000 is beat 5.5, which is beat 1.5 of pass 1 (passes count from 0). The notes at 0
    // and 1 have begun in that pass, the one at 2 has not.
    play(s, 4 * kBeat + 3 * kBeat / 2, 4 * kBeat + 3 * kBeat / 2 + 1);
    EXPECT_EQ(sounding_notes(s), (std::vector<int>{60, 61}));
    EXPECT_EQ(s.voices().clip_state().loop_pass, 1);
  }
  {
    SCOPED_TRACE("stopped, a clip voice freezes and then resumes");
    auto s = dc_sampler();
    set_clip(s, notes);
    play(s, 0, 1000);
    // A copy, since a reference would follow the voice and the comparisons below would prove
    // nothing.
    const auto frozen = s.voices().clip[0];
    for (int i = 0; i < 500; ++i) EXPECT_EQ(s.render_sample(1000, false), 0.0f);
    EXPECT_EQ(s.voices().clip[0].position, frozen.position);
    EXPECT_EQ(s.voices().clip[0].amp.level, frozen.amp.level);
    // The same frame again with the transport running is no seek: the voice moves on by one
    // sample, as note 60 plays at the sample's own speed.
    s.render_sample(1000, true);
    EXPECT_EQ(s.voices().clip[0].position, frozen.position + 1);
    EXPECT_EQ(sounding_notes(s), std::vector<int>{60});
  }
}

TEST(EventClip, APianoSilencedByASeekHasNoTail) {
  synths::PianoSynth p(48000);
  p.zones().reserve(1);
  std::vector<float> dc(48000 * 10, 0.5f);
  p.add_zone(dc, 60, 0);
  // Two notes on the same key and beat, so that at beat 2 one voice is in its release and the
  // other still held when the seek comes.
  std::vector<NoteEvent> notes{{0, 1, 60, 1}, {0, 8, 60, 1}};
  p.set_event_clip(0, 10'000'000, notes, 0, 0);
  for (std::int64_t f = 0; f < 2 * kBeat; ++f) p.render_sample(f, true);
  // The first note ended normally at beat 1 and still sounds its tail.
  EXPECT_NE(p.voices().clip[0].zone, -1);
  EXPECT_EQ(p.voices().clip[0].amp.stage, EnvStage::Release);
  // Back to beat 0.5. The output must be exactly 0 from the first frame, so neither the held voice
  // nor the running release may fade out.
  for (std::int64_t f = kBeat / 2; f < kBeat / 2 + 100; ++f) ASSERT_EQ(p.render_sample(f, true), 0.0f) << f;
  // Silenced voices stay busy: the session keeps rendering.
  EXPECT_TRUE(p.has_active_voices());
}

TEST(LiveVoices, AFifthNoteTakesVoiceZeroAndAHeldNoteRestartsItsVoice) {
  auto s = dc_sampler();
  for (int n : {60, 61, 62, 63}) s.note_on(n, 1);
  // Live voices advance although the transport is stopped, so voice 0 stands at position 100
  // below.
  for (std::int64_t f = 0; f < 100; ++f) s.render_sample(f, false);
  s.note_on(62, 0.5f);
  EXPECT_EQ(s.voices().live[2].position, 0.0);
  EXPECT_EQ(s.voices().live[2].velocity, 0.5f);
  EXPECT_EQ(s.voices().live[0].position, 100.0);
  // All four voices are busy, so voice 0 gives up note 60. The velocity of 2 is limited to 1.
  s.note_on(64, 2.0f);
  EXPECT_EQ(s.voices().held, (std::array<std::int32_t, 4>{64, 61, 62, 63}));
  EXPECT_EQ(s.voices().live[0].position, 0.0);
  EXPECT_EQ(s.voices().live[0].velocity, 1.0f);
  s.note_off(61);
  // No voice holds note 99, so this changes nothing.
  s.note_off(99);
  EXPECT_EQ(s.voices().held, (std::array<std::int32_t, 4>{64, -1, 62, 63}));
  EXPECT_FALSE(s.voices().live[1].gate);
  EXPECT_EQ(s.voices().live[1].amp.stage, EnvStage::Release);
}

}  // namespace
}  // namespace quillmoor::audio::testing
