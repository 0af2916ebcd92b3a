#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// The settings of one export and the reports that travel back from the
// export thread to the event loop.
namespace player::exporter {

struct Options {
  std::optional<std::uint64_t> video_bitrate;  // bits per second; bitrate mode only
  std::optional<double> fps;                   // none: the project's rate
  bool loop_only = false;
  double loop_in = 0;
  double loop_out = 0;
  std::filesystem::path output;
  std::optional<std::uint32_t> crf;  // constant-rate mode only
  std::uint64_t audio_bitrate = 192'000;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;  // none: the project's size
  bool hevc = false;
  bool mute_audio = false;

  bool operator==(const Options&) const = default;
};

// Frames finished so far out of the export's total.
struct Progress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// What the export thread puts into its queue: counts, then one end.
struct Done {
  std::filesystem::path path;
};
struct Failed {
  std::string error;
};
using Report = std::variant<Progress, Done, Failed>;

}  // namespace player::exporter
