/*
 * Converts between JSON and the mixer's plain structs. On the way in, a parse function hands its
 * text to from_text, which parses it strictly and passes the value to the matching read function;
 * that one describes its fields in a table, lets collect() find and check them, and copies them
 * into the struct. The order of a table matters twice: it is the order of the positional array
 * form and the index by which the reader picks up each value. Errors come back as text for the
 * caller. On the way out, the to_json overloads build the objects directly.
 */
#include "quillmoor/audio/mixer/types.h"

#include <array>
#include <cmath>
#include <limits>

#include "strandel/strict_json.h"

namespace quillmoor::audio {
namespace {

using Json = nlohmann::ordered_json;

enum class Kind { u32, i32, number, boolean };

// One row of a reader's table. Moving a row changes both the array form and the indexes used after
// collect().
struct Field {
  const char* key;
  Kind kind;
  // A required field that is missing or null is an error; an optional one leaves the struct's own
  // default in place.
  bool required;
};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::u32: return "unsigned 32-bit integer";
    case Kind::i32: return "signed 32-bit integer";
    case Kind::number: return "number";
    case Kind::boolean: return "boolean";
  }
  // Reached only by a value outside the enumeration; it keeps the function from ending without a
  // return.
  return "value";
}

// One field's value checked against its kind; null is "absent".
std::expected<void, std::string> check(const Field& f, const Json& v) {
  auto wrong = [&] {
    return std::unexpected("invalid type for \"" + std::string(f.key) + "\": expected " + kind_name(f.kind) +
                           ", got " + std::string(v.type_name()));
  };
  switch (f.kind) {
    case Kind::boolean:
      if (!v.is_boolean()) return wrong();
      return {};
    case Kind::number:
      // Integers count as numbers too, so 1 is as good as 1.0 here.
      if (!v.is_number()) return wrong();
      return {};
    case Kind::u32:
      if (v.is_number_unsigned()) {
        // Compared at 64 bits, so 4294967296 is refused instead of being cut down to 0 by a later
        // 32-bit read.
        if (v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
          return std::unexpected("invalid value for \"" + std::string(f.key) + "\": out of range");
        return {};
      }
      // An integer stored as signed ends up here: -1 has the right type but the wrong range, while
      // 1.5 falls through to the type error.
      if (v.is_number_integer()) return std::unexpected("invalid value for \"" + std::string(f.key) + "\": out of range");
      return wrong();
    case Kind::i32:
      if (v.is_number_integer()) {
        // is_number_integer() holds for signed and unsigned values alike, so they are told apart
        // first. Read as signed, 18446744073709551615 would turn into -1 and seem to fit.
        const bool fits = v.is_number_unsigned()
                              ? v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int32_t>::max())
                              : (v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                 v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
        if (!fits) return std::unexpected("invalid value for \"" + std::string(f.key) + "\": out of range");
        return {};
      }
      return wrong();
  }
  return wrong();
}

// Collects the fields' values (null pointer = absent) from an object or a
// positional array.
template <std::size_t N>
std::expected<std::array<const Json*, N>, std::string> collect(const Json& value, const std::array<Field, N>& fields,
                                                               const char* record) {
  // The pointers refer into `value`, which must outlive the returned array. Entries start as null,
  // so a key that does not occur counts as absent.
  std::array<const Json*, N> out{};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::size_t i = 0;
      while (i < N && it.key() != fields[i].key) ++i;
      // Unknown keys are refused instead of ignored, so a misspelt optional field does not pass
      // unnoticed.
      if (i == N) return std::unexpected("unknown field \"" + it.key() + "\" in " + record);
      out[i] = &it.value();
    }
  } else if (value.is_array()) {
    // The array form needs all N places, with null for an optional field left out: [48000, null]
    // sets only the sample rate of a SessionConfig, while [48000] is refused.
    if (value.size() != N)
      return std::unexpected(std::string("invalid length ") + std::to_string(value.size()) + ", expected " +
                             std::to_string(N) + " elements for " + record);
    for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
  } else {
    return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected " + record);
  }
  for (std::size_t i = 0; i < N; ++i) {
    // Done before the required test, so null in a required field is reported as missing and not as
    // a wrong type.
    if (out[i] && out[i]->is_null()) out[i] = nullptr;
    if (!out[i]) {
      if (fields[i].required) return std::unexpected("missing field \"" + std::string(fields[i].key) + "\"");
      continue;
    }
    // Stops at the first bad field in table order. Once this has passed, readers can call get<>()
    // without checking type or range again.
    if (auto ok = check(fields[i], *out[i]); !ok) return std::unexpected(ok.error());
  }
  return out;
}

// Parses the text and runs `reader` on the result. The parsed value lives until the reader
// returns, which is long enough for the pointers collect() takes into it.
template <class T, class Reader>
std::expected<T, std::string> from_text(std::string_view text, Reader reader) {
  auto parsed = strandel::json::parse_strict(text);
  if (!parsed) {
    const auto& e = parsed.error();
    // A repeated key is well-formed JSON, so it gets its own message naming the field; other
    // failures are reported with their byte offset.
    if (e.kind == strandel::json::ParseError::Kind::duplicate_key)
      return std::unexpected("duplicate field \"" + e.detail + "\"");
    return std::unexpected("invalid JSON at byte " + std::to_string(e.offset) + ": " + e.detail);
  }
  return reader(*parsed);
}

}  // namespace

// Both fields are optional, so an empty object yields a SessionConfig with its defaults.
std::expected<SessionConfig, std::string> read_session_config(const Json& value) {
  static const std::array<Field, 2> fields{{{"sampleRate", Kind::u32, false}, {"bufferFrames", Kind::u32, false}}};
  auto got = collect(value, fields, "struct SessionConfig");
  if (!got) return std::unexpected(got.error());
  SessionConfig c;
  if ((*got)[0]) c.sample_rate = (*got)[0]->get<std::uint32_t>();
  if ((*got)[1]) c.buffer_frames = (*got)[1]->get<std::uint32_t>();
  return c;
}

// An absent or null field stays empty in the update, and set_track_params then leaves that setting
// as it is. Volume and pan are not limited here but when they are applied.
std::expected<TrackParamsUpdate, std::string> read_track_params_update(const Json& value) {
  static const std::array<Field, 6> fields{{{"pitch", Kind::number, false},
                                            {"reverse", Kind::boolean, false},
                                            {"volume", Kind::number, false},
                                            {"pan", Kind::number, false},
                                            {"mute", Kind::boolean, false},
                                            {"solo", Kind::boolean, false}}};
  auto got = collect(value, fields, "struct TrackParamsUpdate");
  if (!got) return std::unexpected(got.error());
  const auto& g = *got;
  TrackParamsUpdate u;
  if (g[0]) u.pitch = g[0]->get<double>();
  if (g[1]) u.reverse = g[1]->get<bool>();
  if (g[2]) u.volume = g[2]->get<double>();
  if (g[3]) u.pan = g[3]->get<double>();
  if (g[4]) u.mute = g[4]->get<bool>();
  if (g[5]) u.solo = g[5]->get<bool>();
  return u;
}

std::expected<SynthEventNote, std::string> read_synth_event_note(const Json& value) {
  static const std::array<Field, 4> fields{{{"pitch", Kind::i32, true},
                                            {"velocity", Kind::number, true},
                                            {"beatPosition", Kind::number, true},
                                            {"durationBeats", Kind::number, true}}};
  auto got = collect(value, fields, "struct SynthEventNote");
  if (!got) return std::unexpected(got.error());
  const auto& g = *got;
  SynthEventNote n;
  // No null tests are needed: all four fields are required, so collect() has already failed if one
  // was absent.
  n.pitch = g[0]->get<std::int32_t>();
  n.velocity = g[1]->get<double>();
  n.beat_position = g[2]->get<double>();
  n.duration_beats = g[3]->get<double>();
  return n;
}

std::expected<SessionConfig, std::string> parse_session_config(std::string_view text) {
  return from_text<SessionConfig>(text, [](const Json& j) { return read_session_config(j); });
}
std::expected<TrackParamsUpdate, std::string> parse_track_params_update(std::string_view text) {
  return from_text<TrackParamsUpdate>(text, [](const Json& j) { return read_track_params_update(j); });
}
std::expected<SynthEventNote, std::string> parse_synth_event_note(std::string_view text) {
  return from_text<SynthEventNote>(text, [](const Json& j) { return read_synth_event_note(j); });
}

nlohmann::json to_json(const TrackInfo& v) {
  return {{"trackId", v.track_id}, {"durationSec", v.duration_sec}, {"sampleRate", v.sample_rate}, {"frames", v.frames}};
}

nlohmann::json to_json(const EngineState& v) {
  nlohmann::json j = {{"isPlaying", v.is_playing},
                      {"isRecording", v.is_recording},
                      {"positionSec", v.position_sec},
                      {"sampleRate", v.sample_rate}};
  // The key is written even when no track is being recorded, with null as its value, so readers
  // can count on finding it. Both branches are wrapped as JSON because the conditional needs one
  // common type.
  j["recordingTrackId"] = v.recording_track_id ? nlohmann::json(*v.recording_track_id) : nlohmann::json(nullptr);
  return j;
}

nlohmann::json to_json(const Meter& v) { return {{"peak", v.peak}, {"rms", v.rms}}; }

nlohmann::json to_json(const MetersFrame& v) {
  // Started as an object, so that having no tracks gives {} and not null.
  nlohmann::json tracks = nlohmann::json::object();
  for (const auto& [id, m] : v.tracks) tracks[id] = to_json(m);
  return {{"master", to_json(v.master)}, {"tracks", tracks}, {"inputPeak", v.input_peak}};
}

}  // namespace quillmoor::audio
