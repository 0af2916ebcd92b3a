#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run_command.h"

// What the ffmpeg tools read back from an exported file.
namespace player::test {

// ffprobe's streams (frames counted) and format; null when it cannot read the file.
inline nlohmann::json probe(const std::filesystem::path& file) {
  const auto r = quillmoor::testing::run_command("ffprobe -v error -count_frames -show_streams -show_format -of json '" +
                                                 file.string() + "' 2>/dev/null");
  if (r.exit_code != 0) return nullptr;
  return nlohmann::json::parse(r.out);
}

// Frame n of the video stream as packed RGB, 3 bytes a pixel; empty when missing.
inline std::vector<std::uint8_t> frame_rgb(const std::filesystem::path& file, int n) {
  const auto r = quillmoor::testing::run_command(
      "ffmpeg -nostdin -v error -i '" + file.string() + "' -vf 'select=eq(n\\," + std::to_string(n) +
      ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  if (r.exit_code != 0) return {};
  return {r.out.begin(), r.out.end()};
}

// The audio stream decoded to interleaved stereo floats at 48 kHz.
inline std::vector<float> audio_pcm(const std::filesystem::path& file) {
  const auto r = quillmoor::testing::run_command("ffmpeg -nostdin -v error -i '" + file.string() +
                                                 "' -map 0:a -f f32le -ac 2 -ar 48000 - 2>/dev/null");
  std::vector<float> samples(r.exit_code == 0 ? r.out.size() / sizeof(float) : 0);
  if (!samples.empty()) std::memcpy(samples.data(), r.out.data(), samples.size() * sizeof(float));
  return samples;
}

// The RMS level of both channels over frames [from, from + n).
inline double rms(const std::vector<float>& stereo, std::size_t from, std::size_t n) {
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t k = from * 2; k < (from + n) * 2 && k < stereo.size(); ++k, ++count) sum += stereo[k] * stereo[k];
  return count ? std::sqrt(sum / static_cast<double>(count)) : 0;
}

}  // namespace player::test
