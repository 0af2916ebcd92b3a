#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillmoor/base/clock.h"
#include "quillmoor/base/error.h"
#include "quillmoor/runtime/semaphore.h"

namespace quillmoor {

class Core;

namespace analysis {

// At most 1000 linear peaks (0..1) from the "Peak_level" lines that the
// waveform run prints; runs of ceil(n/1000) values reduce to their largest.
Result<std::vector<double>> waveform_peaks(std::string_view output);

// --- frames ----------------------------------------------------------------

inline constexpr std::size_t kMaxFrames = 300;
inline constexpr std::size_t kMaxFrameBytes = 2'097'152;

// What a page asks of a frame extraction. Ranges are checked by the
// extraction itself, not by the reader.
struct FrameOptions {
  double fps = 0;
  double start = 0;
  std::optional<double> end;
  std::uint32_t max_width = 0;
};

// The strict reader: an object of the four keys ("fps" and "maxWidth"
// required, "start" a number when given, "end" a number or null), or an array
// of exactly the four values in that order. "maxWidth" must be written as an
// integer. Nothing on any other shape.
std::optional<FrameOptions> read_frame_options(const nlohmann::ordered_json& value);

// The video filter of an extraction: `fps` frames a second on a grid that
// starts at `start`, each the picture shown at its time (the last frame that
// starts at or before it), fitting a `size` square with even sides as shown
// (square pixels). "Number out of range" outside 0.01..60 fps or 64..4096
// pixels.
Result<std::string> frame_filter(double fps, double size, double start = 0);

// The picture as shown: a stretch by the sample aspect, so that each pixel is
// square, before any fit.
inline constexpr std::string_view kSquarePixels = "scale=iw*sar:ih,setsar=1";

// The pictures of an image2pipe run: pieces ending at each FF D9, each
// beginning FF D8, at most 2 MiB, 1 to 300 of them covering the whole output.
Result<std::vector<std::string>> split_frames(std::string_view output);

// --- clip synchronisation ---------------------------------------------------

// The loudness envelope of 1 kHz little-endian float samples: the largest
// magnitude of each group of five (200 values a second).
Result<std::vector<double>> envelope(std::string_view samples);

// In-place iterative radix-2 transform of equally long power-of-two arrays;
// the inverse divides by the length.
void fft(std::vector<double>& re, std::vector<double>& im, bool inverse);

struct Match {
  double offset = 0;      // seconds: when the sound occurs in the second clip minus in the first
  double confidence = 0;  // 0..1
};

// Cross-correlates two envelopes (200 values a second).
Match correlate(const std::vector<double>& first, const std::vector<double>& second);

// How far apart two recordings of one sound are: {"confidence","durations",
// "offset"}. Holds a heavy permit throughout; the correlation runs on
// `blocking`.
boost::asio::awaitable<Result<nlohmann::json>> sync_clips(Core core, std::string origin, std::string token_hash,
                                                          std::string first, std::string second,
                                                          boost::asio::any_io_executor blocking);

}  // namespace analysis

// The frame sessions of the app: the pictures of recent extractions, kept in
// memory for the page to read one by one.
class Analysis {
 public:
  static constexpr std::size_t kMaxSessions = 8;
  static constexpr std::size_t kMaxBytes = 67'108'864;

  Analysis() = default;
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;

  // Probes the source, runs one extraction and stores its pictures as a new
  // session; gives {"count","frames","sessionId"}. `permit` is held until
  // the extraction ends.
  static boost::asio::awaitable<Result<nlohmann::json>> extract(Core core, std::string origin,
                                                                std::string token_hash, std::string media_name,
                                                                analysis::FrameOptions options,
                                                                runtime::Permit permit);

  // One picture of a session, by "<session id>/frame_<index>.jpg". Blocking:
  // it reopens the source to check that it has not changed.
  Result<std::string> frame(const Core& core, std::string_view origin, std::string_view token_hash,
                            std::string_view path);

  std::size_t session_count() const;

 private:
  struct Frames {
    std::string origin;
    std::string grant;
    std::string file;
    std::string version;
    std::vector<std::string> frames;
    std::size_t bytes = 0;
    MonoTime last_use;
  };
  void admit(std::string id, Frames frames, MonoTime now);

  mutable std::mutex mutex_;
  std::map<std::string, Frames> sessions_;
};

}  // namespace quillmoor
