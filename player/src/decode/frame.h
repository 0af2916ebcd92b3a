#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVFrame;
struct SwsContext;

// Decoded video pictures in the two layouts the compositor uploads: NV12
// (8-bit) and P010LE (10-bit values in 16-bit words), with the colour
// description its shader needs.
namespace player::decode {

struct FreeFrame {
  void operator()(AVFrame* frame) const;
};
using FramePtr = std::unique_ptr<AVFrame, FreeFrame>;

// The quarter turn and mirror that stand a picture upright, from its
// stream's display matrix: a source point (u, v), y down, goes to
// (a·u + c·v, b·u + d·v); each entry -1, 0 or 1.
struct Turn {
  std::int8_t a = 1, b = 0, c = 0, d = 1;
  bool identity() const { return a == 1 && b == 0 && c == 0 && d == 1; }
  bool sideways() const { return a == 0; }  // width and height trade places
  bool operator==(const Turn&) const = default;
};

// The display matrix (nine 16.16 values, FFmpeg's layout) snapped to the
// nearest quarter turn with or without a mirror; identity when it is unusable.
Turn turn_of(const std::int32_t* matrix);

enum Transfer : std::uint8_t { kSdr = 0, kPq = 1, kHlg = 2 };
enum Layout : std::uint8_t { kNv12 = 0, kP010 = 1 };

struct Frame {
  double time = 0;       // seconds of source time
  FramePtr picture;      // NV12 or P010LE, read-only while held (its luma may be the codec's)
  float kr = 0.2126f;    // luma coefficient of red
  float kb = 0.0722f;    // luma coefficient of blue
  std::uint8_t transfer = kSdr;
  bool full_range = false;
  std::uint8_t layout = kNv12;
  Turn turn;           // how it is shown upright
  float sar = 1;       // width of one sample against its height

  int width() const;
  int height() const;
  // The two planes: luma, then interleaved chroma.
  const std::uint8_t* plane(int index) const;
  int stride(int index) const;
};

struct PicturePool;

// One decoder thread's scaler, kept while format and size stay the same,
// and the picture buffers it converts into, reused once their frames are
// gone (a fresh allocation a frame costs more in page faults than the copy).
class ScalerCache {
 public:
  ScalerCache() = default;
  ScalerCache(const ScalerCache&) = delete;
  ScalerCache& operator=(const ScalerCache&) = delete;
  ~ScalerCache();

  // The scaler for these formats and size, made anew when any differs;
  // on failure the previous entry stays.
  std::expected<SwsContext*, std::string> get(AVPixelFormat from, int width, int height, AVPixelFormat to);
  // An empty picture of this format and size, laid out as av_frame_get_buffer
  // with 32-byte alignment lays it out; it may outlive the cache.
  std::expected<FramePtr, std::string> picture(AVPixelFormat format, int width, int height);
  // The same for NV12 with only its chroma plane in the buffer: the luma is
  // someone else's, held by reference.
  std::expected<FramePtr, std::string> chroma(int width, int height);

 private:
  std::expected<FramePtr, std::string> lay_out(AVPixelFormat format, int width, int height, bool luma);

  std::shared_ptr<PicturePool> pool_;
  SwsContext* scaler_ = nullptr;
  AVPixelFormat from_ = AV_PIX_FMT_NONE;
  AVPixelFormat to_ = AV_PIX_FMT_NONE;
  int width_ = 0;
  int height_ = 0;
};

// Luma coefficients {Kr, Kb} of a frame's colour space (guessed from the
// primaries and height when the space names no matrix).
std::pair<float, float> coefficients(AVColorSpace space, AVColorPrimaries primaries, int height);

// A deep copy of a software frame: same format and size, buffers aligned
// to 32 bytes, picture and properties copied.
std::expected<FramePtr, std::string> copy_frame(const AVFrame& source);

// An owned, uploadable copy of the codec's frame; the source is untouched.
std::expected<Frame, std::string> to_uploadable(double time, const AVFrame& source, ScalerCache& cache);

}  // namespace player::decode
