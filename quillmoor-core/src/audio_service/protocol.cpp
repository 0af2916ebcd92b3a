#include "quillmoor/audio_service/protocol.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "strandel/strict_json.h"

namespace quillmoor::audio_protocol {
namespace {

using Json = nlohmann::ordered_json;

constexpr Error kInvalidId = Error::invalid("Invalid request id");
constexpr Error kUnsupportedCommand = Error::invalid("Unsupported audio command");
constexpr Error kInvalidPayload = Error::invalid("Invalid audio payload");
constexpr Error kUnknownField = Error::invalid("Unknown audio field");
constexpr Error kInvalidIdentifier = Error::invalid("Invalid audio identifier");
constexpr Error kOutOfRange = Error::invalid("Audio number outside allowed range");
constexpr Error kIntegerRequired = Error::invalid("Audio integer required");
constexpr Error kBooleanRequired = Error::invalid("Audio boolean required");
constexpr Error kUnsupportedEffect = Error::invalid("Unsupported effect");
constexpr Error kInvalidChain = Error::invalid("Invalid effect chain");
constexpr Error kMissingTiming = Error::invalid("Missing note timing");
constexpr Error kTooManyNotes = Error::invalid("Too many notes");
constexpr Error kInvalidNote = Error::invalid("Invalid note");
constexpr Error kInvalidParams = Error::invalid("Invalid audio parameters");
constexpr Error kInvalidTempo = Error::invalid("Invalid tempo");
constexpr Error kUnsupportedRate = Error::invalid("Unsupported sample rate");
constexpr Error kUnsupportedBuffer = Error::invalid("Unsupported buffer size");
constexpr Error kMissingMonitor = Error::invalid("Missing monitoring switch");
constexpr Error kUnsupportedSynth = Error::invalid("Unsupported synth");
constexpr Error kInvalidResult = Error::invalid("Invalid engine result");

constexpr std::size_t kMaxChain = 4;
constexpr std::size_t kMaxNotes = 4096;
constexpr std::size_t kMaxParams = 128;
constexpr double kMaxParamMagnitude = 100000;

struct TypeSpec {
  std::string_view type;
  bool keyless;  // payload null, absent or {}
  std::vector<std::string_view> keys;
};

const std::vector<TypeSpec>& types() {
  static const std::vector<TypeSpec> kTypes{
      {"session.create", false, {"sampleRate", "bufferFrames"}},
      {"session.destroy", true, {}},
      {"transport.play", false, {"positionSec"}},
      {"transport.seek", false, {"positionSec"}},
      {"transport.stop", true, {}},
      {"recording.start", false, {"trackId", "fromPositionSec"}},
      {"recording.stop", true, {}},
      {"recording.monitor", false, {"enabled"}},
      {"track.load", false, {"trackId", "wavPath", "startSec"}},
      {"track.remove", false, {"trackId", "clipId"}},
      {"track.patch", false, {"trackId", "volume", "pan", "mute", "solo", "pitch", "reverse"}},
      {"fx.chain", false, {"trackId", "chain"}},
      {"fx.patch", false, {"trackId", "effectName", "params"}},
      {"synth.track.create", false, {"trackId", "synthType", "startSec"}},
      {"synth.params", false, {"trackId", "params"}},
      {"synth.notes",
       false,
       {"trackId", "startFrame", "durationFrames", "clipLengthBeats", "loopContentBeats", "notes"}},
      {"synth.notes.clear", false, {"trackId"}},
      {"synth.noteOn", false, {"trackId", "midiNote", "velocity"}},
      {"synth.noteOff", false, {"trackId", "midiNote"}},
      {"piano.sample.load", false, {"trackId", "wavPath", "midiNote", "velLayer"}},
      {"piano.bank.finalize", false, {"trackId"}},
      {"sampler.sample.load", false, {"trackId", "wavPath"}},
      {"subscribe.state", true, {}},
      {"unsubscribe.state", true, {}},
      {"subscribe.meters", false, {"rateHz"}},
      {"unsubscribe.meters", true, {}},
  };
  return kTypes;
}

struct NumericKey {
  std::string_view key;
  double lowest;
  double highest;
  bool whole;
};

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

constexpr std::array<std::string_view, 4> kBooleanKeys{"mute", "solo", "reverse", "enabled"};
constexpr std::array<std::string_view, 4> kEffects{"eq", "compressor", "delay", "reverb"};
constexpr std::array<std::string_view, 6> kSynths{"fm", "piano", "sub808", "sampler", "warmbass", "wavetable"};

template <std::size_t N>
bool one_of(const Json& v, const std::array<std::string_view, N>& names) {
  if (!v.is_string()) return false;
  const auto& text = v.get_ref<const std::string&>();
  return std::find(names.begin(), names.end(), text) != names.end();
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

bool is_identifier(const Json* v) {
  return v != nullptr && v->is_string() && identifier(v->get_ref<const std::string&>());
}

// A non-negative integer written without a fraction part.
std::optional<std::uint64_t> plain_unsigned(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

Status note(const Json& v) {
  const Json* pitch = nullptr;
  const Json* velocity = nullptr;
  const Json* beat = nullptr;
  const Json* duration = nullptr;
  if (v.is_object()) {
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
  const bool fits = pitch->is_number_unsigned()
                        ? pitch->get<std::uint64_t>() <= 2147483647ull
                        : (pitch->get<std::int64_t>() >= -2147483648ll && pitch->get<std::int64_t>() <= 2147483647ll);
  if (!fits || !velocity->is_number() || !beat->is_number() || !duration->is_number()) return fail(kInvalidNote);
  if (auto r = number(*pitch, 0, 127); !r) return std::unexpected(r.error());
  if (auto r = number(*velocity, 0, 1); !r) return std::unexpected(r.error());
  if (auto r = number(*beat, 0, 100000); !r) return std::unexpected(r.error());
  if (auto r = number(*duration, 0.001, 100000); !r) return std::unexpected(r.error());
  return {};
}

Status by_type(std::string_view type, const Json& payload) {
  if (type == "fx.patch") {
    if (auto e = effect(payload.value("effectName", Json())); !e) return e;
    if (auto p = params(payload.value("params", Json())); !p) return std::unexpected(p.error());
  } else if (type == "fx.chain") {
    const Json* chain = member(payload, "chain");
    if (!chain || !chain->is_array() || chain->size() > kMaxChain) return fail(kInvalidChain);
    for (const auto& name : *chain)
      if (auto e = effect(name); !e) return e;
  } else if (type == "synth.notes") {
    for (auto key : {"startFrame", "durationFrames", "clipLengthBeats", "loopContentBeats"})
      if (!member(payload, key)) return fail(kMissingTiming);
    const Json* notes = member(payload, "notes");
    if (!notes || !notes->is_array() || notes->size() > kMaxNotes) return fail(kTooManyNotes);
    for (const auto& n : *notes)
      if (auto e = note(n); !e) return e;
  } else if (type == "synth.params") {
    if (auto p = params(payload.value("params", Json())); !p) return std::unexpected(p.error());
  } else if (type == "synth.noteOn") {
    if (auto r = number(payload.value("midiNote", Json()), 0, 127); !r) return std::unexpected(r.error());
    if (auto r = number(payload.value("velocity", Json()), 0, 1); !r) return std::unexpected(r.error());
  } else if (type == "synth.noteOff") {
    if (auto r = number(payload.value("midiNote", Json()), 0, 127); !r) return std::unexpected(r.error());
  } else if (type == "piano.sample.load") {
    if (auto r = number(payload.value("midiNote", Json()), 0, 127); !r) return std::unexpected(r.error());
    if (auto r = number(payload.value("velLayer", Json()), 0, 3); !r) return std::unexpected(r.error());
  } else if (type == "session.create") {
    if (const Json* rate = member(payload, "sampleRate")) {
      auto r = plain_unsigned(*rate);
      if (!r || (*r != 44100 && *r != 48000 && *r != 96000)) return fail(kUnsupportedRate);
    }
    if (const Json* frames = member(payload, "bufferFrames")) {
      auto f = plain_unsigned(*frames);
      if (!f || (*f != 128 && *f != 256 && *f != 512 && *f != 1024)) return fail(kUnsupportedBuffer);
    }
  } else if (type == "recording.monitor") {
    const Json* enabled = member(payload, "enabled");
    if (!enabled || !enabled->is_boolean()) return fail(kMissingMonitor);
  } else if (type == "synth.track.create") {
    if (!one_of(payload.value("synthType", Json()), kSynths)) return fail(kUnsupportedSynth);
  }
  return {};
}

}  // namespace

bool identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

std::expected<Request, std::string> Request::deserialize(std::string_view text) {
  auto parsed = strandel::json::parse_strict(text, 128);
  if (!parsed) return std::unexpected("unreadable JSON: " + parsed.error().detail);
  const Json& doc = *parsed;
  const Json* id = nullptr;
  const Json* type = nullptr;
  const Json* payload = nullptr;
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (it.key() == "id")
        id = &it.value();
      else if (it.key() == "type")
        type = &it.value();
      else if (it.key() == "payload")
        payload = &it.value();
      else
        return std::unexpected("unknown field " + it.key());
    }
  } else if (doc.is_array()) {
    if (doc.size() < 2 || doc.size() > 3) return std::unexpected(std::string("request array needs 2 or 3 elements"));
    id = &doc[0];
    type = &doc[1];
    if (doc.size() == 3) payload = &doc[2];
  } else {
    return std::unexpected(std::string("request is not an object"));
  }
  if (!id || !type) return std::unexpected(std::string("missing id or type"));
  auto number = plain_unsigned(*id);
  if (!number) return std::unexpected(std::string("id is not an unsigned integer"));
  if (!type->is_string()) return std::unexpected(std::string("type is not text"));
  Request request;
  request.id = *number;
  request.type = type->get<std::string>();
  if (payload) request.payload = *payload;
  return request;
}

Result<double> number(const Json& value, double lowest, double highest) {
  if (!value.is_number()) return fail(kOutOfRange);
  const double v = value.get<double>();
  if (!std::isfinite(v) || v < lowest || v > highest) return fail(kOutOfRange);
  return v;
}

Status effect(const Json& value) {
  if (!one_of(value, kEffects)) return fail(kUnsupportedEffect);
  return {};
}

Result<std::map<std::string, double>> params(const Json& value) {
  if (!value.is_object() || value.size() > kMaxParams) return fail(kInvalidParams);
  std::vector<std::pair<std::string_view, const Json*>> entries;
  entries.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(it.key(), &it.value());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::string, double> out;
  for (const auto& [name, v] : entries) {
    if (!identifier(name)) return fail(kInvalidIdentifier);
    double x = 0;
    if (v->is_boolean()) {
      x = v->get<bool>() ? 1.0 : 0.0;
    } else {
      auto n = number(*v, -kMaxParamMagnitude, kMaxParamMagnitude);
      if (!n) return std::unexpected(n.error());
      x = *n;
    }
    if (name == "bpm" && (x < 20 || x > 400)) return fail(kInvalidTempo);
    out.emplace(std::string(name), x);
  }
  return out;
}

Result<nlohmann::json> value(const audio::TrackInfo& info) {
  if (!std::isfinite(info.duration_sec)) return fail(kInvalidResult);
  return audio::to_json(info);
}

Status validate(const Request& request) {
  if (request.id >= kMaxRequestId) return fail(kInvalidId);
  const auto& all = types();
  auto spec = std::find_if(all.begin(), all.end(), [&](const TypeSpec& t) { return t.type == request.type; });
  if (spec == all.end()) return fail(kUnsupportedCommand);

  const Json& payload = request.payload;
  if (spec->keyless) {
    if (payload.is_null()) return {};
    if (!payload.is_object()) return fail(kInvalidPayload);
    if (!payload.empty()) return fail(kUnknownField);
    return {};
  }
  if (!payload.is_object()) return fail(kInvalidPayload);
  for (auto it = payload.begin(); it != payload.end(); ++it)
    if (std::find(spec->keys.begin(), spec->keys.end(), it.key()) == spec->keys.end()) return fail(kUnknownField);

  auto lists = [&](std::string_view key) {
    return std::find(spec->keys.begin(), spec->keys.end(), key) != spec->keys.end();
  };
  if (lists("trackId") && !is_identifier(member(payload, "trackId"))) return fail(kInvalidIdentifier);
  if (lists("wavPath") && !is_identifier(member(payload, "wavPath"))) return fail(kInvalidIdentifier);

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
  return by_type(request.type, payload);
}

}  // namespace quillmoor::audio_protocol
