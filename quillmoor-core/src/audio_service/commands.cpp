/*
 * Turns a page's audio request into a call on the mixer or into a fixed error, driven by one table
 * of rows. `row_of` finds the row by type and tests the payload against it; `validate` reports
 * just that outcome, while `check` binds the row to the request. `run_on_worker` later calls the
 * row's handler, which reads the payload without repeating the tests already passed. The handlers
 * share the worker's `Session`, and those that add or remove tracks change its records only after
 * the mixer agreed. Subscription rows take another path: their handlers set fields of
 * `Subscriptions` and never touch the mixer.
 */
#include "quillmoor/audio_service/commands.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "quillmoor/audio_service/params.h"
#include "quillmoor/audio_service/service.h"
#include "quillmoor/audio_service/worker.h"
#include "strandel/text/encoding.h"

namespace quillmoor::audio_protocol {
namespace {

using Json = nlohmann::ordered_json;
using Session = Worker::Session;

constexpr Error kInvalidId = Error::invalid("Invalid request id");
constexpr Error kUnsupportedCommand = Error::invalid("Unsupported audio command");
constexpr Error kInvalidPayload = Error::invalid("Invalid audio payload");
// Also the answer when a command that takes no keys gets a non-empty object.
constexpr Error kUnknownField = Error::invalid("Unknown audio field");
constexpr Error kIntegerRequired = Error::invalid("Audio integer required");
constexpr Error kBooleanRequired = Error::invalid("Audio boolean required");
constexpr Error kInvalidChain = Error::invalid("Invalid effect chain");
constexpr Error kMissingTiming = Error::invalid("Missing note timing");
// Also the answer when `notes` is absent or not an array, since one condition covers all three
// cases.
constexpr Error kTooManyNotes = Error::invalid("Too many notes");
constexpr Error kInvalidNote = Error::invalid("Invalid note");
constexpr Error kUnsupportedRate = Error::invalid("Unsupported sample rate");
constexpr Error kUnsupportedBuffer = Error::invalid("Unsupported buffer size");
constexpr Error kMissingMonitor = Error::invalid("Missing monitoring switch");

// Every engine failure reaches the page as this one message.
constexpr Error kEngine =
    Error::invalid("Audio engine could not perform this command; check device, track and sample rate");
constexpr Error kNoSession = Error::invalid("Create an audio session first");
constexpr Error kSessionExists = Error::invalid("Audio session already exists");
constexpr Error kSessionSettings = Error::invalid("Invalid session settings");
constexpr Error kTrackLimit = Error::invalid("Audio track limit reached");
constexpr Error kTrackSettings = Error::invalid("Invalid track settings");
// For a note that passed the checks here but that the engine's own reader refuses.
constexpr Error kNotes = Error::invalid("Invalid notes");
// How long a new session waits for a closed page's session to let go.
constexpr auto kClosedSessionGrace = std::chrono::seconds(5);
constexpr Error kEffectParam = Error::invalid("Unknown effect parameter");
constexpr Error kSynthParam = Error::invalid("Unknown synth parameter");
constexpr Error kNoSynth = Error::invalid("No synth track");
constexpr Error kChangeKind = Error::invalid("Remove the old track before changing its type");
constexpr Error kSourceKind = Error::invalid("Audio source does not match track type");
constexpr Error kDecodedLimit = Error::invalid("Decoded audio memory limit reached");
constexpr Error kNoRecording = Error::invalid("No recording active");

// A chain of 4 passes and one of 5 fails; an empty chain passes too.
constexpr std::size_t kMaxChain = 4;
constexpr std::size_t kMaxNotes = 4096;

// The limits of one top-level payload key, the same for every command that lists the key.
struct NumericKey {
  std::string_view key;
  double lowest;
  double highest;
  // Tests the value, not how it was written: 60.0 has no fraction and meets it, 60.5 does not.
  bool whole;
};

// Checked in this order, whichever the type.
constexpr std::array<NumericKey, 14> kNumericKeys{{
    {"positionSec", 0, 7200, false},
    {"fromPositionSec", 0, 7200, false},
    {"startSec", 0, 7200, false},
    {"volume", 0, 2, false},
    {"pan", -1, 1, false},
    {"pitch", -24, 24, false},
    {"velocity", 0, 1, false},
    {"midiNote", 0, 127, true},
    {"velLayer", 0, 3, true},
    {"rateHz", 1, 30, false},
    {"startFrame", 0, 1382400000, true},
    {"durationFrames", 1, 1382400000, true},
    {"clipLengthBeats", 0.001, 100000, false},
    {"loopContentBeats", 0.001, 100000, false},
}};

// Tested only when present; a command that cannot do without its switch has to demand it in its
// own check.
constexpr std::array<std::string_view, 4> kBooleanKeys{"mute", "solo", "reverse", "enabled"};

// Gives a null pointer for a non-object or an absent key. A key whose value is JSON null counts as
// present and gives a pointer to that null. The pointer borrows from `object` and must not outlive
// it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Drops the number of a range check and keeps its error, so that a check can return it as a
// `Status`. A number that passed gives success.
Status out_of_range(const Result<double>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// ---- The checks of single types, after the shared ones.

Status note(const Json& v) {
  // A note may be an object or an array in the order pitch, velocity, beat, duration. Both forms
  // fill the same four pointers, so the checks after them are written once.
  const Json* pitch = nullptr;
  const Json* velocity = nullptr;
  const Json* beat = nullptr;
  const Json* duration = nullptr;
  if (v.is_object()) {
    // The size and the four lookups together rule out extra keys: with `pitch`, `velocity`,
    // `beatPosition` and one foreign key the size is 4, but `duration` stays null and the note
    // fails below.
    if (v.size() != 4) return fail(kInvalidNote);
    pitch = member(v, "pitch");
    velocity = member(v, "velocity");
    beat = member(v, "beatPosition");
    duration = member(v, "durationBeats");
  } else if (v.is_array()) {
    if (v.size() != 4) return fail(kInvalidNote);
    pitch = &v[0];
    velocity = &v[1];
    beat = &v[2];
    duration = &v[3];
  } else {
    return fail(kInvalidNote);
  }
  if (!pitch || !velocity || !beat || !duration) return fail(kInvalidNote);
  if (!pitch->is_number_integer()) return fail(kInvalidNote);
  // Compares in the type the number is stored in. Read as signed, 18446744073709551615 would turn
  // into -1 and seem to fit. A pitch beyond 32 bits is an invalid note, while 200 fits here and is
  // left to the range check.
  const bool fits = pitch->is_number_unsigned()
                        ? pitch->get<std::uint64_t>() <= 2147483647ull
                        : (pitch->get<std::int64_t>() >= -2147483648ll && pitch->get<std::int64_t>() <= 2147483647ll);
  // All types are settled before any range, so [200, "x", 0, 1] is answered as an invalid note and
  // not with the range error for 200.
  if (!fits || !velocity->is_number() || !beat->is_number() || !duration->is_number()) return fail(kInvalidNote);
  if (auto r = out_of_range(number(*pitch, 0, 127)); !r) return r;
  if (auto r = out_of_range(number(*velocity, 0, 1)); !r) return r;
  if (auto r = out_of_range(number(*beat, 0, 100000)); !r) return r;
  return out_of_range(number(*duration, 0.001, 100000));
}

Status check_fx_patch(const Json& payload) {
  // An absent key is read as null, so `effect` and `params` judge it just like an explicit null.
  // `value` throws on a non-object, but `row_of` runs this check only after it saw an object.
  if (auto e = effect(payload.value("effectName", Json())); !e) return e;
  if (auto p = params(payload.value("params", Json())); !p) return std::unexpected(p.error());
  return {};
}

Status check_fx_chain(const Json& payload) {
  const Json* chain = member(payload, "chain");
  if (!chain || !chain->is_array() || chain->size() > kMaxChain) return fail(kInvalidChain);
  // The first name that `effect` refuses decides the error; the engine is not involved yet.
  for (const auto& name : *chain)
    if (auto e = effect(name); !e) return e;
  return {};
}

Status check_synth_notes(const Json& payload) {
  // Demands presence only. The shared numeric pass has already tested the range of those that are
  // there, but it skips absent ones, and `synth_notes` reads all four with `at`, which would
  // throw.
  for (auto key : {"startFrame", "durationFrames", "clipLengthBeats", "loopContentBeats"})
    if (!member(payload, key)) return fail(kMissingTiming);
  const Json* notes = member(payload, "notes");
  if (!notes || !notes->is_array() || notes->size() > kMaxNotes) return fail(kTooManyNotes);
  for (const auto& n : *notes)
    if (auto e = note(n); !e) return e;
  return {};
}

Status check_synth_params(const Json& payload) {
  // Whether a parameter suits the synth cannot be told here, because the track's kind is known
  // only to the session; `synth_params` tests that later.
  if (auto p = params(payload.value("params", Json())); !p) return std::unexpected(p.error());
  return {};
}

Status check_note_on(const Json& payload) {
  // The shared numeric pass skips absent keys. Here an absent one reaches `number` as null, so it
  // is judged instead of being passed over.
  if (auto r = out_of_range(number(payload.value("midiNote", Json()), 0, 127)); !r) return r;
  return out_of_range(number(payload.value("velocity", Json()), 0, 1));
}

Status check_note_off(const Json& payload) { return out_of_range(number(payload.value("midiNote", Json()), 0, 127)); }

Status check_piano_sample(const Json& payload) {
  if (auto r = out_of_range(number(payload.value("midiNote", Json()), 0, 127)); !r) return r;
  return out_of_range(number(payload.value("velLayer", Json()), 0, 3));
}

Status check_session_create(const Json& payload) {
  // Both settings are optional, and an absent one is left to `audio::read_session_config`. A given
  // one must be exactly one of the listed values: 44100 passes, 44000 does not.
  if (const Json* rate = member(payload, "sampleRate")) {
    auto r = plain_unsigned(*rate);
    if (!r || (*r != 44100 && *r != 48000 && *r != 96000)) return fail(kUnsupportedRate);
  }
  if (const Json* frames = member(payload, "bufferFrames")) {
    auto f = plain_unsigned(*frames);
    if (!f || (*f != 128 && *f != 256 && *f != 512 && *f != 1024)) return fail(kUnsupportedBuffer);
  }
  return {};
}

Status check_monitor(const Json& payload) {
  const Json* enabled = member(payload, "enabled");
  // Needed for the absent switch, which the shared boolean pass skips. `recording_monitor` relies
  // on it when it reads `enabled` with `at`.
  if (!enabled || !enabled->is_boolean()) return fail(kMissingMonitor);
  return {};
}

Status check_synth_track(const Json& payload) { return synth(payload.value("synthType", Json())); }

// ---- The four subscription requests, answered by the socket.

void subscribe_state(Subscriptions& s, const Json&) { s.state = true; }
void unsubscribe_state(Subscriptions& s, const Json&) { s.state = false; }
void subscribe_meters(Subscriptions& s, const Json& payload) {
  // Without `rateHz` the default rate applies, also when an earlier request had set another one:
  // each subscription replaces the rate as a whole.
  const bool given = payload.is_object() && payload.contains("rateHz") && payload["rateHz"].is_number();
  s.meters_rate = given ? payload["rateHz"].get<double>() : kDefaultMetersRate;
}
// A rate of 0 stands for no subscription. It cannot be confused with a requested rate, as the
// limits of `rateHz` start at 1.
void unsubscribe_meters(Subscriptions& s, const Json&) { s.meters_rate = 0; }

// ---- The engine's requests, run on the worker's thread with a checked payload.

template <class T>
Result<T> engine(std::expected<T, std::string> r) {
  // The engine's own error text is dropped here and does not reach the page.
  if (!r) return fail(kEngine);
  return std::move(*r);
}
Result<nlohmann::json> engine(const audio::Status& r) {
  // An engine call that has no value to return answers with JSON null.
  if (!r) return fail(kEngine);
  return nlohmann::json();
}

// For optional keys, where absent and 0 mean the same, such as a start position. It also hides a
// missing required key, so such a key must be demanded by the row's check.
double number_or_zero(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The reference points into `payload` and is valid only as long as that is. An absent key or a
// non-string throws, which `run_on_worker` turns into the engine error.
const std::string& text(const Json& payload, const char* key) { return payload.at(key).get_ref<const std::string&>(); }

std::string track_of(const Json& payload) {
  return payload.contains("trackId") ? text(payload, "trackId") : std::string();
}

// Dereferences the optional id, so only a handler whose row needs a session may call it;
// `run_on_worker` has then made sure of the id. `session_create` and `session_destroy` run without
// that guarantee and do not use it.
const std::string& sid(const Call& c) { return *c.session.id; }

// Frame counts arrive as whole JSON numbers, validated to their range.
std::uint64_t frames(const Json& payload, const char* key) {
  // A double holds every whole number up to the limit of 1382400000 exactly, so the cast loses
  // nothing. The lower limits of the two keys matter as well, because casting a negative double to
  // an unsigned type is undefined.
  return static_cast<std::uint64_t>(payload.at(key).get<double>());
}

Status track_room(const Call& c, const std::string& track_id) {
  // At the limit a track the session already has still passes, since loading into it again takes
  // no new place.
  if (c.session.tracks.size() >= Worker::kMaxTracks && !c.session.tracks.contains(track_id)) return fail(kTrackLimit);
  return {};
}

Result<nlohmann::json> session_destroy(const Call& c, const Json&) {
  // The row does not ask for a session, so this also runs when none was created, and the answer is
  // null either way.
  c.session.close(c.mixer, c.core);
  return nlohmann::json();
}

Result<nlohmann::json> session_create(const Call& c, const Json& payload) {
  Session& s = c.session;
  Audio& audio = c.core.audio();
  if (s.id) return fail(kSessionExists);
  // The permit comes before the engine's session. Until it moves into `s` it belongs to the local
  // `taken`, so each failing return below gives it back.
  auto taken = audio.session_permit.try_acquire();
  // A reloaded page asks while its closed page's worker is still letting go
  // of the session; on a busy machine that worker may not have run yet.
  const auto until = std::chrono::steady_clock::now() + kClosedSessionGrace;
  // Waits only while the present holder is on its way out; a holder that stays gives busy at once.
  // The wait also ends when this worker is told to stop. It blocks the worker's thread, sleeping 5
  // ms between tries, so about 1000 tries fit into the 5 seconds.
  while (!taken && audio.holder_stopping() && !c.stop.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    taken = audio.session_permit.try_acquire();
  }
  if (!taken) return fail(Error::busy());
  auto config = audio::read_session_config(payload);
  if (!config) return fail(kSessionSettings);
  auto created = c.mixer.create_session(*config);
  if (!created) return fail(kEngine);
  s.id = *created;
  // From here the permit lives as long as the session keeps it, beyond this call.
  s.permit.emplace(std::move(*taken));
  audio.hold_session(&c.stop);
  audio.set_status(nlohmann::json{{"origin", c.origin}, {"recording", false}, {"running", true}});
  return nlohmann::json{{"sessionId", *s.id}};
}

Result<nlohmann::json> fx_patch(const Call& c, const Json& payload) {
  // The check parsed the same parameters but kept only the verdict, so they are parsed again for
  // their values.
  auto p = params(payload.at("params"));
  if (!p) return std::unexpected(p.error());
  const std::string& effect = text(payload, "effectName");
  // All names are tested before the mixer sees one, so a single unknown name refuses the whole
  // patch and none of it is applied.
  for (const auto& [name, value] : *p)
    if (!audio_params::allowed(effect, name)) return fail(kEffectParam);
  auto matched = engine(c.mixer.set_fx_params(sid(c), track_of(payload), effect, {p->begin(), p->end()}));
  if (!matched) return std::unexpected(matched.error());
  return nlohmann::json{{"matched", *matched}};
}

Result<nlohmann::json> fx_chain(const Call& c, const Json& payload) {
  std::vector<std::string> chain;
  // The names passed `check_fx_chain`. An empty array goes on as an empty chain.
  for (const auto& name : payload.at("chain")) chain.push_back(name.get<std::string>());
  return engine(c.mixer.set_fx_chain(sid(c), track_of(payload), chain));
}

Result<nlohmann::json> track_patch(const Call& c, const Json& payload) {
  // Works on a copy because the payload is const. Without `trackId` only the track's settings are
  // left for the reader.
  Json update = payload;
  update.erase("trackId");
  auto read = audio::read_track_params_update(update);
  if (!read) return fail(kTrackSettings);
  return engine(c.mixer.set_track_params(sid(c), track_of(payload), *read));
}

Result<nlohmann::json> synth_notes(const Call& c, const Json& payload) {
  std::vector<audio::SynthEventNote> notes;
  // Every note is converted before the mixer is called, so one refused note leaves the clip as it
  // was.
  for (const auto& n : payload.at("notes")) {
    auto note = audio::read_synth_event_note(n);
    if (!note) return fail(kNotes);
    notes.push_back(*note);
  }
  if (auto done = engine(c.mixer.set_synth_event_clip(sid(c), track_of(payload), frames(payload, "startFrame"),
                                                      frames(payload, "durationFrames"), notes,
                                                      payload.at("clipLengthBeats").get<double>(),
                                                      payload.at("loopContentBeats").get<double>()));
      !done)
    return done;
  return nlohmann::json{{"noteCount", notes.size()}};
}

// The cast is exact, since `row_of` lets only whole numbers from the `midiNote` range through.
std::int32_t midi_note(const Json& payload) { return static_cast<std::int32_t>(number_or_zero(payload, "midiNote")); }

Result<nlohmann::json> synth_notes_clear(const Call& c, const Json& payload) {
  return engine(c.mixer.clear_synth_event_clip(sid(c), track_of(payload)));
}
Result<nlohmann::json> synth_note_on(const Call& c, const Json& payload) {
  return engine(
      c.mixer.synth_note_on(sid(c), track_of(payload), midi_note(payload), number_or_zero(payload, "velocity")));
}
Result<nlohmann::json> synth_note_off(const Call& c, const Json& payload) {
  return engine(c.mixer.synth_note_off(sid(c), track_of(payload), midi_note(payload)));
}
Result<nlohmann::json> piano_bank_finalize(const Call& c, const Json& payload) {
  return engine(c.mixer.finalize_piano_bank(sid(c), track_of(payload)));
}

Result<nlohmann::json> track_remove(const Call& c, const Json& payload) {
  Session& s = c.session;
  const std::string track_id = track_of(payload);
  // If the mixer refuses, the records stay, and the session still counts the track and its files.
  if (auto done = engine(c.mixer.remove_track(sid(c), track_id)); !done) return done;
  s.tracks.erase(track_id);
  s.kinds.erase(track_id);
  // A track can hold many entries, one for each piano key and layer: for a piano, the samples for
  // notes 60 and 72 both go. This also frees their share of the decoded budget, which
  // `load_source` sums over `loaded`.
  std::erase_if(s.loaded, [&](const auto& entry) { return std::get<0>(entry.first) == track_id; });
  return nlohmann::json();
}

Result<nlohmann::json> synth_params(const Call& c, const Json& payload) {
  auto p = params(payload.at("params"));
  if (!p) return std::unexpected(p.error());
  const std::string track_id = track_of(payload);
  // Only synth tracks have an entry in `kinds`; a plain track is therefore answered with
  // `kNoSynth`.
  auto kind = c.session.kinds.find(track_id);
  if (kind == c.session.kinds.end()) return fail(kNoSynth);
  for (const auto& [name, value] : *p)
    if (!audio_params::allowed(kind->second, name)) return fail(kSynthParam);
  auto matched = engine(c.mixer.set_synth_params(sid(c), track_id, {p->begin(), p->end()}));
  if (!matched) return std::unexpected(matched.error());
  return nlohmann::json{{"matched", *matched}};
}

// Without a position a play starts from the beginning, not from a seek.
Result<nlohmann::json> transport_play(const Call& c, const Json& payload) {
  return engine(c.mixer.play(sid(c), number_or_zero(payload, "positionSec")));
}
Result<nlohmann::json> transport_seek(const Call& c, const Json& payload) {
  // An absent position seeks to 0.
  return engine(c.mixer.seek(sid(c), number_or_zero(payload, "positionSec")));
}
Result<nlohmann::json> transport_stop(const Call& c, const Json&) { return engine(c.mixer.stop(sid(c))); }

Result<nlohmann::json> recording_monitor(const Call& c, const Json& payload) {
  const bool enabled = payload.at("enabled").get<bool>();
  // The new state is reported only once the mixer has accepted it.
  if (auto done = engine(c.mixer.set_input_monitor(sid(c), enabled)); !done) return done;
  return nlohmann::json{{"monitoring", enabled}};
}

Result<nlohmann::json> synth_track_create(const Call& c, const Json& payload) {
  Session& s = c.session;
  const std::string track_id = track_of(payload);
  if (auto room = track_room(c, track_id); !room) return std::unexpected(room.error());
  const std::string& kind = text(payload, "synthType");
  auto known = s.kinds.find(track_id);
  // An existing id may be created again only with the same kind. A plain track has no entry in
  // `kinds`, so it fails here too; a piano asked for again as a piano goes on to the mixer.
  if (s.tracks.contains(track_id) && (known == s.kinds.end() || known->second != kind)) return fail(kChangeKind);
  if (auto done = engine(c.mixer.create_synth_track(sid(c), track_id, kind, number_or_zero(payload, "startSec")));
      !done)
    return done;
  // Entered after the mixer's success, because `synth_params` and `load_source` decide from
  // `kinds` what a track accepts.
  s.kinds[track_id] = kind;
  s.tracks.insert(track_id);
  return nlohmann::json();
}

// A stored WAV file into a plain track, a sampler or a piano key; `type`
// names which, and keys what the file replaces.
Result<nlohmann::json> load_source(const Call& c, const Json& payload, const std::string& type) {
  Session& s = c.session;
  const std::string track_id = track_of(payload);
  // Only this type can bring in a new track. The other two need an entry in `kinds`, so their
  // track was already counted when it was created.
  if (type == "track.load")
    if (auto room = track_room(c, track_id); !room) return std::unexpected(room.error());
  auto file = c.core.audio().files.get(c.origin, c.token_hash, text(payload, "wavPath"));
  if (!file) return std::unexpected(file.error());
  auto kind = s.kinds.find(track_id);
  // A plain load wants a track without a kind, which includes an id not seen before. Samples want
  // exactly their own kind, so a piano sample cannot go into a sampler.
  const bool fits = type == "track.load"            ? kind == s.kinds.end()
                    : type == "sampler.sample.load" ? kind != s.kinds.end() && kind->second == "sampler"
                                                    : kind != s.kinds.end() && kind->second == "piano";
  if (!fits) return fail(kSourceKind);
  // The slot the file will fill. Plain and sampler loads do not list `midiNote` or `velLayer`, so
  // both are 0 and the track has one slot for that type; a piano has one for each pair of note and
  // layer.
  const Session::LoadKey load_key{track_id, type, static_cast<int>(number_or_zero(payload, "midiNote")),
                                  static_cast<int>(number_or_zero(payload, "velLayer"))};
  // Starts with the new file and adds every held one except the file in the slot being replaced.
  // If a file of 40 replaces one of 30 while the others hold 50, the sum is 90, not 120.
  std::uint64_t decoded = (*file)->decoded;
  for (const auto& [k, held] : s.loaded)
    if (k != load_key) decoded += held->decoded;
  if (decoded > Worker::kDecodedBudget) return fail(kDecodedLimit);
  const std::string path = (*file)->path().string();
  if (!strandel::text::valid_utf8(path)) return fail(Error::storage());
  nlohmann::json result;
  if (type == "track.load") {
    auto info = engine(c.mixer.load_track(sid(c), track_id, path, number_or_zero(payload, "startSec")));
    if (!info) return std::unexpected(info.error());
    auto written = value(*info);
    if (!written) return std::unexpected(written.error());
    result = std::move(*written);
  } else if (auto done = engine(type == "sampler.sample.load"
                                    ? c.mixer.load_sampler_sample(sid(c), track_id, path)
                                    : c.mixer.load_piano_sample(sid(c), track_id, std::get<2>(load_key),
                                                                std::get<3>(load_key), path));
             !done) {
    return done;
  }
  // The file that held this slot before is let go only now, after the mixer took the new one; a
  // refused load keeps the old entry.
  s.loaded.insert_or_assign(load_key, std::move(*file));
  s.tracks.insert(track_id);
  return result;
}

Result<nlohmann::json> track_load(const Call& c, const Json& payload) { return load_source(c, payload, "track.load"); }
Result<nlohmann::json> sampler_sample_load(const Call& c, const Json& payload) {
  return load_source(c, payload, "sampler.sample.load");
}
Result<nlohmann::json> piano_sample_load(const Call& c, const Json& payload) {
  return load_source(c, payload, "piano.sample.load");
}

Result<nlohmann::json> recording_start(const Call& c, const Json& payload) {
  Session& s = c.session;
  Audio& audio = c.core.audio();
  const std::string track_id = track_of(payload);
  if (s.recording) return fail(Error::busy());
  if (auto approved = audio.approve_recording(c.key, c.core, c.origin, c.token_hash, c.stop); !approved)
    return std::unexpected(approved.error());
  // The approval can take a while, so the stop flag and the page's access are looked at again
  // before anything is reserved or recorded.
  if (c.stop.load() || !c.core.authorized_hash(c.origin, c.token_hash)) return fail(Error::access_denied());
  auto reserved = audio.files.reserve(c.origin, c.token_hash, Files::kRecordingRoom);
  if (!reserved) return std::unexpected(reserved.error());
  const std::string path = reserved->path().string();
  if (!strandel::text::valid_utf8(path)) return fail(Error::storage());
  if (!c.mixer.start_recording(sid(c), track_id, path, number_or_zero(payload, "fromPositionSec"))) {
    s.close(c.mixer, c.core);  // the whole session ends; the reservation goes with `reserved`
    return fail(kEngine);
  }
  // The reserved file passes to the session, to be published by `recording_stop`. The empty last
  // member means that the engine has not given its answer for this take yet.
  s.recording.emplace(Session::Recording{std::move(*reserved), c.core.clock().now(), std::nullopt});
  audio.set_status(
      nlohmann::json{{"origin", c.origin}, {"recording", true}, {"running", true}, {"trackId", track_id}});
  // The real path is known only after publishing, so it comes with the answer to `recording.stop`.
  return nlohmann::json{{"wavPath", "pending"}};
}

Result<nlohmann::json> recording_stop(const Call& c, const Json&) {
  Session& s = c.session;
  Audio& audio = c.core.audio();
  // A take stopped at the time limit already has the engine's answer.
  auto stopped =
      s.recording && s.recording->stopped ? std::move(*s.recording->stopped) : c.mixer.stop_recording(sid(c));
  audio.set_recording_flag(false);
  // Clears the recording before the outcome is examined, so a failed stop or publish does not
  // leave the session busy for the next start. The file stays in `taken` and is dropped on a
  // failing return.
  auto taken = std::exchange(s.recording, std::nullopt);
  if (!stopped) return fail(kEngine);
  if (!taken) return fail(kNoRecording);
  // The `ull` makes the product at least 64 bits wide. For 48000 frames the last argument is
  // 192000.
  auto published = audio.files.publish(c.core, c.origin, c.token_hash, std::move(taken->file), 4ull * stopped->frames);
  if (!published) return std::unexpected(published.error());
  nlohmann::json take{{"durationSec", stopped->duration_sec},
                      {"frames", stopped->frames},
                      {"trackId", stopped->track_id},
                      {"wavPath", (*published)["wavPath"]}};
  // The disk fell behind: the take holds what was written, and says how much it missed.
  if (stopped->lost_frames > 0) take["lostFrames"] = stopped->lost_frames;
  return take;
}

// ---- The table.

using Keys = std::span<const std::string_view>;

// The lists from here on name the keys a command may carry. They permit and do not demand: apart
// from `trackId` and `wavPath`, an absent key is refused only by the row's own check.
constexpr std::string_view kSessionCreate[]{"sampleRate", "bufferFrames"};
constexpr std::string_view kPosition[]{"positionSec"};
constexpr std::string_view kRecordingStart[]{"trackId", "fromPositionSec"};
constexpr std::string_view kMonitor[]{"enabled"};
constexpr std::string_view kTrackLoad[]{"trackId", "wavPath", "startSec"};
constexpr std::string_view kTrackRemove[]{"trackId", "clipId"};
constexpr std::string_view kTrackPatch[]{"trackId", "volume", "pan", "mute", "solo", "pitch", "reverse"};
constexpr std::string_view kFxChain[]{"trackId", "chain"};
constexpr std::string_view kFxPatch[]{"trackId", "effectName", "params"};
constexpr std::string_view kSynthTrack[]{"trackId", "synthType", "startSec"};
constexpr std::string_view kSynthParams[]{"trackId", "params"};
constexpr std::string_view kSynthNotes[]{"trackId",        "startFrame",       "durationFrames",
                                         "clipLengthBeats", "loopContentBeats", "notes"};
constexpr std::string_view kTrack[]{"trackId"};
constexpr std::string_view kNoteOn[]{"trackId", "midiNote", "velocity"};
constexpr std::string_view kNoteOff[]{"trackId", "midiNote"};
constexpr std::string_view kPianoSample[]{"trackId", "wavPath", "midiNote", "velLayer"};
constexpr std::string_view kSamplerSample[]{"trackId", "wavPath"};
constexpr std::string_view kRate[]{"rateHz"};

using Handler = Result<nlohmann::json> (*)(const Call&, const Json&);

// A request the worker runs; most need the engine's session.
constexpr Row engine_row(std::string_view type, Keys keys, Status (*check)(const Json&), Handler handler,
                     bool needs_session = true, bool withdraws_prompt = false) {
  // The null stands in the place of the socket's handler, which such a row does not have.
  return Row{type, keys, check, Runs::worker, nullptr, handler, needs_session, withdraws_prompt};
}
constexpr Row socket_row(std::string_view type, Keys keys, void (*handler)(Subscriptions&, const Json&)) {
  // The null handler is what `run_on_worker` recognises a socket row by. As the row also asks for
  // a session, one that strays to the worker without a session is answered with `kNoSession`
  // first.
  return Row{type, keys, nullptr, Runs::socket, handler, nullptr, true, false};
}

// The types must be unique, because the search takes the first match. The table and the key lists
// its spans refer to have static storage, so a pointer to a row stays valid after `row_of`
// returns.
const Row kRows[] = {
    engine_row("session.create", kSessionCreate, check_session_create, session_create, false),
    // The socket answers this worker's microphone prompt no first: a waiting
    // prompt would hold the request up.
    engine_row("session.destroy", {}, nullptr, session_destroy, false, true),
    engine_row("transport.play", kPosition, nullptr, transport_play),
    engine_row("transport.seek", kPosition, nullptr, transport_seek),
    engine_row("transport.stop", {}, nullptr, transport_stop),
    engine_row("recording.start", kRecordingStart, nullptr, recording_start),
    engine_row("recording.stop", {}, nullptr, recording_stop, true, true),
    engine_row("recording.monitor", kMonitor, check_monitor, recording_monitor),
    engine_row("track.load", kTrackLoad, nullptr, track_load),
    engine_row("track.remove", kTrackRemove, nullptr, track_remove),
    engine_row("track.patch", kTrackPatch, nullptr, track_patch),
    engine_row("fx.chain", kFxChain, check_fx_chain, fx_chain),
    engine_row("fx.patch", kFxPatch, check_fx_patch, fx_patch),
    engine_row("synth.track.create", kSynthTrack, check_synth_track, synth_track_create),
    engine_row("synth.params", kSynthParams, check_synth_params, synth_params),
    engine_row("synth.notes", kSynthNotes, check_synth_notes, synth_notes),
    engine_row("synth.notes.clear", kTrack, nullptr, synth_notes_clear),
    engine_row("synth.noteOn", kNoteOn, check_note_on, synth_note_on),
    engine_row("synth.noteOff", kNoteOff, check_note_off, synth_note_off),
    engine_row("piano.sample.load", kPianoSample, check_piano_sample, piano_sample_load),
    engine_row("piano.bank.finalize", kTrack, nullptr, piano_bank_finalize),
    engine_row("sampler.sample.load", kSamplerSample, nullptr, sampler_sample_load),
    socket_row("subscribe.state", {}, subscribe_state),
    socket_row("unsubscribe.state", {}, unsubscribe_state),
    socket_row("subscribe.meters", kRate, subscribe_meters),
    socket_row("unsubscribe.meters", {}, unsubscribe_meters),
};

Result<const Row*> row_of(const Request& request) {
  // The limit itself is already refused.
  if (request.id >= kMaxRequestId) return fail(kInvalidId);
  auto row = std::find_if(std::begin(kRows), std::end(kRows), [&](const Row& r) { return r.type == request.type; });
  if (row == std::end(kRows)) return fail(kUnsupportedCommand);

  const Json& payload = request.payload;
  // A command without keys accepts null or an empty object, so its handler may depend on neither
  // form.
  if (row->keys.empty()) {
    if (payload.is_null()) return &*row;
    if (!payload.is_object()) return fail(kInvalidPayload);
    if (!payload.empty()) return fail(kUnknownField);
    return &*row;
  }
  if (!payload.is_object()) return fail(kInvalidPayload);
  auto lists = [&](std::string_view key) {
    return std::find(row->keys.begin(), row->keys.end(), key) != row->keys.end();
  };
  // Unknown keys are refused before any value is looked at, so a misspelt optional key gives an
  // error instead of being silently ignored.
  for (auto it = payload.begin(); it != payload.end(); ++it)
    if (!lists(it.key())) return fail(kUnknownField);

  // Unlike the keys below, these are not skipped when absent: `identifier_value` then gets a null
  // pointer and decides.
  for (auto key : {"trackId", "wavPath"})
    if (lists(key))
      if (auto id = identifier_value(member(payload, key)); !id) return std::unexpected(id.error());

  // Looks at the top level only. A `velocity` inside `notes` or a value inside `params` is left to
  // the row's own check.
  for (const auto& key : kNumericKeys) {
    const Json* v = member(payload, key.key);
    if (!v) continue;
    auto n = number(*v, key.lowest, key.highest);
    if (!n) return std::unexpected(n.error());
    if (key.whole && std::floor(*n) != *n) return fail(kIntegerRequired);
  }
  for (auto key : kBooleanKeys) {
    const Json* v = member(payload, key);
    if (v && !v->is_boolean()) return fail(kBooleanRequired);
  }
  // Runs last, so a row's check may count on an object with known keys whose shared numbers and
  // switches, where present, are already valid.
  if (row->check)
    if (auto checked = row->check(payload); !checked) return std::unexpected(checked.error());
  return &*row;
}

}  // namespace

Status validate(const Request& request) {
  if (auto row = row_of(request); !row) return std::unexpected(row.error());
  return {};
}

Result<Checked> check(Request request) {
  auto row = row_of(request);
  if (!row) return std::unexpected(row.error());
  // The row points into the table and not into the request, so moving the request does not disturb
  // it.
  return Checked(std::move(request), **row);
}

Result<nlohmann::json> run_on_worker(const Checked& command, const Call& call) {
  const Row& row = command.row();
  // The handlers read JSON with calls that throw on a missing key or a wrong type. Catching
  // everything here keeps such an exception from leaving the worker's thread and gives the page an
  // answer.
  try {
    if (row.needs_session && !call.session.id) return fail(kNoSession);
    // The socket answers its own rows; one that reached the worker is not the engine's.
    if (!row.on_worker) return fail(kUnsupportedCommand);
    const Json& given = command.request().payload;
    // A command sent with null gets an empty object, so handlers can look up keys without testing
    // for it. The temporary lives until the handler has returned, which keeps references from
    // `text` valid during the call.
    return row.on_worker(call, given.is_object() ? given : Json::object());
  } catch (...) {
    return fail(kEngine);
  }
}

}  // namespace quillmoor::audio_protocol
