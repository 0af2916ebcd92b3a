#pragma once

#include <cstdint>
#include <memory>

struct AVFrame;

// Decoded video pictures in the two layouts the compositor uploads: NV12
// (8-bit) and P010LE (10-bit values in 16-bit words), with the colour
// description its shader needs.
namespace player::decode {

struct FreeFrame {
  void operator()(AVFrame* frame) const;
};
using FramePtr = std::unique_ptr<AVFrame, FreeFrame>;

enum Transfer : std::uint8_t { kSdr = 0, kPq = 1, kHlg = 2 };
enum Layout : std::uint8_t { kNv12 = 0, kP010 = 1 };

struct Frame {
  double time = 0;       // seconds of source time
  FramePtr picture;      // NV12 or P010LE, buffers of its own
  float kr = 0.2126f;    // luma coefficient of red
  float kb = 0.0722f;    // luma coefficient of blue
  std::uint8_t transfer = kSdr;
  bool full_range = false;
  std::uint8_t layout = kNv12;
};

}  // namespace player::decode
