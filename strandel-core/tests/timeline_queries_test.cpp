/*
 * Checks the read-only queries over a project's timeline: which clips show, sound or are about to
 * start at a given time, and with what source position, grade and gain. Projects are mostly built
 * from a JSON track list through project(), and the results are compared with values worked out by
 * hand. Layers, voices and upcoming clips come back in track order, then clip order, so the
 * expected lists pin the order as well as the choice. Clip spans are half-open throughout: a clip
 * counts at its start and no longer at its end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strandel/color/grade.h"
#include "strandel/model.h"
#include "strandel/timeline.h"

namespace strandel::timeline {
namespace {

using model::Project;

// Wraps a bare JSON array of tracks in the project envelope. A parse error is recorded as a
// non-fatal failure with the parser's message, and the caller then goes on with an empty Project.
Project project(const std::string& tracks) {
  auto p = Project::from_json(R"({"timeline":{"tracks":)" + tracks + "}}");
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return p ? std::move(*p) : Project{};
}

// Keeps the order of the layers, so comparing the result checks both the selection and the
// stacking order.
std::vector<std::string> ids(const std::vector<Layer>& layers) {
  std::vector<std::string> out;
  for (const auto& l : layers) out.push_back(l.clip_id);
  return out;
}

// The cube texts of a grade's LUTs in order: which effects went into it.
std::vector<std::string> lut_texts(const color::Grade& g) {
  std::vector<std::string> out;
  for (const auto& e : g.luts) out.push_back(*e.text);
  return out;
}

// A clip on a visual track needs a positive duration. Untyped, video and image clips also need a
// file, while placeholder, composition and graphics clips do not. Type names are case-sensitive,
// so "Video" is not taken for a video. An untyped track counts as visual.
TEST(TimelineQueries, VisualClipSelection) {
  const auto p = project(R"([
    {"type":"video","clips":[
      {"id":"plain","file":"a.mp4","duration":1},
      {"id":"video","type":"video","file":"a.mp4","duration":1},
      {"id":"image","type":"image","file":"a.png","duration":1},
      {"id":"image-no-file","type":"image","duration":1},
      {"id":"placeholder","type":"placeholder","duration":1},
      {"id":"composition","type":"composition","duration":1},
      {"id":"graphics","type":"graphics","duration":1},
      {"id":"no-file","duration":1},
      {"id":"audio","type":"audio","file":"a.wav","duration":1},
      {"id":"adjustment","type":"adjustment","file":"a.mp4","duration":1},
      {"id":"text","type":"text","file":"a.mp4","duration":1},
      {"id":"Video","type":"Video","file":"a.mp4","duration":1},
      {"id":"zero","file":"a.mp4","duration":0}]},
    {"type":"video","disabled":true,"clips":[{"id":"disabled","file":"a.mp4","duration":1}]},
    {"type":"text","clips":[{"id":"on-text","file":"a.mp4","duration":1}]},
    {"type":"other","clips":[{"id":"on-other","file":"a.mp4","duration":1}]},
    {"clips":[{"id":"untyped-track","file":"a.mp4","duration":1}]}])");
  std::vector<std::string> got;
  // The index is the track's position in the whole project. Skipped tracks still take up a number,
  // which is why the last clip is expected at 4 and not at 1.
  for (const auto& [index, clip] : video_clips(p)) got.push_back(std::to_string(index) + ":" + clip->id);
  EXPECT_EQ(got, (std::vector<std::string>{"0:plain", "0:video", "0:image", "0:placeholder", "0:composition",
                                           "0:graphics", "4:untyped-track"}));
}

// All clips share the span from 2 to 5, so what differs between the layers comes from their type,
// file and effects alone.
TEST(TimelineQueries, LayersAt) {
  const auto p = project(R"([
    {"type":"video","clips":[
      {"id":"v","file":"v.mp4","startTime":2,"duration":3,"trimStart":10,"speed":2},
      {"id":"img","type":"image","file":"p.png","startTime":2,"duration":3,"effects":{"scale":50,"x":4,"y":-5,"rotation":90}},
      {"id":"ph","type":"placeholder","startTime":2,"duration":3,"label":""},
      {"id":"ph2","type":"placeholder","startTime":2,"duration":3,"label":"Titel"},
      {"id":"gfx","type":"graphics","startTime":2,"duration":3},
      {"id":"gone","file":"v.mp4","startTime":2,"duration":3,"effects":{"opacity":0}},
      {"id":"negative","file":"v.mp4","startTime":2,"duration":3,"effects":{"opacity":-5}},
      {"id":"bright","file":"v.mp4","startTime":2,"duration":3,"effects":{"opacity":150}},
      {"id":"faded","file":"v.mp4","startTime":2,"duration":3,"keyframes":{"opacity":[[0,0],[2,100]]}},
      {"id":"rev","file":"v.mp4","startTime":2,"duration":3,"reverse":true}]}])");
  // The start is inclusive and the end exclusive: 1.999 and 5 both fall outside, 4.999 still
  // inside.
  EXPECT_TRUE(layers_at(p, 1.999).empty());
  EXPECT_TRUE(layers_at(p, 5).empty());
  // Ten clips cover this time, but the ones with opacity 0 and -5 give no layer, which leaves
  // eight.
  EXPECT_EQ(layers_at(p, 4.999).size(), 8u);
  const auto layers = layers_at(p, 3);
  // A fatal check, because the indexes below rely on exactly this list.
  ASSERT_EQ(ids(layers), (std::vector<std::string>{"v", "img", "ph", "ph2", "gfx", "bright", "faded", "rev"}));

  const auto& v = layers[0];
  EXPECT_EQ(v.kind.tag, LayerKind::Tag::Video);
  EXPECT_EQ(v.file, "v.mp4");
  EXPECT_DOUBLE_EQ(v.local_time, 1);
  EXPECT_DOUBLE_EQ(v.source_time, 12);  // trim 10 + 1 s at speed 2
  EXPECT_EQ(v.track_index, 0u);
  EXPECT_FALSE(v.reverse);
  // Without effects the transform falls back to full scale and full opacity, expressed as
  // fractions of 1.
  EXPECT_EQ(v.transform.scale, 1);
  EXPECT_EQ(v.transform.opacity, 1);

  const auto& img = layers[1];
  EXPECT_EQ(img.kind.tag, LayerKind::Tag::Image);
  // Scale is stored in percent and comes out as a fraction, 50 becoming 0.5, while x, y and
  // rotation pass through unchanged.
  EXPECT_EQ(img.transform.scale, 0.5);
  EXPECT_EQ(img.transform.x, 4);
  EXPECT_EQ(img.transform.y, -5);
  EXPECT_EQ(img.transform.rotation, 90);

  EXPECT_EQ(layers[2].kind.tag, LayerKind::Tag::Placeholder);
  // An empty label is replaced by the default text. The placeholder further down, with no label at
  // all, gets the same.
  EXPECT_EQ(layers[2].kind.label, "Leeg");
  EXPECT_EQ(layers[2].file, "");
  EXPECT_EQ(layers[3].kind.label, "Titel");
  // A graphics clip has no tag of its own here and is reported as a composition.
  EXPECT_EQ(layers[4].kind.tag, LayerKind::Tag::Composition);
  EXPECT_EQ(layers[5].transform.opacity, 1);           // 150 % reads as fully opaque
  EXPECT_DOUBLE_EQ(layers[6].transform.opacity, 0.5);  // keyed, after one of two seconds
  EXPECT_TRUE(layers[7].reverse);
  EXPECT_DOUBLE_EQ(layers[7].source_time, 2);  // 3 s span played back from its end

  const auto other = project(R"([{"clips":[{"id":"ph","type":"placeholder","duration":1}]}])");
  EXPECT_EQ(layers_at(other, 0)[0].kind.label, "Leeg");
  // A NaN time lies in no clip's span, so the result is empty rather than an error.
  EXPECT_TRUE(layers_at(other, std::numeric_limits<double>::quiet_NaN()).empty());
}

// An adjustment reaches the tracks with a lower index than its own, not its own track. It may sit
// on a text track, but a disabled track contributes nothing. Each LUT text names its clip, so the
// order of a grade's LUTs shows which adjustments went in and when.
TEST(TimelineQueries, AdjustmentsApplyToLowerTracksOnly) {
  const auto p = project(R"([
    {"type":"video","clips":[{"id":"v0","file":"a.mp4","duration":10,
        "effects":{"brightness":120,"lut":{"cubeText":"own"}},"keyframes":{"brightness":[[0,100],[10,200]]}}]},
    {"type":"video","clips":[{"id":"v1","file":"a.mp4","duration":10},
        {"id":"adj1","type":"adjustment","duration":10,"effects":{"lut":{"cubeText":"adj1"},"contrast":150},
         "keyframes":{"contrast":[[0,0],[10,0]]}},
        {"id":"adj-no-effects","type":"adjustment","duration":10},
        {"id":"adj-later","type":"adjustment","startTime":6,"duration":4,"effects":{"lut":{"cubeText":"later"}}}]},
    {"type":"text","clips":[{"id":"adj2","type":"adjustment","duration":10,"effects":{"lut":{"cubeText":"adj2"}}}]},
    {"type":"video","disabled":true,"clips":[
        {"id":"adj-off","type":"adjustment","duration":10,"effects":{"lut":{"cubeText":"off"}}}]},
    {"type":"video","clips":[{"id":"v4","file":"a.mp4","duration":10}]}])");
  const auto layers = layers_at(p, 5);
  ASSERT_EQ(ids(layers), (std::vector<std::string>{"v0", "v1", "v4"}));
  // The layer's own (keyed) values first, then the adjustments above it in track order.
  EXPECT_EQ(lut_texts(layers[0].grade), (std::vector<std::string>{"own", "adj1", "adj2"}));
  // v1 shares its track with adj1 and so escapes it; adj2, one track higher, still applies.
  EXPECT_EQ(lut_texts(layers[1].grade), (std::vector<std::string>{"adj2"}));
  EXPECT_TRUE(layers[2].grade.luts.empty());

  const auto& tracks = p.timeline.tracks;
  // A copy, so that the keyed brightness can be filled in by hand without touching the project.
  model::Effects own = *tracks[0].clips[0].effects;
  own.brightness = 150;  // halfway through its keys
  const model::Effects* adjustments[] = {&*tracks[1].clips[1].effects, &*tracks[2].clips[0].effects};
  // The keys of adj1 hold contrast at 0 for the whole clip, yet its static 150 is what enters the
  // expected grade.
  EXPECT_EQ(layers[0].grade, color::grade(own, adjustments));  // adjustment keys are not applied

  // At 7 the clip that starts at 6 has joined in, giving adj1, adj-later and adj2. The entries
  // point at the effects inside the project itself, so they are usable only while it lives and
  // stays unchanged.
  const auto above = adjustments_above(p, 0, 7);
  ASSERT_EQ(above.size(), 3u);
  EXPECT_EQ(above[1], &*tracks[1].clips[3].effects);
  EXPECT_TRUE(adjustments_above(p, 4, 5).empty());
}

// Forward, the result is trim + local time * speed: 10 + 1.5 * 2 = 13. In reverse, the time left
// in the clip is used instead: 10 + (4 - 1.5) * 2 = 15. Speeds below 0.05, zero and negative ones
// included, count as 0.05, so 2 s gives 0.1.
TEST(TimelineQueries, SourceTime) {
  // Returns the clip by value, since the project it comes from is gone once the call ends.
  auto clip = [](const std::string& json) {
    return project(R"([{"clips":[)" + json + "]}]").timeline.tracks[0].clips[0];
  };
  // The later rows cover the limits. A local time of -1 counts as 0 and gives the trim itself. A
  // reversed clip with trim -2 would land on -2 + 0.5 = -1.5 and is raised to 0. The source
  // duration sets no upper limit: 3 + 2 = 5 stands although the source is 1 s long.
  struct Case {
    std::string clip;
    double local_time;
    double want;
  } cases[] = {
      {R"({"trimStart":10,"speed":2,"duration":4})", 1.5, 13},
      {R"({"trimStart":10,"speed":2,"duration":4,"reverse":true})", 1.5, 15},
      {R"({"speed":0.01,"duration":4})", 2, 0.1},
      {R"({"speed":0,"duration":4})", 2, 0.1},
      {R"({"speed":-3,"duration":4})", 2, 0.1},
      {R"({"duration":4})", 2, 2},
      {R"({"trimStart":10,"duration":4})", -1, 10},
      {R"({"duration":4,"reverse":true})", 4, 0},
      {R"({"duration":4,"reverse":true})", 3.9999, 0.0001},
      {R"({"trimStart":-2,"duration":1,"reverse":true})", 0.5, 0},
      {R"({"trimStart":3,"duration":4,"sourceDuration":1})", 2, 5},
  };
  // A tolerance is needed because a difference such as 4 - 3.9999 is not exact in binary floating
  // point.
  for (const auto& c : cases) EXPECT_NEAR(source_time(clip(c.clip), c.local_time), c.want, 1e-12) << c.clip;
}

// Lists file-backed video clips that start after t and no later than t plus the horizon. Images,
// placeholders and clips on disabled tracks are left out.
TEST(TimelineQueries, Upcoming) {
  const auto p = project(R"([
    {"type":"video","clips":[
      {"id":"v","file":"v.mp4","startTime":2,"duration":3,"trimStart":1},
      {"id":"r","type":"video","file":"r.mp4","startTime":2.5,"duration":2,"trimStart":1,"speed":2,"reverse":true},
      {"id":"img","type":"image","file":"p.png","startTime":2,"duration":3},
      {"id":"ph","type":"placeholder","startTime":2,"duration":3}]},
    {"type":"video","disabled":true,"clips":[{"id":"off","file":"v.mp4","startTime":2,"duration":3}]},
    {"type":"video","clips":[{"id":"w","file":"w.mp4","startTime":1.5,"duration":1}]}])");
  // The default horizon must be at least 1.5 s for this to hold, as r starts at 2.5.
  const auto soon = upcoming(p, 1, kUpcomingHorizon);
  ASSERT_EQ(soon.size(), 3u);
  EXPECT_EQ(soon[0].clip_id, "v");
  EXPECT_EQ(soon[0].file, "v.mp4");
  // The delay is counted from the queried time: 2 - 1.
  EXPECT_DOUBLE_EQ(soon[0].delay, 1);
  EXPECT_DOUBLE_EQ(soon[0].source_time, 1);
  EXPECT_EQ(soon[1].clip_id, "r");
  EXPECT_TRUE(soon[1].reverse);
  EXPECT_DOUBLE_EQ(soon[1].source_time, 5);  // trim 1 + 2 s at speed 2
  // w starts first of the three, at 1.5, but comes last because the list is not sorted by start
  // time.
  EXPECT_EQ(soon[2].clip_id, "w");
  EXPECT_TRUE(upcoming(p, 2, 1.5).size() == 1 && upcoming(p, 2, 1.5)[0].clip_id == "r");  // start 2 is not after t
  const auto early = upcoming(p, 0.4, 1.5);  // 2 and 2.5 lie beyond 1.9
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].clip_id, "w");
  // The window ends at 0.5 + 1.5 = 2, which takes in w and v; r at 2.5 stays out.
  EXPECT_EQ(upcoming(p, 0.5, 1.5).size(), 2u);  // exactly on the horizon counts
}

// The two queries look at different clips: duration takes the latest end over all tracks, while
// cut points come from the visual clips on enabled tracks.
TEST(TimelineQueries, DurationAndCutPoints) {
  EXPECT_EQ(duration(Project{}), 0);
  EXPECT_TRUE(cut_points(Project{}).empty());
  const auto p = project(R"([
    {"type":"video","clips":[{"file":"a.mp4","startTime":0,"duration":2},{"file":"b.mp4","startTime":2,"duration":3}]},
    {"type":"video","disabled":true,"clips":[{"file":"a.mp4","startTime":0,"duration":6}]},
    {"type":"audio","clips":[{"file":"a.wav","startTime":0,"duration":60}]},
    {"type":"text","clips":[{"type":"text","startTime":1,"duration":7}]}])");
  EXPECT_EQ(duration(p), 60);  // the sound past the last picture counts, as the app counts it
  const auto pictures = project(R"([
    {"type":"video","clips":[{"file":"a.mp4","startTime":0,"duration":2}]},
    {"type":"video","disabled":true,"clips":[{"file":"a.mp4","startTime":0,"duration":6}]},
    {"type":"text","clips":[{"type":"text","startTime":1,"duration":7}]}])");
  EXPECT_EQ(duration(pictures), 8);  // disabled and text tracks count too
  // The clips give 0, 2, 2 and 5, and the shared edge is listed once. The ends at 6, 8 and 60
  // belong to the disabled, text and audio tracks and make no cut.
  EXPECT_EQ(cut_points(p), (std::vector<double>{0, 2, 5}));

  const auto near = project(R"([{"clips":[
    {"file":"a.mp4","startTime":0.0000014,"duration":1},{"file":"a.mp4","startTime":0,"duration":2},
    {"file":"a.mp4","startTime":0.0000007,"duration":1.9999999}]}])");
  // Points closer than about a microsecond to the last one kept are dropped. 0.0000007 falls to 0,
  // but 0.0000014 stays because it is measured against 0 and not against its dropped neighbour.
  // The third clip ends at 2.0000006, which falls to 2.
  EXPECT_EQ(cut_points(near), (std::vector<double>{0, 0.0000014, 1.0000014, 2}));

  const auto negative = project(R"([{"clips":[{"file":"a.mp4","startTime":-3,"duration":1}]}])");
  // The latest end is -2, but a duration does not go below 0. Cut points have no such floor and
  // keep the negative times.
  EXPECT_EQ(duration(negative), 0);
  EXPECT_EQ(cut_points(negative), (std::vector<double>{-3, -2}));
}

// Values outside their range are brought back to it: track volume to 0 up to 2, pan to -1 up to 1,
// clip speed to at least 0.05. A clip on an audio track gives a voice if it has a file and its
// type is audio or absent, which rules out m3 and m4.
TEST(TimelineQueries, AudioVoicesAndTracks) {
  const auto p = project(R"([
    {"id":"music","type":"audio","volume":3,"pan":-4,"processing":{"stations":[{"type":"gate"}]},"clips":[
      {"id":"m1","file":"m.wav","startTime":1,"duration":4,"trimStart":2,"speed":0.01,
       "effects":{"volume":-1,"pan":7},"preservePitch":false},
      {"id":"m2","type":"audio","file":"m.wav","startTime":5,"duration":1,"effects":{"volume":0.25}},
      {"id":"m3","type":"video","file":"m.mp4","startTime":1,"duration":4},
      {"id":"m4","startTime":1,"duration":4},
      {"id":"keyed","file":"k.wav","startTime":10,"duration":5,"effects":{"volume":0.7},
       "keyframes":{"volume":[[0,0],[2,1]]}},
      {"id":"neg","file":"k.wav","startTime":10,"duration":5,"effects":{"volume":0.7},
       "keyframes":{"volume":[[0,-1],[2,-1]]}},
      {"id":"static","file":"k.wav","startTime":10,"duration":5,"effects":{"volume":0.3}}]},
    {"id":"voice","type":"audio","volume":-1,"clips":[{"id":"v1","file":"v.wav","duration":3}]},
    {"id":"video","type":"video","clips":[{"id":"vid","file":"v.mp4","duration":3}]}])");

  const auto voices = voices_between(p, 0, 5);
  ASSERT_EQ(voices.size(), 2u);  // m2 starts at 5: not before the window's end
  const auto& m1 = voices[0];
  EXPECT_EQ(m1.clip_id, "m1");
  EXPECT_EQ(m1.track_id, "music");
  EXPECT_EQ(m1.file, "m.wav");
  EXPECT_EQ(m1.start, 1);
  EXPECT_EQ(m1.end, 5);
  EXPECT_EQ(m1.trim, 2);
  EXPECT_EQ(m1.speed, 0.05);
  EXPECT_EQ(m1.gain, 1);  // a negative clip volume reads as 1
  EXPECT_EQ(m1.pan, 1);
  EXPECT_FALSE(m1.preserve_pitch);
  EXPECT_EQ(voices[1].clip_id, "v1");
  EXPECT_TRUE(voices[1].preserve_pitch);
  // m1 ends exactly at 5 and is gone, so m2 is the one voice left.
  EXPECT_EQ(voices_between(p, 5, 6).size(), 1u);
  // A voice carries the gain of its clip alone. The track's volume of 3 is not multiplied in; it
  // is reported by audio_tracks.
  EXPECT_EQ(voices_between(p, 5, 6)[0].gain, 0.25);
  EXPECT_EQ(voices_between(p, 3, 3.5).size(), 1u);  // v1 ends at 3: not after the window's start

  const auto tracks = audio_tracks(p);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].track_id, "music");
  EXPECT_EQ(tracks[0].gain, 2);
  EXPECT_EQ(tracks[0].pan, -1);
  ASSERT_TRUE(tracks[0].chain);
  EXPECT_EQ(tracks[0].chain->stations[0].type, model::StationType::gate);
  // A track turned down to 0 is still listed, and v1 on it still gave a voice above.
  EXPECT_EQ(tracks[1].gain, 0);
  EXPECT_FALSE(tracks[1].chain);

  // The keys replace the static 0.7. The clip starts at 10, so 11 is 1 s into keys that run from 0
  // to 1 over 2 s.
  EXPECT_DOUBLE_EQ(*clip_gain_at(p, "keyed", 11), 0.5);
  EXPECT_DOUBLE_EQ(*clip_gain_at(p, "keyed", 30), 1);   // keys are not limited to the clip's span
  EXPECT_DOUBLE_EQ(*clip_gain_at(p, "neg", 11), 1);     // a negative animated volume gives 1
  EXPECT_DOUBLE_EQ(*clip_gain_at(p, "static", 11), 0.3);
  EXPECT_DOUBLE_EQ(*clip_gain_at(p, "m1", 2), 1);
  EXPECT_DOUBLE_EQ(*clip_gain_at(p, "v1", 2), 1);
  // No value, as opposed to a gain of 0, marks a clip that is not an audio clip on an audio track.
  // Ids are matched case-sensitively.
  EXPECT_FALSE(clip_gain_at(p, "vid", 1));
  EXPECT_FALSE(clip_gain_at(p, "m3", 1));
  EXPECT_FALSE(clip_gain_at(p, "KEYED", 11));
}

// As soon as one audio track has solo set, the other audio tracks drop out of the track list, the
// voices and the gain lookup alike.
TEST(TimelineQueries, Solo) {
  // Stops in the middle of track b, after its solo flag, so that each case can finish the object
  // in its own way.
  const std::string two = R"({"id":"a","type":"audio","clips":[{"id":"a1","file":"a.wav","duration":1}]},
                             {"id":"b","type":"audio","solo":true,)";
  const auto solo = project("[" + two + R"("clips":[{"id":"b1","file":"b.wav","duration":1}]}])");
  ASSERT_EQ(audio_tracks(solo).size(), 1u);
  EXPECT_EQ(audio_tracks(solo)[0].track_id, "b");
  ASSERT_EQ(voices_between(solo, 0, 1).size(), 1u);
  EXPECT_EQ(voices_between(solo, 0, 1)[0].clip_id, "b1");
  EXPECT_FALSE(clip_gain_at(solo, "a1", 0.5));

  const auto disabled_solo =
      project("[" + two + R"("disabled":true,"clips":[{"id":"b1","file":"b.wav","duration":1}]}])");
  // A disabled track keeps its solo effect: b is silent for being disabled, and a for not being
  // the solo track.
  EXPECT_TRUE(audio_tracks(disabled_solo).empty());
  EXPECT_TRUE(voices_between(disabled_solo, 0, 1).empty());

  // Solo on a track of another type does not count.
  const auto video_solo = project(R"([{"type":"audio","clips":[{"id":"a1","file":"a.wav","duration":1}]},
      {"type":"video","solo":true}])");
  EXPECT_EQ(voices_between(video_solo, 0, 1).size(), 1u);
}

// A default-built project has no tracks, and the queries answer with empty results rather than
// failing.
TEST(TimelineQueries, EmptyProject) {
  const Project p;
  EXPECT_TRUE(layers_at(p, 0).empty());
  EXPECT_TRUE(upcoming(p, 0).empty());
  EXPECT_TRUE(voices_between(p, 0, 100).empty());
  EXPECT_TRUE(audio_tracks(p).empty());
  EXPECT_FALSE(clip_gain_at(p, "", 0));
}

}  // namespace
}  // namespace strandel::timeline
