/*
 * Parses player messages and decides whether a command may go on. Text first becomes JSON through
 * a strict parser with a depth limit; validation then picks the rules by the command's "type" and
 * returns the first failure. Project commands get the longest check: picture size, frame rate,
 * track and clip limits, and last the typed model reader. Lookups yield a shared null for anything
 * missing, so a missing required field fails the same type test as a wrong one.
 */
#include "quillmoor/player/commands.h"

#include <cmath>

#include "quillmoor/player/export_options.h"
#include "strandel/model.h"
#include "strandel/strict_json.h"

namespace quillmoor::player_commands {
namespace {

using Json = nlohmann::ordered_json;

constexpr Error kNotSupported = Error::invalid("Player command not supported in this preview");
constexpr Error kExpectedNumber = Error::invalid("Expected a number");
constexpr Error kOutOfRange = Error::invalid("Number out of range");
constexpr Error kInvalidDimensions = Error::invalid("Invalid dimensions");
constexpr Error kPixelLimit = Error::invalid("Player pixel limit exceeded");
constexpr Error kInvalidStream = Error::invalid("Invalid stream switch");
constexpr Error kInvalidLog = Error::invalid("Invalid log");
constexpr Error kInvalidTimeline = Error::invalid("Invalid timeline");
constexpr Error kTooManyTracks = Error::invalid("Too many player tracks");
constexpr Error kInvalidClips = Error::invalid("Invalid clips");
constexpr Error kInvalidClipId = Error::invalid("Invalid composition clip id");
constexpr Error kTooManyClips = Error::invalid("Too many player clips");
constexpr Error kInvalidProject = Error::invalid("Invalid player project fields");

// One static null lets lookups return a reference in every case, and lets them be chained through
// objects that are not there.
const Json& null_json() {
  static const Json null;
  return null;
}

// A member of an object; null when missing or when `object` is no object.
const Json& at(const Json& object, std::string_view key) {
  if (!object.is_object()) return null_json();
  auto it = object.find(key);
  return it == object.end() ? null_json() : *it;
}

// The value may be written as a float if it is whole: 640.0 passes and 640.5 fails. A value
// outside the limits gets the range error instead.
Result<double> side(const Json& value) {
  auto n = number(value, kMinSide, kMaxSide);
  if (!n) return n;
  if (std::floor(*n) != *n) return fail(kInvalidDimensions);
  return n;
}

// Limits are checked before the typed reader is run, so a project with too many tracks or clips is
// turned away without building the model.
Status project(const Json& p) {
  const Json& settings = at(p, "settings");
  if (auto ok = dimensions(settings); !ok) return ok;
  if (auto fps = number(at(settings, "fps"), 1, 60); !fps) return fail(fps.error());

  const Json& tracks = at(at(p, "timeline"), "tracks");
  if (!tracks.is_array()) return fail(kInvalidTimeline);
  if (tracks.size() > kMaxTracks) return fail(kTooManyTracks);

  std::size_t clip_count = 0;
  for (const Json& track : tracks) {
    const Json& clips = at(track, "clips");
    if (!clips.is_array()) return fail(kInvalidClips);
    for (const Json& clip : clips) {
      for (std::string_view key : {"startTime", "duration", "trimStart", "sourceDuration"}) {
        const Json& v = at(clip, key);
        // Missing and explicit null are treated alike: the field is optional and is passed over.
        if (v.is_null()) continue;
        if (auto n = number(v, 0, kMaxTime); !n) return fail(n.error());
      }
      if (const Json& speed = at(clip, "speed"); !speed.is_null()) {
        if (auto n = number(speed, 0.01, 16); !n) return fail(n.error());
      }
      const Json& type = at(clip, "type");
      // Only these two clip types must carry an id here; for others it is not looked at.
      if (type.is_string() && (type == "graphics" || type == "composition")) {
        const Json& id = at(clip, "id");
        if (!id.is_string()) return fail(kInvalidClipId);
        // The length is counted in bytes, so an id with non-ASCII UTF-8 letters reaches the limit
        // with fewer characters.
        const auto bytes = id.get_ref<const std::string&>().size();
        if (bytes < 1 || bytes > kMaxClipIdBytes) return fail(kInvalidClipId);
      }
    }
    clip_count += clips.size();
  }
  // The limit covers the clips of all tracks together: three tracks with 10, 0 and 5 clips count
  // as 15.
  if (clip_count > kMaxClips) return fail(kTooManyClips);

  // The typed reader has the last word on the fields the player reads; only
  // its success matters, the record is dropped.
  if (!strandel::model::Project::from_value(p)) return fail(kInvalidProject);
  return {};
}

}  // namespace

Result<Json> parse(std::string_view text) {
  // Whatever the parser objects to, including too much nesting, becomes one fixed message for the
  // caller.
  auto value = strandel::json::parse_strict(text, kMaxDepth);
  if (!value) return fail(Error::invalid("Invalid player message"));
  return std::move(*value);
}

// Both ends are allowed: with the range 1 to 60, the values 1 and 60 pass while 0.5 and 61 fail.
// Strings holding digits are refused.
Result<double> number(const Json& value, double low, double high) {
  if (!value.is_number()) return fail(kExpectedNumber);
  const double n = value.get<double>();
  if (!std::isfinite(n) || n < low || n > high) return fail(kOutOfRange);
  return n;
}

// Reads only "width" and "height", so it serves both project settings and a stream command.
Status dimensions(const Json& object) {
  auto width = side(at(object, "width"));
  if (!width) return fail(width.error());
  auto height = side(at(object, "height"));
  if (!height) return fail(height.error());
  // Each side has already passed its own limits. The product is still needed, since two allowed
  // sides can together make too large a picture: 1920 by 1080 counts as 2,073,600 pixels.
  if (*width * *height > kMaxPixels) return fail(kPixelLimit);
  return {};
}

Status validate(const Json& command) {
  const Json& type_value = at(command, "type");
  if (!type_value.is_string()) return fail(kNotSupported);
  const std::string& type = type_value.get_ref<const std::string&>();

  if (type == "hello") {
    const Json& protocol = at(command, "protocol");
    const bool integer = protocol.is_number_integer();  // unsigned too, never a float
    // A protocol of 3 passes, while 3.0 and "3" do not. The type test runs first so that get is
    // called only on an integer.
    if (!integer || protocol.get<std::int64_t>() != 3) return fail(kNotSupported);
    return {};
  }
  if (type == "play" || type == "pause" || type == "seek") {
    // The time is required for all three commands, pause included.
    if (auto t = number(at(command, "t"), 0, kMaxTime); !t) return fail(t.error());
    return {};
  }
  if (type == "stream") {
    if (!at(command, "on").is_boolean()) return fail(kInvalidStream);
    // The size is required even when "on" is false.
    return dimensions(command);
  }
  // These types are accepted whatever other members they carry.
  if (type == "stream-key" || type == "export-cancel") return {};
  if (type == "export") {
    if (auto ok = player_export::options(at(command, "options")); !ok) return fail(ok.error());
    return {};
  }
  if (type == "log") {
    const Json& text = at(command, "text");
    if (!text.is_string() || text.get_ref<const std::string&>().size() > kMaxLogBytes)
      return fail(kInvalidLog);
    return {};
  }
  if (type == "project") return project(at(command, "project"));
  // A type that no branch above knows is refused, so a new command needs its own branch here.
  return fail(kNotSupported);
}

}  // namespace quillmoor::player_commands
