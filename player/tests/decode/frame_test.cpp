/*
 * Checks what to_uploadable makes of decoded frames: an NV12 or P010 picture with its colour
 * numbers, its time and luma that may be shared with the source. The first test encodes small real
 * files with ffmpeg and decodes one frame of each through plain libav, so the expected values do
 * not rest on the player's own decoder. The other two build YUV420P frames in memory, where each
 * sample is known. A ScalerCache goes into each conversion, and the last test lets frames outlive
 * it to prove that they own or share their buffers properly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>
#include <random>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "decode/frame.h"
#include "support/ffmpeg_fixture.h"

namespace player::decode {
namespace {

// The first decoded frame of a file, straight from libav (no player code).
FramePtr first_frame(const std::filesystem::path& path) {
  // A failed open leaves this pointer null and frees what it had allocated, so the early return
  // has nothing to close.
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return nullptr;
  FramePtr frame(av_frame_alloc());
  AVCodecContext* codec = nullptr;
  if (avformat_find_stream_info(format, nullptr) >= 0) {
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* decoder = index >= 0 ? avcodec_find_decoder(format->streams[index]->codecpar->codec_id) : nullptr;
    if (decoder != nullptr) {
      codec = avcodec_alloc_context3(decoder);
      avcodec_parameters_to_context(codec, format->streams[index]->codecpar);
      if (avcodec_open2(codec, decoder, nullptr) >= 0) {
        AVPacket* packet = av_packet_alloc();
        bool got = false;
        // The decoder answers with a negative code while it still wants input, so the loop goes on
        // until a picture comes out or the file ends. Unreferencing the packet right after sending
        // it is fine because the decoder holds its own reference.
        while (!got && av_read_frame(format, packet) >= 0) {
          if (packet->stream_index == index) avcodec_send_packet(codec, packet);
          av_packet_unref(packet);
          got = avcodec_receive_frame(codec, frame.get()) >= 0;
        }
        // The test files hold a single picture, which a decoder with delay may keep back until the
        // end of the stream. The null packet starts draining and brings it out.
        if (!got) {
          avcodec_send_packet(codec, nullptr);
          got = avcodec_receive_frame(codec, frame.get()) >= 0;
        }
        av_packet_free(&packet);
        if (!got) frame.reset();
      }
    }
  }
  // Accepts a null context, so the paths that never opened a decoder come through here too. The
  // frame has its own references to its buffers and stays valid after the decoder is gone.
  avcodec_free_context(&codec);
  avformat_close_input(&format);
  return frame;
}

TEST(ToUploadable, ColourDescriptionLayoutAndRangeOfRealFiles) {
  struct Case {
    const char* what;
    const char* extension;
    std::string arguments;
    // The weights of red and blue in luma; green's is 1 - kr - kb. BT.601 has 0.299 and 0.114,
    // BT.709 0.2126 and 0.0722, BT.2020 0.2627 and 0.0593.
    float kr, kb;
    // 1 for the PQ curve (smpte2084), 2 for HLG (arib-std-b67) and 0 for the rest, SMPTE 428 among
    // them.
    std::uint8_t transfer;
    std::uint8_t layout;
    bool full_range;
  };
  const std::string src = "-f lavfi -i testsrc2=size=";
  // Without a matrix tag the weights follow the primaries if those are tagged, else the height:
  // 576 and 48 lines give BT.601, 720 gives BT.709, while 48 lines with bt2020 primaries give
  // BT.2020. The HLG and SMPTE 428 cases are 48 lines high yet expect BT.709, so an explicit
  // matrix tag wins over the height.
  const std::vector<Case> cases{
      {"untagged 576 lines", "mp4", src + "720x576 -frames:v 1 -c:v libx264 -pix_fmt yuv420p", 0.299f, 0.114f, 0, 0,
       false},
      {"untagged 720 lines", "mp4", src + "1280x720 -frames:v 1 -c:v libx264 -pix_fmt yuv420p", 0.2126f, 0.0722f, 0, 0,
       false},
      {"untagged with bt2020 primaries", "mp4",
       src + "64x48 -frames:v 1 -c:v libx264 -pix_fmt yuv420p -color_primaries bt2020", 0.2627f, 0.0593f, 0, 0, false},
      {"10-bit HDR10", "mp4",
       src + "64x48 -frames:v 1 -c:v libx265 -x265-params log-level=error -pix_fmt yuv420p10le -colorspace bt2020nc "
             "-color_primaries bt2020 -color_trc smpte2084",
       0.2627f, 0.0593f, 1, 1, false},
      {"HLG", "mp4", src + "64x48 -frames:v 1 -c:v libx264 -pix_fmt yuv420p -colorspace bt709 -color_trc arib-std-b67",
       0.2126f, 0.0722f, 2, 0, false},
      {"SMPTE 428", "mp4", src + "64x48 -frames:v 1 -c:v libx264 -pix_fmt yuv420p -colorspace bt709 -color_trc smpte428",
       0.2126f, 0.0722f, 0, 0, false},
      {"MJPEG full range", "avi", src + "64x48 -frames:v 1 -c:v mjpeg -pix_fmt yuvj420p", 0.299f, 0.114f, 0, 0, false},
      {"yuv422p10le", "mkv", src + "64x48 -frames:v 1 -c:v ffv1 -pix_fmt yuv422p10le", 0.299f, 0.114f, 0, 1, false},
      {"yuv444p", "mkv", src + "64x48 -frames:v 1 -c:v ffv1 -pix_fmt yuv444p", 0.299f, 0.114f, 0, 0, false},
  };
  test::MediaRoot root;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Raises n here, so that make on the next line writes to the same number and extension.
    const auto path = root.path(++n, c.extension);
    ASSERT_EQ(root.make(n, c.extension, c.arguments), "");
    FramePtr source = first_frame(path);
    ASSERT_TRUE(source);
    // Kept from before the conversion, for the check that the source is unchanged and for the one
    // on shared luma.
    const int source_format = source->format;
    ScalerCache cache;
    auto frame = to_uploadable(1.5, *source, cache);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(source->format, source_format) << "the source stays as it was";
    EXPECT_EQ(frame->time, 1.5);
    EXPECT_EQ(frame->kr, c.kr);
    EXPECT_EQ(frame->kb, c.kb);
    EXPECT_EQ(frame->transfer, c.transfer);
    EXPECT_EQ(frame->layout, c.layout);
    EXPECT_EQ(frame->full_range, c.full_range);
    EXPECT_EQ(frame->picture->format, c.layout == kP010 ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12);
    EXPECT_EQ(frame->width(), source->width);
    EXPECT_EQ(frame->height(), source->height);
    // Its pictures outlive the codec's frame: 8-bit 4:2:0 holds the codec's
    // luma by reference, everything else is copied.
    std::vector<std::uint8_t> luma(frame->plane(0), frame->plane(0) + frame->stride(0) * frame->height());
    // Has to come before the reset below, which leaves no source to compare with.
    EXPECT_EQ(frame->plane(0) == source->data[0], source_format == AV_PIX_FMT_YUV420P);
    // With the decoder already closed, this drops the source's hold on the luma. The bytes
    // compared next survive only through the converted frame's own reference or copy.
    source.reset();
    EXPECT_EQ(std::memcmp(frame->plane(0), luma.data(), luma.size()), 0);
  }
}

// At 641x481 the chroma planes are 321x241: rounding down would lose the last column and row.
TEST(ToUploadable, KeepsLumaExactlyAndHalvesOddChromaUpwards) {
  FramePtr source(av_frame_alloc());
  source->format = AV_PIX_FMT_YUV420P;
  source->width = 641;
  source->height = 481;
  ASSERT_GE(av_frame_get_buffer(source.get(), 32), 0);
  // A fixed seed gives the same picture on each run. The samples lie between 16 and 235, and the
  // row padding is filled as well.
  std::mt19937 random(7);
  for (int p = 0; p < 3; ++p) {
    const int rows = p == 0 ? 481 : 241;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < source->linesize[p]; ++x) source->data[p][y * source->linesize[p] + x] = random() % 220 + 16;
    }
  }
  ScalerCache cache;
  auto frame = to_uploadable(0, *source, cache);
  ASSERT_TRUE(frame) << frame.error();
  ASSERT_EQ(frame->picture->format, AV_PIX_FMT_NV12);
  // Compared row by row over the 641 visible bytes, since the two strides may differ and padding
  // is not part of the picture.
  for (int y = 0; y < 481; ++y) {
    ASSERT_EQ(std::memcmp(frame->plane(0) + y * frame->stride(0), source->data[0] + y * source->linesize[0], 641), 0)
        << "luma row " << y;
  }
  int chroma_width = 0, chroma_height = 0;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AV_PIX_FMT_NV12);
  chroma_width = AV_CEIL_RSHIFT(frame->width(), d->log2_chroma_w);
  chroma_height = AV_CEIL_RSHIFT(frame->height(), d->log2_chroma_h);
  EXPECT_EQ(chroma_width, 321);
  EXPECT_EQ(chroma_height, 241);
  // The last chroma pair of the last row carries the source's last samples.
  const std::uint8_t* last = frame->plane(1) + 240 * frame->stride(1) + 320 * 2;
  // NV12 stores Cb and Cr side by side, so pair 320 of row 240 starts at byte 640 of that row:
  // first the sample of plane 1, then that of plane 2.
  EXPECT_EQ(last[0], source->data[1][240 * source->linesize[1] + 320]);
  EXPECT_EQ(last[1], source->data[2][240 * source->linesize[2] + 320]);

  // A second frame of another size gets a scaler of its own.
  FramePtr smaller(av_frame_alloc());
  smaller->format = AV_PIX_FMT_YUV420P;
  smaller->width = 64;
  smaller->height = 48;
  ASSERT_GE(av_frame_get_buffer(smaller.get(), 32), 0);
  auto second = to_uploadable(0, *smaller, cache);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->width(), 64);
}

// Converted pictures share reused buffers: none may change while its frame
// lives, whatever is converted after it or whether the cache is still there.
TEST(ToUploadable, ReusedBuffersNeverChangeAFrameStillHeld) {
  // Fills plane p with value + p, so 20 gives Y 20, Cb 21 and Cr 22. Values must stay at 253 or
  // below, or the stored byte would wrap while the sum in the check below does not. EXPECT is used
  // because ASSERT cannot return from a lambda that has a result.
  const auto source = [](int width, int height, std::uint8_t value) {
    FramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_YUV420P;
    f->width = width;
    f->height = height;
    EXPECT_GE(av_frame_get_buffer(f.get(), 32), 0);
    for (int p = 0; p < 3; ++p) {
      const int rows = p == 0 ? height : (height + 1) / 2;
      std::memset(f->data[p], value + p, static_cast<std::size_t>(f->linesize[p]) * rows);
    }
    return f;
  };
  const auto holds = [](const Frame& frame, std::uint8_t value) {
    for (int y = 0; y < frame.height(); ++y) {
      for (int x = 0; x < frame.width(); ++x) {
        if (frame.plane(0)[y * frame.stride(0) + x] != value) return false;
      }
    }
    for (int y = 0; y < (frame.height() + 1) / 2; ++y) {
      for (int x = 0; x < (frame.width() + 1) / 2; ++x) {
        const std::uint8_t* pair = frame.plane(1) + y * frame.stride(1) + 2 * x;
        if (pair[0] != value + 1 || pair[1] != value + 2) return false;
      }
    }
    return true;
  };

  // Declared outside the block so that both frames are still alive once the cache is destroyed at
  // its end.
  std::optional<Frame> kept;
  std::optional<Frame> other_size;
  {
    ScalerCache cache;
    std::vector<Frame> frames;
    // Seven frames, 20 to 38. The step of 3 keeps their sample values apart (20 to 22, then 23 to
    // 25), so a mix-up of buffers shows in any plane.
    for (std::uint8_t v = 20; v < 40; v += 3) {
      // The source dies at the end of this statement, so the converted frame cannot lean on it.
      auto f = to_uploadable(0, *source(641, 481, v), cache);
      ASSERT_TRUE(f) << f.error();
      frames.push_back(std::move(*f));
    }
    // The chroma strides the uploads have always seen; the luma is the source's own.
    FramePtr reference(av_frame_alloc());
    reference->format = AV_PIX_FMT_NV12;
    reference->width = 641;
    reference->height = 481;
    ASSERT_GE(av_frame_get_buffer(reference.get(), 32), 0);
    EXPECT_EQ(frames[0].stride(0), source(641, 481, 0)->linesize[0]);
    EXPECT_EQ(frames[0].stride(1), reference->linesize[1]);

    kept = std::move(frames[1]);
    frames.clear();  // back to the cache for reuse
    // Ten frames held together against the six just released: reused buffers run out and new ones
    // are needed, while the kept frame with value 23 must stay out of it.
    for (std::uint8_t v = 100; v < 130; v += 3) {
      auto f = to_uploadable(0, *source(641, 481, v), cache);
      ASSERT_TRUE(f) << f.error();
      EXPECT_TRUE(holds(*f, v));
      frames.push_back(std::move(*f));
    }
    EXPECT_TRUE(holds(*kept, 23)) << "a held frame was written over";
    // A frame of the old size returning after the size changed is freed, not reused.
    auto smaller = to_uploadable(0, *source(64, 48, 200), cache);
    ASSERT_TRUE(smaller) << smaller.error();
    other_size = std::move(*smaller);
    frames.clear();
    // Converted while other_size still holds a picture of the same size, which must therefore keep
    // its value of 200.
    auto again = to_uploadable(0, *source(64, 48, 210), cache);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(holds(*again, 210));
  }
  // Frames outlive the decoder thread's cache.
  EXPECT_TRUE(holds(*kept, 23));
  EXPECT_TRUE(holds(*other_size, 200));
}

}  // namespace
}  // namespace player::decode
