/*
 * Checks how the mixer's records are read from and written to JSON text, without a mixer or a
 * device. The readers take either an object with named fields or an array with the fields in a
 * fixed order, and return a value or an error. The tests pin down which fields may be absent,
 * which ranges integers must keep and which malformed texts are refused. The writer is checked by
 * comparing whole strings.
 */
#include <gtest/gtest.h>

#include "quillmoor/audio/mixer/types.h"

namespace quillmoor::audio {
namespace {

TEST(Records, TrackParamsUpdateReader) {
  auto full = parse_track_params_update(R"({"pitch":-2.5,"reverse":true,"volume":1,"pan":-0.5,"mute":false,"solo":true})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->pitch, -2.5);
  EXPECT_EQ(full->reverse, true);
  EXPECT_EQ(full->volume, 1.0);
  EXPECT_EQ(full->solo, true);
  auto nulled = parse_track_params_update(R"({"volume":null})");
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(nulled->volume.has_value());
  // The order is pitch, reverse, volume, pan, mute, solo. All six places must be there, with null
  // for a field that is not given.
  auto positional = parse_track_params_update(R"([1, null, 0.5, null, true, null])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->pitch, 1.0);
  EXPECT_EQ(positional->volume, 0.5);
  EXPECT_EQ(positional->mute, true);
  EXPECT_FALSE(positional->reverse.has_value());
  // In turn: an unknown key, a key given twice, a number for a flag, a string for a number, an
  // array that is too short, a bare string and an object that is not closed.
  for (const char* bad : {R"({"gain":1})", R"({"volume":1,"volume":2})", R"({"mute":1})", R"({"pitch":"x"})",
                          R"([1,2])", R"("volume")", R"({"volume":1)"}) {
    EXPECT_FALSE(parse_track_params_update(bad).has_value()) << bad;
  }
}

TEST(Records, SessionConfigReaderChecksIntegerRanges) {
  EXPECT_EQ(parse_session_config(R"({"sampleRate":48000})")->sample_rate, 48000u);
  // The highest unsigned 32-bit value is accepted. One more is refused below instead of wrapping
  // to 0.
  EXPECT_EQ(parse_session_config(R"({"sampleRate":4294967295})")->sample_rate, 4294967295u);
  EXPECT_FALSE(parse_session_config(R"({})")->buffer_frames.has_value());
  EXPECT_EQ(parse_session_config(R"([null, 512])")->buffer_frames, 512u);
  for (const char* bad : {R"({"sampleRate":4294967296})", R"({"sampleRate":-1})", R"({"sampleRate":48000.5})",
                          R"({"bufferFrames":true})", R"({"rate":48000})"}) {
    EXPECT_FALSE(parse_session_config(bad).has_value()) << bad;
  }
}

TEST(Records, SynthEventNoteReader) {
  auto n = parse_synth_event_note(R"([60, 0.8, 0, 1])");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->pitch, 60);
  EXPECT_DOUBLE_EQ(n->velocity, 0.8);
  EXPECT_EQ(n->beat_position, 0.0);
  EXPECT_EQ(n->duration_beats, 1.0);
  // A note has no optional fields: leaving out durationBeats fails, and so does a null pitch.
  EXPECT_FALSE(parse_synth_event_note(R"({"pitch":60,"velocity":1,"beatPosition":0})").has_value());
  EXPECT_FALSE(parse_synth_event_note(R"({"pitch":null,"velocity":1,"beatPosition":0,"durationBeats":1})").has_value());
  // One above the highest signed 32-bit value. The lowest, -2147483648, is still accepted on the
  // next line.
  EXPECT_FALSE(parse_synth_event_note(R"({"pitch":2147483648,"velocity":1,"beatPosition":0,"durationBeats":1})").has_value());
  EXPECT_TRUE(parse_synth_event_note(R"({"pitch":-2147483648,"velocity":1,"beatPosition":0,"durationBeats":1})").has_value());
}

TEST(Records, WrittenRecordsHaveSortedKeys) {
  // Compared as text, so the key order counts, and so does the ".0" that keeps a whole number a
  // floating-point one.
  EXPECT_EQ(to_json(TrackInfo{"a", 2.0, 48000, 96000}).dump(),
            R"({"durationSec":2.0,"frames":96000,"sampleRate":48000,"trackId":"a"})");
  EngineState st{true, true, 0.25, 48000, std::string("rec")};
  EXPECT_EQ(to_json(st).dump(),
            R"({"isPlaying":true,"isRecording":true,"positionSec":0.25,"recordingTrackId":"rec","sampleRate":48000})");
}

}  // namespace
}  // namespace quillmoor::audio
