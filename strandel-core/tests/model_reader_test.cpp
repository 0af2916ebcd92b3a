/*
 * Feeds JSON texts to the project reader and checks either the message it returns or the model it
 * builds. `Project::from_json` parses the text, picks the value that holds a `timeline`, then
 * reads that value into typed fields. Each of these three steps has its own form of message, so a
 * message also tells how far a text came. `Project::from_value` enters at the typed reading and
 * gives the bare detail without a prefix. In the tests, `outcome` reduces a reading to its
 * message, `load` returns the model, and `with_clip` places a clip at `tracks[0].clips[0]`. The
 * tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "strandel/model.h"

namespace strandel::model {
namespace {

// The load message for a document, or "ok".
std::string outcome(const std::string& text) {
  // The project itself is dropped, so a test that must see field values calls `load` instead.
  auto r = Project::from_json(text);
  return r ? "ok" : r.error();
}

// Reads a text that the test expects to be accepted. A refusal is recorded together with the text
// and its message, and the caller then gets a default `Project`. `EXPECT_TRUE` is used because
// gtest's `ASSERT_` macros return without a value and so do not compile in a function that returns
// one.
Project load(const std::string& text) {
  auto r = Project::from_json(text);
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error());
  return r ? std::move(*r) : Project{};
}

// A document with one track holding the given clip JSON.
std::string with_clip(const std::string& clip) {
  // The clip is pasted in unescaped and need not be an object: `with_clip("5")` yields a clips
  // list holding the number 5, which is how wrong shapes are tested.
  return R"({"timeline":{"tracks":[{"clips":[)" + clip + "]}]}}";
}

// n opening brackets, then n closing ones: 2 gives `[[]]`. The bracket that opens level n stands
// at column n, which is why the refusal of 128 levels below names column 128.
std::string nested_arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

// The complete message, compared for equality. Unlike the other two forms it carries no detail
// after a prefix.
constexpr const char* kNoTimeline = "geen Strandel-project: veld `timeline` ontbreekt";

// The order of choice is the root, then `project`, then `data`, and the first one that is an
// object with a `timeline` key wins. In the third case `project` has no timeline and is passed
// over. In the fourth it is an array, and the timeline inside its element does not count.
TEST(ModelReader, ChoosesTheProjectValue) {
  struct Case {
    std::string text;
    std::string id;  // id of the chosen value
  } cases[] = {
      {R"({"id":"root","timeline":{},"project":{"id":"p","timeline":{}}})", "root"},
      {R"({"project":{"id":"p","timeline":{}},"data":{"id":"d","timeline":{}}})", "p"},
      {R"({"project":{"id":"p"},"data":{"id":"d","timeline":{}}})", "d"},
      {R"({"project":[{"timeline":{}}],"data":{"id":"d","timeline":{}}})", "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(load(c.text).id, c.id) << c.text;
}

// Compares whole messages, so a change of wording, of a number's spelling or of a position fails
// here. The rows follow the reader's steps: choosing the project value, syntax and limits, then
// the typed fields.
TEST(ModelReader, LoadMessages) {
  // Choosing looks for the key, not its value: `"timeline":null` is chosen and fails later as a
  // wrong type, while `Timeline` with a capital is not found. Nor does the search go two levels
  // down, so `project.data.timeline` is missed. 127 nested arrays still parse and then lack a
  // timeline; 128 are refused by the parser. For `1e400` the reported column 38 is the last
  // character of the number, which starts at column 34.
  struct Case {
    // For the u32 fields a number with a fraction or exponent is a wrong type, even when it is
    // whole, whereas an integer outside 0 to 4294967295 is a wrong value. Floats are printed from
    // the parsed value, not copied from the text: `1.92e3` is reported as `1920.0`.
    std::string text;
    // With several faults the field that comes first in the struct is reported, whatever the order
    // in the document: `{"name":5,"id":true}` complains about the boolean in `id`. The ten-element
    // track fails on its length because a track has nine positions and the first nine elements are
    // acceptable.
    std::string message;
  } cases[] = {
      {"{}", kNoTimeline},
      {"[]", kNoTimeline},
      {R"("timeline")", kNoTimeline},
      {"null", kNoTimeline},
      {R"({"Timeline":{}})", kNoTimeline},
      {R"({"project":{"data":{"timeline":{}}}})", kNoTimeline},
      {R"({"timeline":null})", "project niet te lezen: invalid type: null, expected struct Timeline"},
      {"", "geen geldige JSON: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
           "literal at line 1 column 1"},
      {"{\"timeline\":{}}\n  x", "geen geldige JSON: trailing characters at line 2 column 3"},
      {"{\"timeline\":{}} \t\r\n", "ok"},
      {nested_arrays(128), "geen geldige JSON: recursion limit exceeded at line 1 column 128"},
      {nested_arrays(127), kNoTimeline},
      {R"({"timeline":{},"settings":{"fps":1e400}})", "geen geldige JSON: number out of range at line 1 column 38"},
      // strict fields: the detail names the value found and what was expected
      {R"({"timeline":{},"settings":{"width":1280.0}})",
       "project niet te lezen: invalid type: floating point `1280.0`, expected u32"},
      {R"({"timeline":{},"settings":{"width":1.92e3}})",
       "project niet te lezen: invalid type: floating point `1920.0`, expected u32"},
      {R"({"timeline":{},"settings":{"width":-1}})",
       "project niet te lezen: invalid value: integer `-1`, expected u32"},
      {R"({"timeline":{},"settings":{"height":4294967296}})",
       "project niet te lezen: invalid value: integer `4294967296`, expected u32"},
      {R"({"timeline":{},"settings":{"height":18446744073709551615}})",
       "project niet te lezen: invalid value: integer `18446744073709551615`, expected u32"},
      {R"({"timeline":{},"settings":{"width":null}})", "project niet te lezen: invalid type: null, expected u32"},
      {R"({"timeline":{},"id":0.00000015})",
       "project niet te lezen: invalid type: floating point `0.00000015`, expected a string"},
      {R"({"timeline":{},"name":"a\"b"})", "ok"},
      {R"({"timeline":{},"name":["a"]})", "project niet te lezen: invalid type: sequence, expected a string"},
      {R"({"timeline":{"tracks":[{"disabled":null}]}})",
       "project niet te lezen: invalid type: null, expected a boolean"},
      {R"({"timeline":{"tracks":[{"disabled":1}]}})",
       "project niet te lezen: invalid type: integer `1`, expected a boolean"},
      {R"({"timeline":{"tracks":[{"solo":"true"}]}})",
       "project niet te lezen: invalid type: string \"true\", expected a boolean"},
      {R"({"timeline":{"tracks":[{"volume":"0.5"}]}})",
       "project niet te lezen: invalid type: string \"0.5\", expected f64"},
      {R"({"timeline":{"tracks":null}})", "project niet te lezen: invalid type: null, expected a sequence"},
      {R"({"timeline":{"tracks":[null]}})", "project niet te lezen: invalid type: null, expected struct Track"},
      {R"({"timeline":{"tracks":[{"type":null}]}})",
       "project niet te lezen: invalid type: null, expected string or map"},
      {R"({"timeline":{"tracks":[{"type":{}}]}})",
       "project niet te lezen: invalid value: map, expected map with a single key"},
      {R"({"timeline":{"tracks":[{"type":{"audio":null,"video":null}}]}})",
       "project niet te lezen: invalid value: map, expected map with a single key"},
      {R"({"timeline":{"tracks":[{"type":{"audio":1}}]}})",
       "project niet te lezen: invalid type: integer `1`, expected unit"},
      {R"({"timeline":{"tracks":[["t","video","n",[],false,null,null,false,null,0]]}})",
       "project niet te lezen: invalid length 10, expected fewer elements in array"},
      {R"({"timeline":{"tracks":[{"name":5,"id":true}]}})",
       "project niet te lezen: invalid type: boolean `true`, expected a string"},
      {R"({"timeline":{},"loop":{"enabled":0}})", "project niet te lezen: invalid type: integer `0`, expected a boolean"},
      {R"({"timeline":{},"strandelMediaSources":{"picks":[{"absPath":1}]}})",
       "project niet te lezen: invalid type: integer `1`, expected a string"},
      {R"({"timeline":{},"strandelMediaSources":5})",
       "project niet te lezen: invalid type: integer `5`, expected struct MediaSources"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.text;

  // A syntax error names its position.
  const auto broken = outcome("{\n  \"timeline\": {,}\n}");
  EXPECT_TRUE(broken.starts_with("geen geldige JSON: ")) << broken;
  EXPECT_TRUE(broken.ends_with(" at line 2 column 16")) << broken;
}

// Three documents: the bare minimum, one with partly filled objects, and one with odd but
// well-typed values.
TEST(ModelReader, DefaultsAndValuesAsWritten) {
  const auto p = load(R"({"timeline":{}})");
  EXPECT_EQ(p.id, "");
  EXPECT_EQ(p.name, "");
  EXPECT_TRUE(p.timeline.tracks.empty());
  EXPECT_EQ(p.settings.width, 1920u);
  EXPECT_EQ(p.settings.height, 1080u);
  EXPECT_EQ(p.settings.fps, 30.0);
  EXPECT_FALSE(p.media_sources);
  EXPECT_FALSE(p.loop);

  // An object that is present but empty differs from null: `"loop":{}` gives a loop with empty
  // fields, `"strandelMediaSources":null` gives no media sources. `Settings` and `extra` match no
  // field and are skipped without a type check, so the string width inside `Settings` does no
  // harm.
  const auto q = load(R"({"timeline":{"tracks":[{}]},"settings":{"width":1280,"fps":29.97},
      "loop":{},"strandelMediaSources":null,"Settings":{"width":"x"},"extra":[1,{"deep":null}]})");
  EXPECT_EQ(q.settings.width, 1280u);
  EXPECT_EQ(q.settings.height, 1080u);
  EXPECT_EQ(q.settings.fps, 29.97);
  ASSERT_TRUE(q.loop);
  EXPECT_FALSE(q.loop->in);
  EXPECT_FALSE(q.loop->out);
  EXPECT_FALSE(q.loop->enabled);
  EXPECT_FALSE(q.media_sources);
  ASSERT_EQ(q.timeline.tracks.size(), 1u);
  const auto& t = q.timeline.tracks[0];
  // A track without a `type` is a video track. That differs from an unknown type name, which
  // becomes `other`.
  EXPECT_EQ(t.type, TrackType::video);
  EXPECT_FALSE(t.disabled);
  EXPECT_FALSE(t.solo);
  EXPECT_FALSE(t.volume);
  EXPECT_FALSE(t.processing);

  // Nothing is clamped or checked for sense.
  const auto r = load(R"({"timeline":{"tracks":[{"id":"a","volume":null,"pan":-7},{"id":"a"}]},
      "settings":{"width":0,"height":4294967295,"fps":-25},"loop":{"in":9,"out":2,"enabled":true},
      "strandelMediaSources":{"folder":"Clips","picks":[{"name":"a.mp4","absPath":"/nowhere/a.mp4"}]}})");
  EXPECT_EQ(r.settings.width, 0u);
  // The largest value a u32 holds; 4294967296 is refused in LoadMessages.
  EXPECT_EQ(r.settings.height, 4294967295u);
  EXPECT_EQ(r.settings.fps, -25.0);
  // The loop starts after it ends and is still kept, as are the two tracks that share the id `a`.
  // Code that uses the model has to cope with both.
  EXPECT_EQ(r.loop->in, 9.0);
  EXPECT_EQ(r.loop->out, 2.0);
  // For an optional number null means absent, the same as leaving the key out.
  EXPECT_FALSE(r.timeline.tracks[0].volume);
  EXPECT_EQ(r.timeline.tracks[0].pan, -7.0);
  EXPECT_EQ(r.media_sources->folder, "Clips");
  ASSERT_EQ(r.media_sources->picks.size(), 1u);
  EXPECT_EQ(r.media_sources->picks[0].abs_path, "/nowhere/a.mp4");
}

// Earlier values are dropped before types are checked: the first document passes although 5 is no
// timeline, and the last one fails because null replaces a valid timeline.
TEST(ModelReader, RepeatedKeyKeepsTheLastValue) {
  EXPECT_EQ(outcome(R"({"timeline":5,"timeline":{}})"), "ok");
  EXPECT_EQ(load(R"({"timeline":{},"id":"a","id":"b"})").id, "b");
  EXPECT_EQ(outcome(R"({"timeline":{},"timeline":null})"),
            "project niet te lezen: invalid type: null, expected struct Timeline");
}

// An unknown or differently cased name becomes `other` instead of failing the load. A name may
// also be written as a map with that name as its single key and null as the value, so
// `{"audio":null}` equals `"audio"`. A `type` that is neither string nor map is still an error, as
// LoadMessages shows.
TEST(ModelReader, EnumNamesFallBack) {
  const auto p = load(R"({"timeline":{"tracks":[
      {"type":"audio"},{"type":"Audio"},{"type":{"audio":null}},{},{"type":"text"},{"type":"adjustment"},
      {"type":"other"},{"type":"lyrics"}]}})");
  const TrackType want[] = {TrackType::audio, TrackType::other,      TrackType::audio, TrackType::video,
                            TrackType::text,  TrackType::adjustment, TrackType::other, TrackType::other};
  // Stops the test on a wrong count, since the loop below indexes the tracks by the positions of
  // `want`.
  ASSERT_EQ(p.timeline.tracks.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(p.timeline.tracks[i].type, want[i]) << i;
}

// A struct may be written as an array whose elements fill its fields in declared order. Fields
// past the end of the array take their defaults, so `[1280,720]` leaves fps at 30 and `[]` is a
// clip with defaults throughout. Reordering the fields of a struct therefore changes how such
// arrays are read.
TEST(ModelReader, PositionalForms) {
  const auto p = load(R"({"timeline":{"tracks":[["t1","audio","Voice"],
      {"clips":[["c1","video",2.5],[]]}]},"settings":[1280,720]})");
  EXPECT_EQ(p.settings.width, 1280u);
  EXPECT_EQ(p.settings.height, 720u);
  EXPECT_EQ(p.settings.fps, 30.0);
  const auto& t = p.timeline.tracks[0];
  EXPECT_EQ(t.id, "t1");
  EXPECT_EQ(t.type, TrackType::audio);
  EXPECT_EQ(t.name, "Voice");
  EXPECT_TRUE(t.clips.empty());
  const auto& c = p.timeline.tracks[1].clips[0];
  EXPECT_EQ(c.id, "c1");
  EXPECT_EQ(c.type, "video");
  EXPECT_EQ(c.start_time, 2.5);
  EXPECT_EQ(c.duration, 0.0);
  EXPECT_FALSE(c.file);
  EXPECT_TRUE(p.timeline.tracks[1].clips[1].id.empty());

  // The root itself in positional form, through the direct typed reading.
  auto direct = Project::from_value(JsonValue::parse(R"(["p","n",{"tracks":[]},[640]])"));
  ASSERT_TRUE(direct.has_value()) << direct.error();
  EXPECT_EQ(direct->id, "p");
  EXPECT_EQ(direct->settings.width, 640u);
  // A wrong element is reported before the length.
  EXPECT_EQ(Project::from_value(JsonValue::parse(R"([1,2,3,4,5,6,7])")).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(Project::from_value(JsonValue::parse(R"(["",""," ",[],null,null,7])")).error(),
            "invalid type: string \" \", expected struct Timeline");
  // The first six elements are acceptable here, which leaves the length as the one fault.
  EXPECT_EQ(Project::from_value(JsonValue::parse(R"(["","",{},[],null,null,7])")).error(),
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(Project::from_value(JsonValue::parse("5")).error(), "invalid type: integer `5`, expected struct Project");
}

// Covers an empty clip, a well-filled one, and the messages for fields that refuse a wrong type.
TEST(ModelReader, ClipFields) {
  const auto empty = load(with_clip("{}")).timeline.tracks[0].clips[0];
  EXPECT_EQ(empty.id, "");
  // Absence stays visible: `type` is empty rather than an empty string, and code that reads it
  // must check first. `start_time` and `duration` fall back to 0 instead.
  EXPECT_FALSE(empty.type);
  EXPECT_EQ(empty.start_time, 0.0);
  EXPECT_EQ(empty.duration, 0.0);
  EXPECT_FALSE(empty.reverse);
  EXPECT_FALSE(empty.effects);
  EXPECT_FALSE(empty.preserve_pitch);
  EXPECT_FALSE(empty.text);
  EXPECT_FALSE(empty.word_timings);
  EXPECT_TRUE(empty.keyframes.empty());

  // Mixes both notations: the first word timing is an object without an end, the second an array
  // in the order word, start, end.
  const auto c = load(with_clip(R"({"id":"c","type":"text","startTime":1,"duration":2,"file":"a.mp4",
      "trimStart":3,"sourceDuration":9,"speed":1.5,"reverse":true,"label":"L","preservePitch":false,
      "text":"Hallo","displayText":"Hoi","style":{"font":"x","size":[1]},
      "wordTimings":[{"word":"Hallo","start":0.5},["daar",1,2]],"linkedTranscript":true,
      "wordIndexStart":4,"wordIndexEnd":6.5})"))
                     .timeline.tracks[0]
                     .clips[0];
  EXPECT_EQ(c.type, "text");
  EXPECT_EQ(c.file, "a.mp4");
  EXPECT_EQ(c.trim_start, 3.0);
  EXPECT_EQ(c.source_duration, 9.0);
  EXPECT_EQ(c.speed, 1.5);
  EXPECT_TRUE(c.reverse);
  EXPECT_EQ(c.label, "L");
  // Compares an optional with `false`, so this passes when the field is present and false, and
  // fails when it is absent. `EXPECT_FALSE` could not tell the two apart.
  EXPECT_EQ(c.preserve_pitch, false);
  EXPECT_EQ(c.text, "Hallo");
  EXPECT_EQ(c.display_text, "Hoi");
  ASSERT_TRUE(c.style);
  // `style` is kept as raw JSON with its members as written, so its contents are not checked
  // against a struct.
  EXPECT_EQ(c.style->at("font"), "x");
  ASSERT_TRUE(c.word_timings);
  ASSERT_EQ(c.word_timings->size(), 2u);
  EXPECT_EQ((*c.word_timings)[0].start, 0.5);
  // A missing end becomes 0, which is less than this word's start of 0.5; the reader does not
  // compare the two.
  EXPECT_EQ((*c.word_timings)[0].end, 0.0);
  EXPECT_EQ((*c.word_timings)[1].word, "daar");
  EXPECT_EQ((*c.word_timings)[1].end, 2.0);
  EXPECT_EQ(c.linked_transcript, true);
  EXPECT_EQ(c.word_index_start, 4.0);
  EXPECT_EQ(c.word_index_end, 6.5);

  // Null is refused for fields with a plain default, such as `reverse` and `keyframes`, and
  // accepted for optional ones, such as `preservePitch` and `effects`. The long array has 21
  // elements for the clip's twenty positions.
  struct Case {
    std::string clip;
    std::string message;
  } cases[] = {
      {R"({"reverse":null})", "project niet te lezen: invalid type: null, expected a boolean"},
      {R"({"startTime":"1"})", "project niet te lezen: invalid type: string \"1\", expected f64"},
      {R"({"keyframes":null})", "project niet te lezen: invalid type: null, expected a map"},
      {R"({"keyframes":{"x":null}})", "project niet te lezen: invalid type: null, expected a sequence"},
      {R"({"keyframes":{"x":[null]}})", "project niet te lezen: invalid type: null, expected struct Keyframe"},
      {R"({"effects":5})", "project niet te lezen: invalid type: integer `5`, expected struct Effects"},
      {R"(5)", "project niet te lezen: invalid type: integer `5`, expected struct Clip"},
      {R"(["a",null,0,0,null,null,null,null,false,null,null,{},null,null,null,null,null,null,null,null,0])",
       "project niet te lezen: invalid length 21, expected fewer elements in array"},
      {R"({"preservePitch":null,"effects":null})", "ok"},
  };
  for (const auto& k : cases) EXPECT_EQ(outcome(with_clip(k.clip)), k.message) << k.clip;
}

// A wrong type in these seven fields leaves the field empty and the rest of the clip is still
// read, unlike the strict fields above. There is no conversion: the string `"12"` does not become
// the index 12.
TEST(ModelReader, LenientFieldsNeverFail) {
  const auto c = load(with_clip(R"({"id":"c","duration":4,"text":5,"displayText":null,"style":"bold",
      "wordTimings":[{"word":"ok"},{"word":7}],"linkedTranscript":"yes","wordIndexStart":"12",
      "wordIndexEnd":[1]})"))
                     .timeline.tracks[0]
                     .clips[0];
  EXPECT_EQ(c.id, "c");
  EXPECT_EQ(c.duration, 4.0);
  EXPECT_FALSE(c.text);
  EXPECT_FALSE(c.display_text);
  EXPECT_FALSE(c.style);
  // The list is taken whole or not at all. The first word is valid, but the 7 in the second one
  // drops both.
  EXPECT_FALSE(c.word_timings);
  EXPECT_FALSE(c.linked_transcript);
  EXPECT_FALSE(c.word_index_start);
  EXPECT_FALSE(c.word_index_end);
  EXPECT_FALSE(load(with_clip(R"({"wordTimings":{"word":"a"}})")).timeline.tracks[0].clips[0].word_timings);
}

// A keyframe is an object or an array of time, value and easing. Easing may be left out and is
// then linear; an unknown or wrongly cased name gives `other`.
TEST(ModelReader, Keyframes) {
  const auto c = load(with_clip(R"({"keyframes":{
      "x":[{"time":0,"value":1},{"time":1,"value":2,"easing":"easeIn"},[2,3],[3,4,{"hold":null}],[4,5,"EaseIn"]],
      "Opacity":[[0,1,"easeInOut"],[1,2,"easeOut"],[2,3,{"unknown":null}]]}})"))
                     .timeline.tracks[0]
                     .clips[0];
  // Property names are kept as written, which is why the second list is found under `Opacity` with
  // its capital.
  const auto& x = c.keyframes.at("x");
  ASSERT_EQ(x.size(), 5u);
  EXPECT_EQ(x[0].easing, Easing::linear);
  EXPECT_EQ(x[1].easing, Easing::easeIn);
  EXPECT_EQ(x[2].time, 2.0);
  EXPECT_EQ(x[2].value, 3.0);
  EXPECT_EQ(x[2].easing, Easing::linear);
  EXPECT_EQ(x[3].easing, Easing::hold);
  EXPECT_EQ(x[4].easing, Easing::other);
  const auto& o = c.keyframes.at("Opacity");
  EXPECT_EQ(o[0].easing, Easing::easeInOut);
  EXPECT_EQ(o[1].easing, Easing::easeOut);
  EXPECT_EQ(o[2].easing, Easing::other);
  // Breaks the build when the enum grows beyond one byte.
  static_assert(sizeof(Easing) == 1);

  // Time and value have no default, unlike the clip's own numbers. A wrong type in a field that is
  // present goes before a missing one: `{"value":2,"easing":5}` lacks `time`, yet easing is
  // reported. In the array form a wrong element likewise goes before a short length, so `["1"]` is
  // a type error and `[1]` a length error.
  struct Case {
    std::string keys;
    std::string detail;
  } cases[] = {
      {R"([{"value":1}])", "missing field `time`"},
      {R"([{"time":1}])", "missing field `value`"},
      {R"([{}])", "missing field `time`"},
      {R"([{"time":1,"value":2,"easing":null}])", "invalid type: null, expected string or map"},
      {R"([{"value":2,"easing":5}])", "invalid type: integer `5`, expected string or map"},
      {R"([{"time":"0","value":2}])", "invalid type: string \"0\", expected f64"},
      {R"([[]])", "invalid length 0, expected struct Keyframe with 3 elements"},
      {R"([[1]])", "invalid length 1, expected struct Keyframe with 3 elements"},
      {R"([["1"]])", "invalid type: string \"1\", expected f64"},
      {R"([[1,2,"linear",4]])", "invalid length 4, expected fewer elements in array"},
      {R"([5])", "invalid type: integer `5`, expected struct Keyframe"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(outcome(with_clip(R"({"keyframes":{"x":)" + k.keys + "}}")), "project niet te lezen: " + k.detail)
        << k.keys;
  }
  // One bad list among good ones: the name that sorts first is reported.
  EXPECT_EQ(outcome(with_clip(R"({"keyframes":{"y":[[1]],"x":[5],"a":[[0,0]]}})")),
            "project niet te lezen: invalid type: integer `5`, expected struct Keyframe");
}

// Effects are optional numbers followed by four structured fields, with strict types throughout
// the cases below.
TEST(ModelReader, Effects) {
  // Returns a copy of the effects read from the given JSON. A refused text is recorded as a
  // failure and yields empty effects, so the checks that follow it can still run.
  auto effects_of = [](const std::string& effects) {
    auto r = Project::from_json(with_clip(R"({"effects":)" + effects + "}"));
    EXPECT_TRUE(r.has_value()) << effects << ": " << (r ? "" : r.error());
    return r && r->timeline.tracks[0].clips[0].effects ? *r->timeline.tracks[0].clips[0].effects : Effects{};
  };
  const auto none = effects_of("{}");
  EXPECT_FALSE(none.x || none.opacity || none.vignette || none.hsl || none.curve || none.grading || none.lut);
  EXPECT_FALSE(effects_of("[]").scale);
  EXPECT_FALSE(effects_of(R"({"opacity":null})").opacity);
  // Keys are case-sensitive: `Opacity` is an unknown member and does not overwrite the 50.
  EXPECT_EQ(effects_of(R"({"opacity":50,"Opacity":10})").opacity, 50.0);
  // The exponent form is fine for an f64 field, whereas the u32 width refuses it.
  EXPECT_EQ(effects_of(R"({"opacity":1e2})").opacity, 100.0);
  EXPECT_EQ(effects_of(R"({"opacity":100})").opacity, 100.0);
  const auto pos = effects_of("[10,20]");
  EXPECT_EQ(pos.x, 10.0);
  EXPECT_EQ(pos.y, 20.0);
  EXPECT_FALSE(pos.scale);

  // The numbers 1 to 21 are given in the order of the `numbers` array below, so a key that is read
  // into the wrong field shows up as a wrong value at its index.
  const auto all = effects_of(R"({"x":1,"y":2,"scale":3,"rotation":4,"opacity":5,"volume":6,"pan":7,"eqLow":8,
      "eqMid":9,"eqHigh":10,"exposure":11,"brightness":12,"contrast":13,"saturate":14,"vibrance":15,
      "temperature":16,"tint":17,"highlights":18,"shadows":19,"hue":20,"vignette":21,
      "hsl":[{"h":30},[30,10]],"curve":[[[0,0],[1,1]]],"grading":{"balance":5,"midtones":[1,2,3]},
      "lut":["LUT_3D_SIZE 2",50]})");
  // The order must match the keys above, because the loop expects index i to hold i + 1. The 21 in
  // the loop is the length of this array; a new number needs a change in all three places.
  const std::optional<double> numbers[] = {all.x,          all.y,        all.scale,       all.rotation, all.opacity,
                                           all.volume,     all.pan,      all.eq_low,      all.eq_mid,   all.eq_high,
                                           all.exposure,   all.brightness, all.contrast,  all.saturate, all.vibrance,
                                           all.temperature, all.tint,    all.highlights,  all.shadows,  all.hue,
                                           all.vignette};
  for (int i = 0; i < 21; ++i) EXPECT_EQ(numbers[i], i + 1.0) << i;
  ASSERT_EQ(all.hsl->size(), 2u);
  EXPECT_EQ((*all.hsl)[0].h, 30.0);
  EXPECT_EQ((*all.hsl)[0].s, 0.0);
  // The second band was written as `[30,10]`: h is 30, s is 10, and the missing l becomes 0.
  EXPECT_EQ((*all.hsl)[1].s, 10.0);
  EXPECT_EQ((*all.hsl)[1].l, 0.0);
  // The curve is nested three deep: the outer array is the curve itself, its first element is the
  // list of points, and each point is an array of x and y.
  ASSERT_EQ(all.curve->points.size(), 2u);
  EXPECT_EQ(all.curve->points[1].y, 1.0);
  EXPECT_EQ(all.grading->balance, 5.0);
  EXPECT_EQ(all.grading->shadows.h, 0.0);
  EXPECT_EQ(all.grading->midtones.l, 3.0);
  ASSERT_TRUE(all.lut->cube_text);
  EXPECT_EQ(*all.lut->cube_text, "LUT_3D_SIZE 2");
  EXPECT_EQ(all.lut->intensity, 50.0);
  // Copies share the cube text.
  const Effects copy = all;
  // Compares addresses, not text: equal strings in separate buffers would fail here.
  EXPECT_EQ(copy.lut->cube_text.get(), all.lut->cube_text.get());

  // Null means no bands at all, while `[]` in the next check gives a list that is present and
  // empty. Callers can tell the two apart.
  EXPECT_FALSE(effects_of(R"({"hsl":null})").hsl);
  EXPECT_TRUE(effects_of(R"({"hsl":[]})").hsl->empty());
  EXPECT_TRUE(effects_of(R"({"curve":{}})").curve->points.empty());
  EXPECT_TRUE(effects_of(R"({"curve":[]})").curve->points.empty());
  const auto lut = effects_of(R"({"lut":{}})").lut;
  ASSERT_TRUE(lut);
  EXPECT_FALSE(lut->cube_text);
  EXPECT_FALSE(lut->intensity);

  // With `{"y":true,"x":"a"}` the error is about `x`, the earlier field. The long arrays count
  // positions: 21 numbers, then four structured fields, makes 25, so 26 elements are too many. In
  // the second array the 5 at position 22 lands on `hsl`, and its wrong type is reported before
  // the length.
  struct Case {
    std::string effects;
    std::string detail;
  } cases[] = {
      {R"({"opacity":"50"})", "invalid type: string \"50\", expected f64"},
      {R"({"y":true,"x":"a"})", "invalid type: string \"a\", expected f64"},
      {R"({"scale":[1]})", "invalid type: sequence, expected f64"},
      {R"("x")", "invalid type: string \"x\", expected struct Effects"},
      {"[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,null,null,null,null,0]",
       "invalid length 26, expected fewer elements in array"},
      {"[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5,null,null,null,0]",
       "invalid type: integer `5`, expected a sequence"},
      {R"({"hsl":{}})", "invalid type: map, expected a sequence"},
      {R"({"hsl":[null]})", "invalid type: null, expected struct HslBand"},
      {R"({"hsl":[{"h":null}]})", "invalid type: null, expected f64"},
      {R"({"hsl":[[1,2,3,4]]})", "invalid length 4, expected fewer elements in array"},
      {R"({"curve":true})", "invalid type: boolean `true`, expected struct ToneCurve"},
      {R"({"curve":{"points":null}})", "invalid type: null, expected a sequence"},
      {R"({"curve":{"points":[1]}})", "invalid type: integer `1`, expected struct CurvePoint"},
      {R"({"curve":{"points":[{"x":"0"}]}})", "invalid type: string \"0\", expected f64"},
      {R"({"grading":"warm"})", "invalid type: string \"warm\", expected struct Grading"},
      {R"({"grading":{"shadows":null}})", "invalid type: null, expected struct GradeZone"},
      {R"({"grading":{"balance":null}})", "invalid type: null, expected f64"},
      {R"({"lut":1})", "invalid type: integer `1`, expected struct LutAsset"},
      {R"({"lut":{"cubeText":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"lut":{"intensity":false}})", "invalid type: boolean `false`, expected f64"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(outcome(with_clip(R"({"effects":)" + k.effects + "}")), "project niet te lezen: " + k.detail)
        << k.effects;
  }
}

// A track's processing holds stations and a bypass flag. Station types follow the same fallback as
// other names, here to `unknown`, and `enabled` and `bypass` accept any JSON value and are read by
// truthiness.
TEST(ModelReader, AudioStations) {
  const auto p = load(R"({"timeline":{"tracks":[{"type":"audio","processing":{"stations":[
      {"type":"gate"},
      {"type":"Gate","enabled":"false"},
      {"type":"reverb","enabled":[]},
      {"type":"unknown","enabled":0},
      {"enabled":null},
      {"type":{"compressor":null},"enabled":"","params":{}},
      ["eq",true,{"threshold":-40,"mode":"rms","auto":true,"bands":[1,2],"ratio":4,"ratioText":"4","nothing":null}]
    ]}},{"processing":{"bypass":1}},{"processing":null},{"processing":[[],"x"]}]}})");
  const auto& chain = *p.timeline.tracks[0].processing;
  EXPECT_FALSE(chain.bypass);
  ASSERT_EQ(chain.stations.size(), 7u);
  // The expected type and enabled state by position. The second station is enabled because the
  // string `"false"` is not empty, the third because an empty array counts as true. The fifth has
  // no type and becomes `unknown`; the sixth is off because its string is empty.
  const std::pair<StationType, bool> want[] = {
      {StationType::gate, false},    {StationType::unknown, true},     {StationType::unknown, true},
      {StationType::unknown, false}, {StationType::unknown, false},    {StationType::compressor, false},
      {StationType::eq, true}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(chain.stations[i].type, want[i].first) << i;
    EXPECT_EQ(chain.stations[i].enabled, want[i].second) << i;
  }
  EXPECT_TRUE(chain.stations[0].params.empty());
  EXPECT_TRUE(p.timeline.tracks[1].processing->bypass);
  EXPECT_FALSE(p.timeline.tracks[2].processing);
  // The array form puts stations first and bypass second, so `[[],"x"]` has no stations and a
  // truthy bypass.
  EXPECT_TRUE(p.timeline.tracks[3].processing->bypass);

  const auto& eq = chain.stations[6];
  // `num` answers for numbers and `str` for strings, with no conversion between them: `ratioText`
  // holds the string `"4"` and has no number. Booleans, arrays and null give neither, and a
  // missing or differently cased name gives an empty result rather than an error.
  EXPECT_EQ(eq.num("threshold"), -40.0);
  EXPECT_EQ(eq.num("ratio"), 4.0);
  EXPECT_EQ(eq.str("mode"), "rms");
  EXPECT_EQ(eq.str("ratioText"), "4");
  EXPECT_FALSE(eq.num("ratioText"));
  EXPECT_FALSE(eq.num("mode"));
  EXPECT_FALSE(eq.str("threshold"));
  EXPECT_FALSE(eq.num("auto") || eq.str("auto"));
  EXPECT_FALSE(eq.num("bands") || eq.str("bands"));
  EXPECT_FALSE(eq.num("nothing") || eq.str("nothing"));
  EXPECT_FALSE(eq.num("Threshold"));
  EXPECT_FALSE(eq.num("missing"));
  EXPECT_EQ(eq.params.at("auto").kind(), ParamValue::Kind::Bool);
  // A value that is no plain scalar is kept as JSON, so its contents can still be read back
  // unchanged.
  EXPECT_EQ(eq.params.at("bands").kind(), ParamValue::Kind::Json);
  EXPECT_EQ(std::get<JsonValue>(eq.params.at("bands").value).dump(), "[1,2]");

  auto track = [](const std::string& processing) {
    return outcome(R"({"timeline":{"tracks":[{"processing":)" + processing + "}]}}");
  };
  // An unknown name falls back, but a type that is no name at all still fails the load.
  EXPECT_EQ(track(R"({"stations":[{"type":3}]})"),
            "project niet te lezen: invalid type: integer `3`, expected string or map");
  EXPECT_EQ(track(R"({"stations":[{"params":null}]})"), "project niet te lezen: invalid type: null, expected a map");
  EXPECT_EQ(track(R"({"stations":null})"), "project niet te lezen: invalid type: null, expected a sequence");
  EXPECT_EQ(track(R"({"stations":[null]})"), "project niet te lezen: invalid type: null, expected struct AudioStation");
  EXPECT_EQ(track(R"({"stations":[["eq",true,{},1]]})"),
            "project niet te lezen: invalid length 4, expected fewer elements in array");
  EXPECT_EQ(track("7"), "project niet te lezen: invalid type: integer `7`, expected struct AudioProcessingChain");
}

// Null, false, zero in its spellings and the empty string are false. Other values are true,
// including `"false"`, `"0"` and empty containers. This is the truthiness rule of JavaScript.
TEST(ModelReader, TruthyFields) {
  struct Case {
    const char* value;
    bool enabled;
  } cases[] = {
      {"null", false}, {"false", false}, {"true", true},  {"0", false},    {"0.0", false},  {"-0.0", false},
      {"2", true},     {"-1", true},     {"0.5", true},   {R"("")", false}, {R"("false")", true}, {R"("0")", true},
      {R"(" ")", true}, {"[]", true},    {"{}", true},    {"[0]", true},
  };
  for (const auto& c : cases) {
    // The same value is placed in `bypass` and in a station's `enabled`, which must agree.
    const auto p = load(std::string(R"({"timeline":{"tracks":[{"processing":{"bypass":)") + c.value +
                        R"(,"stations":[{"enabled":)" + c.value + "}]}}]}}");
    const auto& chain = *p.timeline.tracks[0].processing;
    EXPECT_EQ(chain.bypass, c.enabled) << c.value;
    EXPECT_EQ(chain.stations[0].enabled, c.enabled) << c.value;
  }
}

// Builds 6 tracks of 60 clips, 360 in total, and samples one clip whose values follow from its
// indices.
TEST(ModelReader, RealSizedDocument) {
  // A few hundred clips over several tracks, each with effects and keys.
  JsonValue tracks = JsonValue::array();
  for (int t = 0; t < 6; ++t) {
    JsonValue clips = JsonValue::array();
    for (int c = 0; c < 60; ++c) {
      // A brace list of pairs that start with a string becomes an object, and other lists become
      // arrays. So the `opacity` keys are written as objects and the `x` keys in positional form.
      clips.push_back({{"id", "t" + std::to_string(t) + "c" + std::to_string(c)},
                       {"type", t == 5 ? "audio" : "video"},
                       {"startTime", c * 2.0},
                       {"duration", 2.0},
                       {"file", "clip" + std::to_string(c) + ".mp4"},
                       {"trimStart", 0.25 * c},
                       {"effects", {{"opacity", 80}, {"scale", 100 + c}, {"hsl", {{{"h", 10}}}}}},
                       {"keyframes",
                        {{"opacity", {{{"time", 0}, {"value", 0}}, {{"time", 1}, {"value", 100}, {"easing", "easeOut"}}}},
                         {"x", {{0, -100}, {2, 100, "hold"}}}}}});
    }
    tracks.push_back({{"id", "track" + std::to_string(t)}, {"type", t == 5 ? "audio" : "video"}, {"clips", clips}});
  }
  // Wrapped in `project`, so the document also takes the path where the root has no timeline.
  const JsonValue doc = {{"project", {{"id", "big"}, {"timeline", {{"tracks", tracks}}}}}};
  const auto p = load(doc.dump(2));
  EXPECT_EQ(p.id, "big");
  ASSERT_EQ(p.timeline.tracks.size(), 6u);
  std::size_t clips = 0;
  for (const auto& t : p.timeline.tracks) clips += t.clips.size();
  EXPECT_EQ(clips, 360u);
  // Track 3, clip 41: start 41 * 2 = 82, trim 41 * 0.25 = 10.25, scale 100 + 41 = 141.
  const auto& c = p.timeline.tracks[3].clips[41];
  EXPECT_EQ(c.id, "t3c41");
  EXPECT_EQ(c.start_time, 82.0);
  EXPECT_EQ(c.trim_start, 10.25);
  EXPECT_EQ(c.effects->scale, 141.0);
  EXPECT_EQ(c.keyframes.at("opacity")[1].easing, Easing::easeOut);
  EXPECT_EQ(c.keyframes.at("x")[1].easing, Easing::hold);
  EXPECT_EQ(p.timeline.tracks[5].type, TrackType::audio);
}

}  // namespace
}  // namespace strandel::model

namespace strandel::model {
namespace {

// Makes random small edits to a valid document and requires that the result is either accepted or
// refused with one of the known message forms. An exception escaping from the reader would fail
// the test too.
TEST(ModelReader, DamagedDocumentsGiveOneOfTheThreeMessages) {
  const std::string good = R"({"project":{"id":"p","timeline":{"tracks":[{"id":"t","type":"audio","volume":0.5,
      "processing":{"stations":[["eq",1,{"low":-3,"mode":"x"}]]},"clips":[{"id":"c","startTime":1,"duration":2,
      "effects":{"opacity":50,"hsl":[[1,2,3]],"curve":[[[0,0]]],"grading":{"balance":1},"lut":["T",50]},
      "keyframes":{"x":[[0,1,"easeIn"],{"time":1,"value":2}]},"style":{"a":[{"b":null}]},
      "wordTimings":[["w",0,1]]}]}]},"settings":[1280,720,25],"loop":{"in":1,"out":2}}})";
  // The starting document must be valid, otherwise the rounds would be testing one and the same
  // fault.
  ASSERT_TRUE(Project::from_json(good).has_value());
  // A fixed seed gives the same 3000 texts on each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    // A linear congruential generator that relies on unsigned wraparound at 32 bits. The low bits
    // of such a generator repeat quickly, so the lowest eight are dropped before the callers take
    // a remainder.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  // Mostly characters that mean something in JSON, so that edits often hit structure, numbers and
  // literals.
  const std::string alphabet = "{}[],:\"0123456789.-eE truefalsnl\\x";
  for (int round = 0; round < 3000; ++round) {
    std::string text = good;
    const int edits = 1 + static_cast<int>(next() % 4);
    // One to four edits. The loop also ends when erasing has emptied the text, since the remainder
    // by its size would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = next() % text.size();
      switch (next() % 3) {
        case 0: text[at] = alphabet[next() % alphabet.size()]; break;
        // Removes one to eight characters; `erase` stops at the end of the string when fewer
        // remain.
        case 1: text.erase(at, 1 + next() % 8); break;
        default: text.insert(at, 1, alphabet[next() % alphabet.size()]); break;
      }
    }
    const auto r = Project::from_json(text);
    // Some edits leave a valid document, for instance one that changes a letter inside an id.
    // These are accepted and there is no message to check.
    if (r) continue;
    const auto& m = r.error();
    EXPECT_TRUE(m.starts_with("geen geldige JSON: ") || m == kNoTimeline || m.starts_with("project niet te lezen: "))
        << text << "\n" << m;
  }
}

// The parser's depth limit must not cut short what is kept as raw JSON within it.
TEST(ModelReader, DeepestAllowedDocumentIsReadWhole) {
  // 127 levels: root, timeline, tracks, track, clips, clip, style, then nested arrays.
  const int inner = 127 - 7;
  const std::string doc = R"({"timeline":{"tracks":[{"clips":[{"style":{"deep":)" + std::string(inner, '[') +
                          std::string(inner, ']') + "}}]}]}}";
  const auto p = load(doc);
  // `style` is a lenient field and could be dropped without an error, so a successful load alone
  // would not show that it was read.
  ASSERT_TRUE(p.timeline.tracks[0].clips[0].style);
  EXPECT_TRUE(p.timeline.tracks[0].clips[0].style->at("deep").is_array());
  // One more array makes 128 levels, the first depth that is refused. The column is left open
  // because it depends on the length of the text before the brackets.
  EXPECT_TRUE(outcome(R"({"timeline":{"tracks":[{"clips":[{"style":{"deep":)" + std::string(inner + 1, '[') +
                      std::string(inner + 1, ']') + "}}]}]}}")
                  .starts_with("geen geldige JSON: recursion limit exceeded at line 1 column "));
}

}  // namespace
}  // namespace strandel::model
