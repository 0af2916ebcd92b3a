/*
 * Turns the export options a client sends as JSON into a checked, complete set, or into the first
 * error found. Options::read only matches keys and JSON types; options() then judges the values
 * with the help of rate(), frame_rate_ok() and resolution_ok(), and returns the file name apart
 * from the settings. Text that passes is handed on as it was given, not reformatted.
 */
#include "quillmoor/player/export_options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <set>

#include "quillmoor/grants/grants.h"

namespace quillmoor::player_export {
namespace {

using Json = nlohmann::ordered_json;

constexpr Error kInvalidOptions = Error::invalid("Invalid export options");
constexpr Error kInvalidFilename = Error::invalid("Invalid export filename");
constexpr Error kInvalidQuality = Error::invalid("Invalid export codec or quality");
constexpr Error kInvalidBitrate = Error::invalid("Invalid export bitrate");
constexpr Error kUnsupported =
    Error::invalid("Native export does not support two-pass encoding or audio normalization");
constexpr Error kInvalidPreset = Error::invalid("Invalid export preset");
constexpr Error kInvalidFps = Error::invalid("Invalid export frame rate");
constexpr Error kInvalidResolution = Error::invalid("Invalid export resolution");

constexpr std::array<std::string_view, 9> kPresets = {
    "ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower", "veryslow"};

constexpr std::uint32_t kMaxSide = 4096;
constexpr std::uint64_t kMaxPixels = 8'847'360;

// A whole text as a double, the way a number is written in a decimal string
// (an optional sign, digits with an optional point, an optional exponent).
std::optional<double> decimal(std::string_view text) {
  // from_chars takes a minus sign but no plus, so one plus is removed by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text left over after the number refuses the whole, as in "12x", and so does a value out of
  // range, such as "1e400". The words "inf" and "nan" do parse, which is why callers test for a
  // finite value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An unsigned 32-bit decimal integer: an optional "+", then digits only.
std::optional<std::uint32_t> u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 32 bits, from "4294967296" on, ends here through ec instead of wrapping
  // round.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool read_string(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_optional_string(const Json& v, std::optional<std::string>& out) {
  // An explicit null means the same as leaving the member out, unlike in read_string, where it is
  // an error.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read_crf(const Json& v, std::uint32_t& out) {
  // The library keeps signed and unsigned integers apart, so a non-negative signed one is accepted
  // too. A float such as 23.0 is refused.
  if (!v.is_number_unsigned()) {
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0) return false;
  }
  const std::uint64_t n = v.get<std::uint64_t>();
  // Must come before the cast, which would turn 4294967319 into an acceptable 23.
  if (n > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

// False stands for a wrong type as well as for an unknown key; Options::read answers both with the
// same error.
bool member(Options& o, const std::string& key, const Json& v) {
  if (key == "name") return read_string(v, o.name);
  if (key == "codec") return read_string(v, o.codec);
  if (key == "mode") return read_string(v, o.mode);
  if (key == "crf") return read_crf(v, o.crf);
  if (key == "videoBitrate") return read_string(v, o.video_bitrate);
  if (key == "audioBitrate") return read_optional_string(v, o.audio_bitrate);
  if (key == "fps") return read_string(v, o.fps);
  if (key == "resolution") return read_string(v, o.resolution);
  if (key == "muteAudio") return read_bool(v, o.mute_audio);
  if (key == "loopOnly") return read_bool(v, o.loop_only);
  if (key == "twoPass") return read_bool(v, o.two_pass);
  if (key == "normalizeAudio") return read_bool(v, o.normalize_audio);
  if (key == "preset") return read_optional_string(v, o.preset);
  return false;  // not a known key
}

bool frame_rate_ok(std::string_view fps) {
  if (fps == "original") return true;
  auto value = decimal(fps);
  // Both ends are included: "29.97" and "60" pass, "0.5" and "120" do not.
  return value && std::isfinite(*value) && *value >= 1 && *value <= 60;
}

bool resolution_ok(std::string_view resolution) {
  if (resolution == "original") return true;
  // The split is at the first "x", so "1920x1080x2" leaves "1080x2" as the height, which u32
  // refuses.
  const auto x = resolution.find('x');
  if (x == std::string_view::npos) return false;
  auto width = u32(resolution.substr(0, x));
  auto height = u32(resolution.substr(x + 1));
  if (!width || !height) return false;
  if (*width < 2 || *width > kMaxSide || *height < 2 || *height > kMaxSide) return false;
  // The side limits alone would let 4096x4096 through. The pixel limit stops it: 4096x2160 is
  // exactly 8847360 and passes, 4096x2161 does not.
  return std::uint64_t{*width} * *height <= kMaxPixels;
}

}  // namespace

Result<Options> Options::read(const Json& value) {
  if (!value.is_object()) return fail(kInvalidOptions);
  Options o;
  bool has_name = false;
  std::set<std::string, std::less<>> seen;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // A repeated key refuses the object, so it never matters which of the two values would win.
    if (!seen.insert(it.key()).second) return fail(kInvalidOptions);
    if (!member(o, it.key(), it.value())) return fail(kInvalidOptions);
    if (it.key() == "name") has_name = true;
  }
  // The name is the one required member; others that are left out keep the defaults of Options.
  if (!has_name) return fail(kInvalidOptions);
  return o;
}

// Checks a number followed directly by its unit, such as "8M" or "192k", with both limits
// included. Allowing digits and points only keeps signs, exponents and "inf" away from decimal(),
// and decimal() in turn refuses "1.2.3".
Status rate(std::string_view text, char unit, double low, double high) {
  if (text.size() < 2 || text.size() > 13 || text.back() != unit) return fail(kInvalidBitrate);
  const std::string_view number = text.substr(0, text.size() - 1);
  for (char c : number)
    if (!(c >= '0' && c <= '9') && c != '.') return fail(kInvalidBitrate);
  auto value = decimal(number);
  if (!value || !std::isfinite(*value) || *value < low || *value > high) return fail(kInvalidBitrate);
  return {};
}

Result<Normalized> options(const Json& value) {
  auto read = Options::read(value);
  if (!read) return fail(read.error());
  const Options& o = *read;

  std::string file_name = o.name;
  // The suffix goes on before the checks, so they see the name that will be used and the length
  // limit includes it. The comparison is case-sensitive: "clip.MP4" becomes "clip.MP4.mp4".
  if (!file_name.ends_with(".mp4")) file_name += ".mp4";
  if (auto ok = grants::validate_relative(file_name); !ok) return fail(ok.error());
  if (file_name.find('/') != std::string::npos || file_name.size() > kMaxFileNameBytes)
    return fail(kInvalidFilename);

  // The crf and the video bitrate are both checked whatever the mode, since both are passed on.
  // The crf is unsigned, so only its upper limit needs a test.
  if ((o.codec != "h264" && o.codec != "h265") || (o.mode != "crf" && o.mode != "bitrate") || o.crf > 51)
    return fail(kInvalidQuality);
  if (auto ok = rate(o.video_bitrate, 'M', 0.1, 100); !ok) return fail(ok.error());
  const std::string audio = o.audio_bitrate.value_or(std::string(kAudioRate));
  if (auto ok = rate(audio, 'k', 32, 512); !ok) return fail(ok.error());
  if (o.two_pass || o.normalize_audio) return fail(kUnsupported);
  if (o.preset && std::find(kPresets.begin(), kPresets.end(), *o.preset) == kPresets.end())
    return fail(kInvalidPreset);
  if (!frame_rate_ok(o.fps)) return fail(kInvalidFps);
  if (!resolution_ok(o.resolution)) return fail(kInvalidResolution);

  // Members the client left out appear here with their defaults, so Export::start can read
  // loopOnly from the result.
  nlohmann::json normalized = nlohmann::json::object();
  normalized["audioBitrate"] = audio;
  normalized["codec"] = o.codec;
  normalized["crf"] = o.crf;
  normalized["fps"] = o.fps;
  normalized["loopOnly"] = o.loop_only;
  normalized["mode"] = o.mode;
  normalized["muteAudio"] = o.mute_audio;
  normalized["resolution"] = o.resolution;
  normalized["videoBitrate"] = o.video_bitrate;
  return Normalized{std::move(file_name), std::move(normalized)};
}

// The conversion to the ordered type selects the overload above, so both kinds of JSON pass the
// same checks.
Result<Normalized> options(const nlohmann::json& value) { return options(Json(value)); }

}  // namespace quillmoor::player_export
