#pragma once

// The video editor's project document as read-only records. Every record is
// built only by the tolerant reader below; nothing writes a document back.
// Fields keep the document's declaration order, which is also the element
// order of a record's positional (array) form.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace strandel::model {

// The generic JSON value records are read from (what `json::parse_strict` gives).
using JsonValue = nlohmann::ordered_json;

// ---------------------------------------------------------------- effects

// One hue/saturation/lightness band; its position in the list picks the band.
struct HslBand {
  double h = 0;
  double s = 0;
  double l = 0;

  bool operator==(const HslBand&) const = default;
};

// One wheel of the three-way grading: `h` a hue angle in degrees, `s` the
// amount towards it.
struct GradeZone {
  double h = 0;
  double s = 0;
  double l = 0;

  bool operator==(const GradeZone&) const = default;
};

struct CurvePoint {
  double x = 0;
  double y = 0;

  bool operator==(const CurvePoint&) const = default;
};

struct ToneCurve {
  std::vector<CurvePoint> points;

  bool operator==(const ToneCurve&) const = default;
};

struct Grading {
  GradeZone shadows;
  GradeZone midtones;
  GradeZone highlights;
  double balance = 0;

  bool operator==(const Grading&) const = default;
};

// A 3-D LUT attached to a clip. The cube text is shared, not copied, when an
// `Effects` is copied for every evaluated frame.
struct LutAsset {
  std::shared_ptr<const std::string> cube_text;  // null: absent
  std::optional<double> intensity;               // percent; absent is 100

  // Equal texts, shared or not.
  bool operator==(const LutAsset& o) const {
    return intensity == o.intensity &&
           (cube_text == o.cube_text || (cube_text && o.cube_text && *cube_text == *o.cube_text));
  }
};

// Every adjustment of one clip; every field is absent unless the document
// gives it. The reader clamps nothing: each user limits what it needs.
struct Effects {
  std::optional<double> x;           // output pixels from the canvas centre; absent 0
  std::optional<double> y;           // likewise, vertical
  std::optional<double> scale;       // percent of the fitted size; absent 100
  std::optional<double> rotation;    // degrees; absent 0
  std::optional<double> opacity;     // percent; absent 100, 0 or less removes the layer
  std::optional<double> volume;      // gain factor; absent or negative counts as 1
  std::optional<double> pan;         // -1..1; absent 0
  std::optional<double> eq_low;      // "eqLow", carried unchanged
  std::optional<double> eq_mid;      // "eqMid", carried unchanged
  std::optional<double> eq_high;     // "eqHigh", carried unchanged
  std::optional<double> exposure;    // 0 is no change
  std::optional<double> brightness;  // percent; 100 is no change
  std::optional<double> contrast;    // percent; 100 is no change
  std::optional<double> saturate;    // percent; 100 is no change
  std::optional<double> vibrance;    // percent; 100 is no change
  std::optional<double> temperature; // 0 is no change
  std::optional<double> tint;        // 0 is no change
  std::optional<double> highlights;  // percent; 100 is no change
  std::optional<double> shadows;     // percent; 100 is no change
  std::optional<double> hue;         // degrees; 0 is no change
  std::optional<double> vignette;    // percent; 0 is none
  std::optional<std::vector<HslBand>> hsl;  // grading uses at most the first eight
  std::optional<ToneCurve> curve;
  std::optional<Grading> grading;
  std::optional<LutAsset> lut;

  // The keyframable number named `name` ("x", "opacity", "hue", ...), or null
  // for a name that cannot be animated. Exact, case-sensitive; allocates nothing.
  std::optional<double>* field_mut(std::string_view name) noexcept;

  bool operator==(const Effects&) const = default;
};

// ---------------------------------------------------------------- clips

enum class Easing : std::uint8_t { linear, easeIn, easeOut, easeInOut, hold, other };

struct Keyframe {
  double time = 0;   // seconds from the clip's start
  double value = 0;  // in the unit of the animated field
  Easing easing = Easing::linear;

  bool operator==(const Keyframe&) const = default;
};

struct WordTiming {
  std::string word;
  double start = 0;
  double end = 0;

  bool operator==(const WordTiming&) const = default;
};

struct Clip {
  std::string id;
  std::optional<std::string> type;  // "video", "image", "audio", "placeholder", ...
  double start_time = 0;
  double duration = 0;
  std::optional<std::string> file;
  std::optional<double> trim_start;       // absent counts as 0
  std::optional<double> source_duration;  // carried only
  std::optional<double> speed;            // absent counts as 1
  bool reverse = false;
  std::optional<std::string> label;
  std::optional<Effects> effects;
  std::unordered_map<std::string, std::vector<Keyframe>> keyframes;  // by effect name
  std::optional<bool> preserve_pitch;  // absent counts as true
  // Caption fields, read leniently: a wrong type makes them absent.
  std::optional<std::string> text;
  std::optional<std::string> display_text;
  std::optional<JsonValue> style;  // always an object when present
  std::optional<std::vector<WordTiming>> word_timings;
  std::optional<bool> linked_transcript;   // carried only
  std::optional<double> word_index_start;  // carried only
  std::optional<double> word_index_end;    // carried only

  // The clip's effects at `t` seconds after its start: the static values with
  // every animated field replaced. The clip is unchanged.
  Effects effects_at(double t) const;

  bool operator==(const Clip&) const = default;
};

// ---------------------------------------------------------------- audio stations

enum class StationType : std::uint8_t {
  channel, gate, hpf, eq, deesser, compressor, saturation, limiter, passthrough, unknown
};

// One station parameter, kept in the form the document gave it.
struct ParamValue {
  enum class Kind : std::uint8_t { Number, Bool, Text, Json };
  std::variant<double, bool, std::string, JsonValue> value;

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }

  bool operator==(const ParamValue&) const = default;
};

struct AudioStation {
  StationType type = StationType::unknown;
  bool enabled = false;
  std::map<std::string, ParamValue, std::less<>> params;

  // The parameter `key` when it is a number / a text; nothing otherwise. No
  // conversion, exact key. Both allocate nothing.
  std::optional<double> num(std::string_view key) const noexcept;
  std::optional<std::string_view> str(std::string_view key) const noexcept;

  bool operator==(const AudioStation&) const = default;
};

struct AudioProcessingChain {
  std::vector<AudioStation> stations;
  bool bypass = false;

  bool operator==(const AudioProcessingChain&) const = default;
};

// ---------------------------------------------------------------- project

enum class TrackType : std::uint8_t { video, audio, adjustment, text, other };

struct Settings {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  double fps = 30;

  bool operator==(const Settings&) const = default;
};

struct Track {
  std::string id;
  TrackType type = TrackType::video;
  std::string name;
  std::vector<Clip> clips;
  bool disabled = false;
  std::optional<double> volume;
  std::optional<double> pan;
  bool solo = false;
  std::optional<AudioProcessingChain> processing;

  bool operator==(const Track&) const = default;
};

struct Timeline {
  std::vector<Track> tracks;

  bool operator==(const Timeline&) const = default;
};

struct LoopRegion {
  std::optional<double> in;
  std::optional<double> out;
  bool enabled = false;

  bool operator==(const LoopRegion&) const = default;
};

struct MediaPick {
  std::string name;
  std::string abs_path;

  bool operator==(const MediaPick&) const = default;
};

struct MediaSources {
  std::optional<std::string> folder;
  std::vector<MediaPick> picks;

  bool operator==(const MediaSources&) const = default;
};

struct Project {
  std::string id;
  std::string name;
  Timeline timeline;
  Settings settings;
  std::optional<MediaSources> media_sources;  // "strandelMediaSources"
  std::optional<LoopRegion> loop;

  // Reads a whole document text. The error is one of the three load messages
  // ("geen geldige JSON: ...", "geen Strandel-project: ...", "project niet te
  // lezen: ..."). All or nothing.
  static std::expected<Project, std::string> from_json(std::string_view text);

  // Typed reading of an already parsed value (no choice of the project value);
  // the error is the bare failure detail.
  static std::expected<Project, std::string> from_value(const JsonValue& value);

  bool operator==(const Project&) const = default;
};

}  // namespace strandel::model
