#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Read-back RGBA pictures as the encoders' BT.709 video-range 4:2:0 planes,
// converted on the CPU: on a software rasteriser that costs a fraction of
// the extra GPU passes that would do it.
namespace player::gpu {

// Where the samples go: luma rows of `y_stride` bytes; chroma rows of
// `c_stride` bytes, a Cb (Cr) sample every `c_step` bytes from `cb` (`cr`),
// so that planar (step 1) and interleaved (step 2) layouts are written alike.
struct Planes {
  std::uint8_t* y;
  std::size_t y_stride;
  std::uint8_t* cb;
  std::uint8_t* cr;
  std::size_t c_stride;
  std::size_t c_step;
};

// Each luma sample of its pixel and each chroma sample of its 2×2 block's
// mean colour, rounded to the nearest; an odd last row or column is left
// out. `rgba` holds W·H pixels, alpha ignored.
void rgba_to_yuv420(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                    const Planes& out);

}  // namespace player::gpu
