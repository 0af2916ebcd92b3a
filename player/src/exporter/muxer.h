#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "decode/frame.h"
#include "exporter/options.h"
#include "exporter/yuv_grade.h"
#include "platform/codecs.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVRational;
struct SwsContext;

// The MP4 file of an export: the video encoder (H.264 or HEVC), the AAC
// encoder at 48 kHz stereo, the scaler from the composited RGBA canvas to
// the encoder's format and size, and the queue that cuts mixed samples into
// encoder frames. Used by one thread at a time (the export's encoder thread).
namespace player::exporter {

inline constexpr int kAudioRate = 48'000;

// The video bit rate for a size, rate and optional crf (at least 500 kbit/s).
std::uint64_t video_bitrate(std::uint32_t width, std::uint32_t height, double fps, std::optional<std::uint32_t> crf);

// The encoder options of a candidate in quality mode; "crf" joins them for
// the x264 and x265 encoders when a crf is given.
platform::Dictionary quality_options(const platform::Candidate& candidate, std::optional<std::uint32_t> crf);

// Moves every packet an encoder has ready into the file. Stops quietly when
// the encoder wants more input or has ended; any other receive error ends it
// with "{prefix}: {}". Packets get the stream index and, for video, a
// duration of at least 1, and are rescaled from one time base to the other.
using PacketFn = std::function<int(AVPacket*)>;
std::expected<void, std::string> drain(const PacketFn& receive, const PacketFn& write, int stream_index,
                                       AVRational from, AVRational to, bool video);

// Fills an audio frame of the encoder's format from interleaved stereo
// samples; samples past the end are silence, values are clamped to [-1, 1].
// False for a sample format it cannot write (the frame is then silent).
bool fill_audio(AVFrame& frame, std::span<const float> samples);

struct MuxerSetup {
  std::filesystem::path output;
  std::uint32_t width = 2;  // output size
  std::uint32_t height = 2;
  std::uint32_t canvas_width = 2;
  std::uint32_t canvas_height = 2;
  double fps = 30;
};

class Muxer {
 public:
  // Opens the file, the encoders and streams and writes the header.
  static std::expected<std::unique_ptr<Muxer>, std::string> create(const MuxerSetup& setup, const Options& options);
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // One composited canvas (rows of canvas width × 4 bytes, packed) as frame pts.
  std::expected<void, std::string> encode_picture(std::span<const std::uint8_t> rgba, std::int64_t pts);
  std::expected<void, std::string> drain_video();
  // Whether encode_nv12 can take a picture: the encoder takes 4:2:0 at the
  // canvas size.
  bool takes_nv12() const;
  // A decoded 8-bit NV12 picture of the output size, encoded as it is.
  std::expected<void, std::string> encode_nv12(const decode::Frame& frame, std::int64_t pts);
  // Layers drawn on the processor, the caption over them (`draw_yuv`).
  std::expected<void, std::string> encode_scene(const YuvScene& scene, std::int64_t pts);

  bool has_audio() const { return audio_ != nullptr; }
  // Appends interleaved stereo samples and encodes every full frame of them.
  std::expected<void, std::string> push_audio(std::span<const float> samples);
  // Encodes exactly n sample frames of interleaved samples.
  std::expected<void, std::string> encode_audio(std::span<const float> samples, int n);
  std::expected<void, std::string> drain_audio();
  // Sample frames per encoder frame.
  int frame_size() const;
  std::int64_t audio_pts() const { return audio_pts_; }

  // Flushes both encoders and writes the trailer.
  std::expected<void, std::string> finish();

  const AVCodecContext& video_encoder() const { return *video_; }

 private:
  Muxer() = default;

  AVFormatContext* output_ = nullptr;
  AVCodecContext* video_ = nullptr;
  AVCodecContext* audio_ = nullptr;
  SwsContext* scaler_ = nullptr;
  AVFrame* picture_ = nullptr;  // the encoder's format, reused frame to frame
  std::vector<float> audio_queue_;
  std::int64_t audio_pts_ = 0;
  std::uint32_t canvas_width_ = 0;
  std::uint32_t canvas_height_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;

  std::expected<void, std::string> send_picture(std::int64_t pts);
  std::expected<void, std::string> send(AVFrame& picture, std::int64_t pts);
  // An 8-bit NV12 picture of the output size, which the encoder takes at the canvas size.
  bool takes(const decode::Frame& frame) const;
};

}  // namespace player::exporter
