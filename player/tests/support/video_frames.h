#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "decode/frame.h"
#include "support/run_command.h"

// Decoded-frame records made from raw planes, as the decoder threads hand
// them over, and raw planes of one testsrc2 picture from the ffmpeg program.
namespace player::testing {

// Planes as one buffer: luma rows, then interleaved chroma rows, no padding.
inline decode::Frame frame_from(const std::vector<std::uint8_t>& bytes, int w, int h, bool ten_bit) {
  decode::Frame frame;
  frame.layout = ten_bit ? decode::kP010 : decode::kNv12;
  AVFrame* f = av_frame_alloc();
  f->format = ten_bit ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
  f->width = w;
  f->height = h;
  if (av_frame_get_buffer(f, 32) < 0) std::abort();
  frame.picture.reset(f);
  const int sample = ten_bit ? 2 : 1;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const std::size_t luma_row = static_cast<std::size_t>(w) * sample;
  const std::size_t chroma_row = static_cast<std::size_t>(cw) * 2 * sample;
  if (bytes.size() < luma_row * h + chroma_row * ch) return frame;
  for (int y = 0; y < h; ++y) std::memcpy(f->data[0] + y * f->linesize[0], bytes.data() + y * luma_row, luma_row);
  const auto* chroma = bytes.data() + luma_row * h;
  for (int y = 0; y < ch; ++y) std::memcpy(f->data[1] + y * f->linesize[1], chroma + y * chroma_row, chroma_row);
  return frame;
}

// One w × h testsrc2 picture in `pix_fmt` through `filters` (BT.709 matrix).
inline std::vector<std::uint8_t> testsrc2(int w, int h, const std::string& range, const std::string& pix_fmt) {
  const auto result = quillmoor::testing::run_command(
      "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
      ":rate=1 -frames:v 1 -vf scale=out_color_matrix=bt709:out_range=" + range + ",format=" + pix_fmt +
      " -f rawvideo pipe:1 2>/dev/null");
  EXPECT_EQ(result.exit_code, 0);
  return {result.out.begin(), result.out.end()};
}

}  // namespace player::testing
