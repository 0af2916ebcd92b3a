/*
 * Turns request text into a Request and checks the values that requests and engine results carry.
 * Request::deserialize settles only the envelope of id, type and payload, and reports problems as
 * plain text. The other checks work on single JSON values and return fixed errors. params builds
 * on identifier and number to turn an object into a map of doubles. No state is kept between
 * calls.
 */
#include "quillmoor/audio_service/protocol.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "strandel/strict_json.h"

namespace quillmoor::audio_protocol {
namespace {

using Json = nlohmann::ordered_json;

constexpr Error kInvalidIdentifier = Error::invalid("Invalid audio identifier");
constexpr Error kOutOfRange = Error::invalid("Audio number outside allowed range");
constexpr Error kUnsupportedEffect = Error::invalid("Unsupported effect");
constexpr Error kInvalidParams = Error::invalid("Invalid audio parameters");
constexpr Error kInvalidTempo = Error::invalid("Invalid tempo");
constexpr Error kUnsupportedSynth = Error::invalid("Unsupported synth");
constexpr Error kInvalidResult = Error::invalid("Invalid engine result");

constexpr std::size_t kMaxParams = 128;
constexpr double kMaxParamMagnitude = 100000;

constexpr std::array<std::string_view, 4> kEffects{"eq", "compressor", "delay", "reverb"};
constexpr std::array<std::string_view, 6> kSynths{"fm", "piano", "sub808", "sampler", "warmbass", "wavetable"};

template <std::size_t N>
bool one_of(const Json& v, const std::array<std::string_view, N>& names) {
  if (!v.is_string()) return false;
  const auto& text = v.get_ref<const std::string&>();
  return std::find(names.begin(), names.end(), text) != names.end();
}

}  // namespace

// A signed integer passes if it is not negative. A float does not, so 7 is accepted and 7.0 is
// refused.
std::optional<std::uint64_t> plain_unsigned(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

bool identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

// Takes an object or a positional array, so [7, "status"] means id 7 and type "status" with no
// payload. Any other object field is an error. The three pointers refer into the parsed document,
// and the values are copied out before it goes.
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
  // NaN compares false with both bounds, so it needs its own test. The bounds themselves are
  // allowed.
  if (!std::isfinite(v) || v < lowest || v > highest) return fail(kOutOfRange);
  return v;
}

Status effect(const Json& value) {
  if (!one_of(value, kEffects)) return fail(kUnsupportedEffect);
  return {};
}

Status synth(const Json& value) {
  if (!one_of(value, kSynths)) return fail(kUnsupportedSynth);
  return {};
}

// A null pointer stands for an absent value and gets the same error as a malformed one.
Status identifier_value(const Json* value) {
  if (value == nullptr || !value->is_string() || !identifier(value->get_ref<const std::string&>()))
    return fail(kInvalidIdentifier);
  return {};
}

// Checks the shape of names and the size of values, not whether a name belongs to a certain effect
// or synth.
Result<std::map<std::string, double>> params(const Json& value) {
  if (!value.is_object() || value.size() > kMaxParams) return fail(kInvalidParams);
  std::vector<std::pair<std::string_view, const Json*>> entries;
  entries.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(it.key(), &it.value());
  // ordered_json keeps the sender's order. Sorting makes the reported error independent of it:
  // with a bad value under "b" and the malformed name "a b", the name is always reported.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::string, double> out;
  for (const auto& [name, v] : entries) {
    if (!identifier(name)) return fail(kInvalidIdentifier);
    double x = 0;
    // The library does not count a boolean as a number, so number() would refuse it. A true bpm
    // becomes 1 and then fails the tempo check.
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
  // The JSON library writes NaN and infinity as null, so they are stopped before conversion.
  if (!std::isfinite(info.duration_sec)) return fail(kInvalidResult);
  return audio::to_json(info);
}

}  // namespace quillmoor::audio_protocol
