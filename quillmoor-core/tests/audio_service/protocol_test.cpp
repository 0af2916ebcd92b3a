/*
 * Tests the way of an audio command from message text to accepted request. Request::deserialize
 * parses the text and enforces the outer shape, then validate checks id, type and payload by the
 * rules of that command; params and value convert parameters and track info between JSON and C++
 * types. verdict joins the first two steps into one string, so the table and the count tests can
 * compare a whole outcome. Messages are compared exactly, which means that a new wording or
 * another order of checks fails a case.
 */
#include "quillmoor/audio_service/commands.h"

#include <gtest/gtest.h>

#include <string>

#include "quillmoor/audio_service/params.h"

namespace quillmoor::audio_protocol {
namespace {

using Json = nlohmann::ordered_json;

// The validation message for a message text, or "" when it passes.
std::string verdict(const std::string& text) {
  auto request = Request::deserialize(text);
  // A word of its own for texts the reader refuses, so a case meant for validate cannot pass by
  // failing one step earlier.
  if (!request) return "unreadable";
  auto checked = validate(*request);
  if (checked) return "";
  // Whatever the message, a refusal must carry the same code and status. These checks record a
  // failure and go on, so the message still reaches the caller.
  EXPECT_EQ(checked.error().code, "invalid_request");
  EXPECT_EQ(checked.error().status, 400);
  return std::string(checked.error().message);
}

// Builds a JSON array of count equal items, with a comma before each item but the first: 2 gives
// [x,x] and 0 gives [].
std::string notes_of(int count, const std::string& one) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + one;
  return out + "]";
}

// Builds an object with the names p0, p1 and so on; 2 gives {"p0":1,"p1":1}. The names must
// differ, since an object holds a repeated name once and the count would come out too low.
std::string params_of(int count) {
  std::string out = "{";
  for (int i = 0; i < count; ++i) out += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":1";
  return out + "}";
}

TEST(AudioRequestReader, ReadsObjectsAndArraysAndRefusesEverythingElse) {
  auto object = Request::deserialize(R"({"id":7,"type":"track.load","payload":{"trackId":"a"}})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->id, 7u);
  EXPECT_EQ(object->type, "track.load");
  EXPECT_EQ(object->payload, Json::parse(R"({"trackId":"a"})"));

  // The short form gives id, type and payload by position. With two items the payload stays null,
  // the same as a missing one.
  auto array = Request::deserialize(R"([3,"transport.stop"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->id, 3u);
  EXPECT_TRUE(array->payload.is_null());
  // The reader takes the whole unsigned 64-bit range, while validate stops at a much smaller id.
  // The two limits belong to different steps, and an id between them is readable but invalid.
  auto max = Request::deserialize(R"({"id":18446744073709551615,"type":"x"})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->id, 18446744073709551615ull);

  // Several of these pass a plain JSON parse and need a check of their own: the parser accepts a
  // repeated key, and it turns 18446744073709551616, one above the 64-bit maximum, into a
  // floating-point number. The array form needs two or three items, so one item and four are both
  // refused.
  for (const char* bad : {
           "not json",
           R"({"id":1,"type":"x"} {})",
           R"({"id":1,"type":"x","extra":1})",
           R"({"id":1,"id":2,"type":"x"})",
           R"({"type":"x"})",
           R"({"id":1})",
           R"({"id":-1,"type":"x"})",
           R"({"id":1.5,"type":"x"})",
           R"({"id":"1","type":"x"})",
           R"({"id":18446744073709551616,"type":"x"})",
           R"({"id":1,"type":3})",
           R"([1])",
           R"([1,"x",null,4])",
           R"(["x",1])",
           R"(5)",
       })
    EXPECT_FALSE(Request::deserialize(bad)) << bad;

  // Depth includes the request object itself. 129 arrays inside it make 130 levels and are
  // refused; 127 arrays make 128 levels and pass. The limit therefore lies at 128 or 129 levels.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_FALSE(Request::deserialize(R"({"id":1,"type":"x","payload":)" + deep + "}"));
  std::string ok_depth(127, '[');
  ok_depth += std::string(127, ']');
  EXPECT_TRUE(Request::deserialize(R"({"id":1,"type":"x","payload":)" + ok_depth + "}"));
}

struct Case {
  // A whole message in the object or the array form. Each must get through the reader, because no
  // case expects "unreadable".
  const char* text;
  const char* expected;  // "" passes
};

// Where a text breaks two rules, the message shows which check runs first: id 9007199254740992
// with type "nope" is answered for its id. The largest id that passes is 9007199254740991, or 2^53
// - 1, the end of the range in which a double keeps all integers apart. A missing payload is fine
// for transport.stop but not for transport.play: its fields are optional, the object is not, so {}
// passes. A field set to null is not the same as a field left out: "volume":null is refused as a
// number.
const Case kCases[] = {
    // id and type
    Case{R"({"id":9007199254740992,"type":"transport.stop"})", "Invalid request id"},
    Case{R"({"id":9007199254740991,"type":"transport.stop"})", ""},
    Case{R"({"id":9007199254740992,"type":"nope"})", "Invalid request id"},
    Case{R"({"id":1,"type":"nope"})", "Unsupported audio command"},
    Case{R"({"id":1,"type":"Transport.stop"})", "Unsupported audio command"},
    // payload shapes
    Case{R"({"id":1,"type":"transport.stop","payload":{}})", ""},
    Case{R"({"id":1,"type":"transport.stop","payload":null})", ""},
    Case{R"({"id":1,"type":"transport.stop","payload":{"a":1}})", "Unknown audio field"},
    Case{R"({"id":1,"type":"transport.stop","payload":5})", "Invalid audio payload"},
    Case{R"({"id":1,"type":"transport.stop","payload":[]})", "Invalid audio payload"},
    Case{R"({"id":1,"type":"transport.play"})", "Invalid audio payload"},
    Case{R"({"id":1,"type":"transport.play","payload":{}})", ""},
    Case{R"({"id":1,"type":"transport.play","payload":{"positionSec":1,"x":2}})", "Unknown audio field"},
    Case{R"([1,"transport.seek",{"positionSec":10}])", ""},
    // identifiers
    Case{R"({"id":1,"type":"synth.notes.clear","payload":{}})", "Invalid audio identifier"},
    Case{R"({"id":1,"type":"synth.notes.clear","payload":{"trackId":""}})", "Invalid audio identifier"},
    Case{R"({"id":1,"type":"synth.notes.clear","payload":{"trackId":"a b"}})", "Invalid audio identifier"},
    Case{R"({"id":1,"type":"synth.notes.clear","payload":{"trackId":"a/b"}})", "Invalid audio identifier"},
    Case{R"({"id":1,"type":"synth.notes.clear","payload":{"trackId":7}})", "Invalid audio identifier"},
    Case{R"({"id":1,"type":"synth.notes.clear","payload":{"trackId":"Az09.:_-"}})", ""},
    Case{R"({"id":1,"type":"track.load","payload":{"trackId":"t"}})", "Invalid audio identifier"},
    Case{R"({"id":1,"type":"track.load","payload":{"trackId":"t","wavPath":"../x"}})", "Invalid audio identifier"},
    Case{R"({"id":1,"type":"track.load","payload":{"trackId":"t","wavPath":"w","startSec":-1}})",
         "Audio number outside allowed range"},
    // numbers
    Case{R"({"id":1,"type":"transport.play","payload":{"positionSec":7200}})", ""},
    Case{R"({"id":1,"type":"transport.play","payload":{"positionSec":7200.0001}})",
         "Audio number outside allowed range"},
    Case{R"({"id":1,"type":"transport.play","payload":{"positionSec":"1"}})", "Audio number outside allowed range"},
    Case{R"({"id":1,"type":"track.patch","payload":{"trackId":"t","pan":-1}})", ""},
    Case{R"({"id":1,"type":"track.patch","payload":{"trackId":"t","volume":null}})",
         "Audio number outside allowed range"},
    Case{R"({"id":1,"type":"track.patch","payload":{"trackId":"t","mute":null}})", "Audio boolean required"},
    Case{R"({"id":1,"type":"track.patch","payload":{"trackId":"t","pitch":24.5}})",
         "Audio number outside allowed range"},
    Case{R"({"id":1,"type":"track.patch","payload":{"trackId":"t","volume":2,"solo":true,"reverse":false}})", ""},
    Case{R"({"id":1,"type":"synth.noteOff","payload":{"trackId":"t","midiNote":60.0}})", ""},
    Case{R"({"id":1,"type":"synth.noteOff","payload":{"trackId":"t","midiNote":60.5}})", "Audio integer required"},
    Case{R"({"id":1,"type":"synth.noteOff","payload":{"trackId":"t","midiNote":"60"}})",
         "Audio number outside allowed range"},
    Case{R"({"id":1,"type":"synth.noteOff","payload":{"trackId":"t"}})", "Audio number outside allowed range"},
    Case{R"({"id":1,"type":"synth.noteOn","payload":{"trackId":"t","midiNote":60}})",
         "Audio number outside allowed range"},
    Case{R"({"id":1,"type":"synth.noteOn","payload":{"trackId":"t","midiNote":60,"velocity":1}})", ""},
    Case{R"({"id":1,"type":"piano.sample.load","payload":{"trackId":"t","wavPath":"w","midiNote":1}})",
         "Audio number outside allowed range"},
    Case{R"({"id":1,"type":"piano.sample.load","payload":{"trackId":"t","wavPath":"w","midiNote":1,"velLayer":3.5}})",
         "Audio number outside allowed range"},
    Case{R"({"id":1,"type":"piano.sample.load","payload":{"trackId":"t","wavPath":"w","midiNote":1,"velLayer":2.5}})",
         "Audio integer required"},
    // session settings
    Case{R"({"id":1,"type":"session.create","payload":{}})", ""},
    Case{R"({"id":1,"type":"session.create","payload":{"sampleRate":96000,"bufferFrames":1024}})", ""},
    Case{R"({"id":1,"type":"session.create","payload":{"sampleRate":22050}})", "Unsupported sample rate"},
    Case{R"({"id":1,"type":"session.create","payload":{"sampleRate":48000.0}})", "Unsupported sample rate"},
    Case{R"({"id":1,"type":"session.create","payload":{"bufferFrames":2048}})", "Unsupported buffer size"},
    Case{R"({"id":1,"type":"session.create","payload":{"bufferFrames":384}})", "Unsupported buffer size"},
    Case{R"({"id":1,"type":"session.create"})", "Invalid audio payload"},
    // monitor, synth kind
    Case{R"({"id":1,"type":"recording.monitor","payload":{}})", "Missing monitoring switch"},
    Case{R"({"id":1,"type":"recording.monitor","payload":{"enabled":1}})", "Audio boolean required"},
    Case{R"({"id":1,"type":"recording.monitor","payload":{"enabled":false}})", ""},
    Case{R"({"id":1,"type":"synth.track.create","payload":{"trackId":"t","synthType":"FM"}})", "Unsupported synth"},
    Case{R"({"id":1,"type":"synth.track.create","payload":{"trackId":"t","synthType":"wavetable"}})", ""},
    // effect chains
    Case{R"({"id":1,"type":"fx.chain","payload":{"trackId":"t","chain":["eq","eq"]}})", ""},
    Case{R"({"id":1,"type":"fx.chain","payload":{"trackId":"t","chain":["eq","delay","reverb","eq","eq"]}})",
         "Invalid effect chain"},
    Case{R"({"id":1,"type":"fx.chain","payload":{"trackId":"t"}})", "Invalid effect chain"},
    Case{R"({"id":1,"type":"fx.chain","payload":{"trackId":"t","chain":"eq"}})", "Invalid effect chain"},
    Case{R"({"id":1,"type":"fx.chain","payload":{"trackId":"t","chain":["eq","chorus"]}})", "Unsupported effect"},
    Case{R"({"id":1,"type":"fx.patch","payload":{"trackId":"t","effectName":"chorus","params":{}}})",
         "Unsupported effect"},
    Case{R"({"id":1,"type":"fx.patch","payload":{"trackId":"t","effectName":"eq"}})", "Invalid audio parameters"},
    // parameters
    Case{R"({"id":1,"type":"synth.params","payload":{"trackId":"t","params":{"bpm":10}}})", "Invalid tempo"},
    Case{R"({"id":1,"type":"synth.params","payload":{"trackId":"t","params":{"bpm":true}}})", "Invalid tempo"},
    Case{R"({"id":1,"type":"synth.params","payload":{"trackId":"t","params":{"bpm":400,"x":-100000}}})", ""},
    Case{R"({"id":1,"type":"synth.params","payload":{"trackId":"t","params":{"x":100001}}})",
         "Audio number outside allowed range"},
    Case{R"({"id":1,"type":"synth.params","payload":{"trackId":"t","params":{"a b":1}}})", "Invalid audio identifier"},
    Case{R"({"id":1,"type":"synth.params","payload":{"trackId":"t","params":{"x":"1"}}})",
         "Audio number outside allowed range"},
    // sorted order decides which error comes first
    Case{R"({"id":1,"type":"synth.params","payload":{"trackId":"t","params":{"z":"1","a b":1}}})",
         "Invalid audio identifier"},
    Case{R"({"id":1,"type":"synth.params","payload":{"trackId":"t","params":[]}})", "Invalid audio parameters"},
    // notes
    Case{
        R"({"id":1,"type":"synth.notes","payload":{"trackId":"t","startFrame":0,"durationFrames":1,"clipLengthBeats":4,"notes":[]}})",
        "Missing note timing"},
    Case{
        R"({"id":1,"type":"synth.notes","payload":{"trackId":"t","startFrame":0,"durationFrames":0,"clipLengthBeats":4,"loopContentBeats":4,"notes":[]}})",
        "Audio number outside allowed range"},
    Case{
        R"({"id":1,"type":"synth.notes","payload":{"trackId":"t","startFrame":0,"durationFrames":1,"clipLengthBeats":4,"loopContentBeats":4}})",
        "Too many notes"},
    Case{
        R"({"id":1,"type":"synth.notes","payload":{"trackId":"t","startFrame":0,"durationFrames":1,"clipLengthBeats":4,"loopContentBeats":4,"notes":[{"pitch":60,"velocity":1,"beatPosition":0,"durationBeats":1},[61,0.5,1,0.001]]}})",
        ""},
    Case{
        R"({"id":1,"type":"synth.notes","payload":{"trackId":"t","startFrame":0,"durationFrames":1,"clipLengthBeats":4,"loopContentBeats":4,"notes":[{"pitch":60,"velocity":1,"beatPosition":0,"durationBeats":1,"x":1}]}})",
        "Invalid note"},
    Case{
        R"({"id":1,"type":"synth.notes","payload":{"trackId":"t","startFrame":0,"durationFrames":1,"clipLengthBeats":4,"loopContentBeats":4,"notes":[{"pitch":60.5,"velocity":1,"beatPosition":0,"durationBeats":1}]}})",
        "Invalid note"},
    Case{
        R"({"id":1,"type":"synth.notes","payload":{"trackId":"t","startFrame":0,"durationFrames":1,"clipLengthBeats":4,"loopContentBeats":4,"notes":[{"pitch":128,"velocity":1,"beatPosition":0,"durationBeats":1}]}})",
        "Audio number outside allowed range"},
    Case{
        R"({"id":1,"type":"synth.notes","payload":{"trackId":"t","startFrame":0,"durationFrames":1,"clipLengthBeats":4,"loopContentBeats":4,"notes":[[60,1,0,0]]}})",
        "Audio number outside allowed range"},
    // subscriptions
    Case{R"({"id":1,"type":"subscribe.meters","payload":{"rateHz":0}})", "Audio number outside allowed range"},
    Case{R"({"id":1,"type":"subscribe.meters","payload":{}})", ""},
    Case{R"({"id":1,"type":"subscribe.meters"})", "Invalid audio payload"},
    Case{R"({"id":1,"type":"unsubscribe.meters"})", ""},
    Case{R"({"id":1,"type":"track.remove","payload":{"trackId":"t","clipId":{"any":[1]}}})", ""}};

// Numbers are checked for range before wholeness: velLayer 3.5 is answered as out of range, 2.5 as
// not an integer. A string or a missing required number also gets the range message. 60.0 passes
// as a midiNote because its value is whole, while sampleRate 48000.0 is refused, so that field
// wants a JSON integer. Inside a note the wording differs: pitch 60.5 gives "Invalid note", but
// pitch 128 gives the range message. A synth.notes payload without a notes array is answered with
// "Too many notes", the same text as for a list that is too long.
TEST(AudioValidate, AnswersTheFirstFailingCheck) {
  // The text goes into the failure output, since the cases have no names. Some results that are
  // easy to break: an effect may repeat in a chain, and ["eq","eq"] passes, but five entries are
  // refused. Parameters are checked in name order, so in {"z":"1","a b":1} the bad name "a b" is
  // reported before the bad value of "z". A boolean is no tempo, although other parameters may be
  // booleans. A note may last 0.001 beats but not 0.
  for (const auto& c : kCases) EXPECT_EQ(verdict(c.text), c.expected) << c.text;
}

TEST(AudioValidate, NoteAndParameterCounts) {
  // Ends in the middle of the payload. Each test text adds a list and then "}}", which closes the
  // payload and the message.
  const std::string timing =
      R"({"id":1,"type":"synth.notes","payload":{"trackId":"t","startFrame":0,"durationFrames":1,"clipLengthBeats":4,"loopContentBeats":4,"notes":)";
  // Valid in every field, so the number of notes is the one thing that can fail.
  const std::string note = R"({"pitch":60,"velocity":1,"beatPosition":0,"durationBeats":1})";
  // The limit is inclusive: 4096 notes pass and one more is refused. The parameters below work the
  // same way, with 128 allowed and 129 refused.
  EXPECT_EQ(verdict(timing + notes_of(4096, note) + "}}"), "");
  EXPECT_EQ(verdict(timing + notes_of(4097, note) + "}}"), "Too many notes");

  const std::string head = R"({"id":1,"type":"synth.params","payload":{"trackId":"t","params":)";
  EXPECT_EQ(verdict(head + params_of(128) + "}}"), "");
  EXPECT_EQ(verdict(head + params_of(129) + "}}"), "Invalid audio parameters");

  // The longest identifier that passes. The second text adds one more "a" before the closing quote
  // and makes it 129.
  const std::string long_id(128, 'a');
  EXPECT_EQ(verdict(R"({"id":1,"type":"piano.bank.finalize","payload":{"trackId":")" + long_id + "\"}}"), "");
  EXPECT_EQ(verdict(R"({"id":1,"type":"piano.bank.finalize","payload":{"trackId":")" + long_id + "a\"}}"),
            "Invalid audio identifier");
}

TEST(AudioParams, ReadsBooleansAsNumbersInNameOrder) {
  auto p = params(Json::parse(R"({"on":true,"off":false,"gain":-3.5})"));
  ASSERT_TRUE(p);
  // A std::map iterates by name, so gain, off, on come out in this order although the text has
  // them as on, off, gain. The JSON type used here keeps the order of the text, so the sorting has
  // to come from the map; the order in which parameter errors are reported depends on it.
  std::map<std::string, double> expected{{"gain", -3.5}, {"off", 0.0}, {"on", 1.0}};
  EXPECT_EQ(*p, expected);
}

TEST(AudioParams, AllowedNamesByKind) {
  EXPECT_TRUE(audio_params::allowed("eq", "band_a_db"));
  EXPECT_TRUE(audio_params::allowed("eq", "lpf_on"));
  EXPECT_FALSE(audio_params::allowed("eq", "band_c_db"));
  // Kind and name are both compared with case, so "EQ" and "Band_a_db" are unknown. An unknown
  // kind simply allows no name.
  EXPECT_FALSE(audio_params::allowed("EQ", "band_a_db"));
  EXPECT_FALSE(audio_params::allowed("eq", "Band_a_db"));
  EXPECT_FALSE(audio_params::allowed("chorus", "mix"));
  EXPECT_FALSE(audio_params::allowed("", "mix"));
  EXPECT_TRUE(audio_params::allowed("sampler", "root_note"));
  EXPECT_TRUE(audio_params::allowed("piano", "root_note"));
  // Names belong to a kind and are not pooled: root_note is known to sampler and piano but not to
  // fm, and time_ms_r to delay but not to reverb.
  EXPECT_FALSE(audio_params::allowed("fm", "root_note"));
  EXPECT_TRUE(audio_params::allowed("fm", "op4_sustain"));
  EXPECT_TRUE(audio_params::allowed("wavetable", "osc2_table_position"));
  EXPECT_TRUE(audio_params::allowed("warmbass", "use_triangle"));
  EXPECT_TRUE(audio_params::allowed("sub808", "tune"));
  EXPECT_TRUE(audio_params::allowed("delay", "time_ms_r"));
  EXPECT_TRUE(audio_params::allowed("reverb", "predelay_ms"));
  EXPECT_TRUE(audio_params::allowed("compressor", "sidechain_hp_hz"));
  EXPECT_FALSE(audio_params::allowed("reverb", "time_ms_r"));
}

TEST(AudioValue, WritesTrackInfoSortedAndRefusesNonFiniteDuration) {
  // 72,000 frames at 48,000 Hz are 1.5 s, so the numbers agree with each other.
  audio::TrackInfo info{"t1", 1.5, 48000, 72000};
  auto v = value(info);
  ASSERT_TRUE(v);
  // Compares the text itself, which fixes the key order as well: alphabetical, and not the order
  // of the struct's fields.
  EXPECT_EQ(v->dump(), R"({"durationSec":1.5,"frames":72000,"sampleRate":48000,"trackId":"t1"})");
  // JSON has no NaN, and the library's dump would write null in its place. value therefore has to
  // refuse it, or a page would get a track without a usable duration.
  info.duration_sec = std::numeric_limits<double>::quiet_NaN();
  ASSERT_FALSE(value(info));
  EXPECT_EQ(value(info).error().message, "Invalid engine result");
}

}  // namespace
}  // namespace quillmoor::audio_protocol
