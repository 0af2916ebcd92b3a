#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillmoor/base/error.h"

// The "options" object of a page's "export" command: how the exported MP4 is
// named and encoded, and the smaller object the player receives.
namespace quillmoor::player_export {

// The defaults of the options object.
inline std::string crf() { return "crf"; }            // the default "mode"
inline std::string h264() { return "h264"; }          // the default "codec"
inline std::string video_rate() { return "8M"; }      // the default "videoBitrate"
inline std::string original() { return "original"; }  // the default "fps" and "resolution"
inline constexpr std::string_view kAudioRate = "192k";  // when "audioBitrate" is absent or null

inline constexpr std::size_t kMaxFileNameBytes = 180;

// The object as the page sends it, every default filled in.
struct Options {
  std::string name;
  std::string codec = h264();
  std::string mode = player_export::crf();
  std::uint32_t crf = 23;
  std::string video_bitrate = video_rate();
  std::optional<std::string> audio_bitrate;
  std::string fps = original();
  std::string resolution = original();
  bool mute_audio = false;
  bool loop_only = false;
  bool two_pass = false;
  bool normalize_audio = false;
  std::optional<std::string> preset;

  // Only the shape: known keys, each once, each of its own JSON type, "name"
  // present. Any other object gives "Invalid export options".
  static Result<Options> read(const nlohmann::ordered_json& value);
};

// What a valid options object gives: the file to publish, and the nine-key
// object ("audioBitrate", "codec", "crf", "fps", "loopOnly", "mode",
// "muteAudio", "resolution", "videoBitrate") that replaces the command's
// "options" on its way to the player.
struct Normalized {
  std::string file_name;
  nlohmann::json options;
};

// Checks one options value (JSON null when the command has no "options").
// Pure: no file, no state. Every refusal is 400 "invalid_request".
Result<Normalized> options(const nlohmann::ordered_json& value);
Result<Normalized> options(const nlohmann::json& value);

// One rate string: 2 to 13 bytes, ASCII digits and "." then the unit byte,
// a decimal number from `low` to `high` inclusive; else "Invalid export bitrate".
Status rate(std::string_view text, char unit, double low, double high);

}  // namespace quillmoor::player_export
