#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmoor::audio {

// Records the audio service hands to the engine (read) and gets back (written).
// Readers take a JSON object, or an array with one element per field in
// declared order; unknown, repeated (text form) or wrongly typed keys are errors.

struct SessionConfig {
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> buffer_frames;
};

struct TrackParamsUpdate {
  std::optional<double> pitch;
  std::optional<bool> reverse;
  std::optional<double> volume;
  std::optional<double> pan;
  std::optional<bool> mute;
  std::optional<bool> solo;
};

struct SynthEventNote {
  std::int32_t pitch = 0;
  double velocity = 0;
  double beat_position = 0;
  double duration_beats = 0;
};

struct TrackInfo {
  std::string track_id;
  double duration_sec = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t frames = 0;
};

struct EngineState {
  bool is_playing = false;
  bool is_recording = false;
  double position_sec = 0;
  std::uint32_t sample_rate = 0;
  std::optional<std::string> recording_track_id;
};

struct Meter {
  double peak = 0;
  double rms = 0;
};

struct MetersFrame {
  Meter master;
  std::map<std::string, Meter> tracks;
  double input_peak = 0;
};

// Not JSON: what `stop_recording` hands back.
struct RecordingResult {
  std::string track_id;
  std::string path;
  std::uint32_t frames = 0;
  double duration_sec = 0;
  // The file reached its length limit; it holds every sample up to the limit.
  bool truncated = false;
  // Input frames that never reached the file (the writer fell behind); the
  // file still holds every sample it was given, `frames` of them.
  std::uint32_t lost_frames = 0;
};

std::expected<SessionConfig, std::string> read_session_config(const nlohmann::ordered_json& value);
std::expected<TrackParamsUpdate, std::string> read_track_params_update(const nlohmann::ordered_json& value);
std::expected<SynthEventNote, std::string> read_synth_event_note(const nlohmann::ordered_json& value);
// Same, from text (strict parse: a repeated key is refused).
std::expected<SessionConfig, std::string> parse_session_config(std::string_view text);
std::expected<TrackParamsUpdate, std::string> parse_track_params_update(std::string_view text);
std::expected<SynthEventNote, std::string> parse_synth_event_note(std::string_view text);

// Written records: objects with sorted keys.
nlohmann::json to_json(const TrackInfo& v);
nlohmann::json to_json(const EngineState& v);
nlohmann::json to_json(const Meter& v);
nlohmann::json to_json(const MetersFrame& v);

}  // namespace quillmoor::audio
