/*
 * Checks the muxing code from its small helpers up to finished files. The bit rate, encoder
 * option, packet draining and sample filling functions are called directly with made-up inputs, so
 * no encoder has to run for them. The fixture then drives a real Muxer in the order create,
 * pictures, audio, and hands it back unfinished. The tests look at its encoder state, call finish,
 * destroy it, and only then probe the file on disk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

#include "exporter/file_probe.h"
#include "exporter/muxer.h"
#include "support/test_support.h"

namespace player::exporter {
namespace {

using test::probe;

// The cases are tied to 1920x1080 at 30 fps and crf 23, which gives 8,000,000. Six crf steps down
// double the rate and six up halve it; four times the pixels at twice the frame rate give eight
// times as much, 64,000,000. For 320x240 at crf 35 the same scaling gives about 74,000, so the
// floor of 500,000 applies. Without a crf the result is that of crf 23.
TEST(VideoBitrate, FollowsSizeRateAndCrfWithAFloor) {
  struct Case {
    std::uint32_t w, h;
    double fps;
    std::optional<std::uint32_t> crf;
    std::uint64_t want;
  };
  for (const auto& c : std::vector<Case>{{1920, 1080, 30, 23, 8'000'000},
                                         {1920, 1080, 30, 17, 16'000'000},
                                         {1920, 1080, 30, 29, 4'000'000},
                                         {3840, 2160, 60, 23, 64'000'000},
                                         {320, 240, 30, 35, 500'000},
                                         {1920, 1080, 30, std::nullopt, 8'000'000}}) {
    EXPECT_EQ(video_bitrate(c.w, c.h, c.fps, c.crf), c.want) << c.w << "x" << c.h << " crf " << c.crf.value_or(0);
  }
}

TEST(QualityOptions, CrfOnlyForTheX26xEncoders) {
  // A key that is not in the dictionary reads as an empty string, so an expected "" below means
  // the option was not set.
  const auto get = [](const platform::Dictionary& d, const char* key) -> std::string {
    const AVDictionaryEntry* e = av_dict_get(d.get(), key, nullptr, 0);
    return e ? e->value : "";
  };
  const auto x264 = quality_options({"libx264"}, 23);
  EXPECT_EQ(get(x264, "preset"), "medium");
  EXPECT_EQ(get(x264, "crf"), "23");
  EXPECT_EQ(get(quality_options({"libx264"}, std::nullopt), "crf"), "");
  EXPECT_EQ(get(quality_options({"hevc_videotoolbox"}, 23), "crf"), "");
  EXPECT_EQ(get(quality_options({"hevc_videotoolbox"}, 23), "allow_sw"), "1");
}

TEST(Drain, OnlyEndAndMoreInputAreQuiet) {
  struct Case {
    int received;
    bool video;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{AVERROR(EAGAIN), true, ""},
                                         {AVERROR_EOF, true, ""},
                                         {AVERROR(EAGAIN), false, ""},
                                         {AVERROR(EIO), true, "encode: Input/output error"},
                                         {AVERROR(EIO), false, "audio-encode: Input/output error"}}) {
    int writes = 0;
    // The receiver hands out a status without ever filling a packet, so a single call of the
    // writer would already be wrong.
    auto r = drain([&](AVPacket*) { return c.received; },
                   [&](AVPacket*) {
                     ++writes;
                     return 0;
                   },
                   0, AVRational{1, 30}, AVRational{1, 15360}, c.video);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.received;
    EXPECT_EQ(writes, 0);
  }
}

TEST(Drain, PacketsGetTheirStreamADurationAndTheStreamsTimeBase) {
  // Makes a receiver that gives one packet and then asks for more input, which is what ends the
  // drain. Each call returns a new closure with its own `given`, so a receiver serves one drain
  // only.
  const auto one_packet = [](std::int64_t duration, bool with_data) {
    return [=, given = false](AVPacket* p) mutable {
      if (given) return AVERROR(EAGAIN);
      given = true;
      if (with_data) av_new_packet(p, 4);
      p->pts = p->dts = 3;
      p->duration = duration;
      return 0;
    };
  };
  std::vector<std::tuple<int, std::int64_t, std::int64_t>> written;
  const auto write = [&](AVPacket* p) {
    written.emplace_back(p->stream_index, p->pts, p->duration);
    return 0;
  };
  // Timestamp 3 at 1/30 s is 0.1 s, which is 30 ticks of 1/300 s. The duration that was raised to
  // 1 becomes 10 of those ticks.
  ASSERT_TRUE(drain(one_packet(0, true), write, 1, AVRational{1, 30}, AVRational{1, 300}, true));
  ASSERT_TRUE(drain(one_packet(0, true), write, 1, AVRational{1, 30}, AVRational{1, 300}, false));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], std::make_tuple(1, std::int64_t{30}, std::int64_t{10})) << "video: duration 0 becomes 1";
  EXPECT_EQ(written[1], std::make_tuple(1, std::int64_t{30}, std::int64_t{0})) << "audio keeps its duration";

  // This packet has no payload. The writer would return 0, so the error comes from drain itself.
  auto empty = drain(one_packet(1, false), write, 0, AVRational{1, 30}, AVRational{1, 30}, true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "mux: Invalid data found when processing input");
  // Here the packet is good and the writer fails; its code comes back as text behind the same
  // "mux: " prefix.
  auto refused = drain(one_packet(1, true), [](AVPacket*) { return AVERROR(ENOSPC); }, 0, AVRational{1, 30},
                       AVRational{1, 30}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "mux: No space left on device");
}

TEST(FillAudio, ClampsRoundsAndSplitsChannels) {
  // Interleaved left and right: two whole frames and the left half of a third.
  const std::vector<float> samples{1.5f, 0.5f, -1.0f, -2.0f, 0.25f};
  const auto frame_of = [](AVSampleFormat format, int n) {
    AVFrame* f = av_frame_alloc();
    f->format = format;
    f->nb_samples = n;
    // Format, sample count and channel layout must be set before av_frame_get_buffer, which sizes
    // the planes from them.
    av_channel_layout_default(&f->ch_layout, 2);
    av_frame_get_buffer(f, 0);
    return std::unique_ptr<AVFrame, void (*)(AVFrame*)>(f, [](AVFrame* g) { av_frame_free(&g); });
  };
  auto s16 = frame_of(AV_SAMPLE_FMT_S16, 4);
  ASSERT_TRUE(fill_audio(*s16, samples));
  const auto* packed = reinterpret_cast<const std::int16_t*>(s16->data[0]);
  // The scale is 32767 on both sides, so -1.0 and the clamped -2.0 both give -32767, not -32768.
  // 0.5 gives 16383.5, rounded to 16384. The missing right half of the third frame and the whole
  // fourth frame are zero.
  EXPECT_EQ(std::vector<int>(packed, packed + 8), (std::vector<int>{32767, 16384, -32767, -32767, 8192, 0, 0, 0}));

  auto fltp = frame_of(AV_SAMPLE_FMT_FLTP, 1024);
  std::vector<float> thousand(2000, 0.5f);
  ASSERT_TRUE(fill_audio(*fltp, thousand));
  for (int c = 0; c < 2; ++c) {
    const auto* plane = reinterpret_cast<const float*>(fltp->extended_data[c]);
    EXPECT_EQ(plane[999], 0.5f);
    for (int i = 1000; i < 1024; ++i) ASSERT_EQ(plane[i], 0.0f) << "the last 24 frames are silent";
  }

  auto s32p = frame_of(AV_SAMPLE_FMT_S32P, 2);
  ASSERT_TRUE(fill_audio(*s32p, samples));
  // 2147483647 has no exact float; it rounds up to 2147483648, which no longer fits the sample
  // type. The exact limits therefore also guard the precision of the scaling.
  EXPECT_EQ(reinterpret_cast<const std::int32_t*>(s32p->extended_data[0])[0], 2147483647);
  EXPECT_EQ(reinterpret_cast<const std::int32_t*>(s32p->extended_data[1])[1], -2147483647);

  auto dbl = frame_of(AV_SAMPLE_FMT_DBL, 2);
  EXPECT_FALSE(fill_audio(*dbl, samples)) << "not a format it writes: silence";
  EXPECT_EQ(reinterpret_cast<const double*>(dbl->data[0])[0], 0.0);
}

// Each test gets a fixture and temporary folder of its own, so no test can probe a file left by
// another.
class MuxerFile : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("STRANDEL_SOFTWARE", "1", 1); }
  // Writes `frames` grey canvases and `audio_frames` of a quiet tone.
  std::expected<std::unique_ptr<Muxer>, std::string> write(const Options& options, MuxerSetup setup, int frames,
                                                           int audio_frames) {
    // Replaces whatever path the caller gave, which is why the tests pass an empty one.
    setup.output = dir_.path() / "output.mp4";
    auto muxer = Muxer::create(setup, options);
    if (!muxer) return muxer;
    std::vector<std::uint8_t> canvas(static_cast<std::size_t>(setup.canvas_width) * setup.canvas_height * 4, 128);
    for (int i = 0; i < frames; ++i) {
      if (auto r = (*muxer)->encode_picture(canvas, i); !r) return std::unexpected(r.error());
    }
    std::vector<float> tone(static_cast<std::size_t>(audio_frames) * 2);
    // The integer division k / 2 gives both channels of a frame the same value. A step of 0.13
    // radians at 48000 Hz is a tone of about 993 Hz.
    for (std::size_t k = 0; k < tone.size(); ++k) tone[k] = 0.1f * std::sin(static_cast<float>(k / 2) * 0.13f);
    // With zero audio frames this passes an empty buffer, which must succeed for a muted export
    // too.
    if (auto r = (*muxer)->push_audio(tone); !r) return std::unexpected(r.error());
    return muxer;
  }
  quillmoor::test::TempDir dir_;
};

TEST_F(MuxerFile, H264AndAacWithBt709LimitedRange) {
  Options options;
  options.crf = 23;
  auto muxer = write(options, {{}, 320, 240, 320, 240, 30}, 30, 1000);
  ASSERT_TRUE(muxer) << muxer.error();
  EXPECT_EQ((*muxer)->video_encoder().bit_rate, 0) << "crf replaces the bit rate";
  // The AAC encoder takes 1024 samples at a time, so 1000 stay buffered until finish pads them
  // with 24 silent ones.
  EXPECT_EQ((*muxer)->audio_pts(), 0) << "1000 frames are less than one encoder frame";
  ASSERT_TRUE((*muxer)->finish());
  EXPECT_EQ((*muxer)->audio_pts(), 1024) << "the rest goes out as one padded frame";
  // Resets the unique_ptr inside the expected, destroying the muxer before the file is probed.
  muxer->reset();

  const auto info = probe(dir_.path() / "output.mp4");
  ASSERT_TRUE(info.is_object());
  ASSERT_EQ(info["streams"].size(), 2u);
  const auto& video = info["streams"][0];
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["pix_fmt"], "yuv420p");
  EXPECT_EQ(video["width"], 320);
  EXPECT_EQ(video["color_space"], "bt709");
  EXPECT_EQ(video["color_primaries"], "bt709");
  EXPECT_EQ(video["color_transfer"], "bt709");
  EXPECT_EQ(video["color_range"], "tv");
  EXPECT_EQ(video["nb_read_frames"], "30");
  const auto& audio = info["streams"][1];
  EXPECT_EQ(audio["codec_name"], "aac");
  EXPECT_EQ(audio["sample_rate"], "48000");
  EXPECT_EQ(audio["channels"], 2);
}

TEST_F(MuxerFile, HevcIsTaggedHvc1AndBitrateModeSetsAMaximum) {
  Options options;
  options.hevc = true;
  options.mute_audio = true;
  options.video_bitrate = 12'000'000;
  auto muxer = write(options, {{}, 64, 48, 64, 48, 29.97}, 6, 0);
  ASSERT_TRUE(muxer) << muxer.error();
  EXPECT_EQ((*muxer)->video_encoder().bit_rate, 12'000'000);
  // The maximum is one and a half times the requested rate.
  EXPECT_EQ((*muxer)->video_encoder().rc_max_rate, 18'000'000);
  EXPECT_FALSE((*muxer)->has_audio());
  ASSERT_TRUE((*muxer)->finish());
  muxer->reset();
  const auto info = probe(dir_.path() / "output.mp4");
  ASSERT_TRUE(info.is_object());
  ASSERT_EQ(info["streams"].size(), 1u) << "muted: video only";
  EXPECT_EQ(info["streams"][0]["codec_name"], "hevc");
  EXPECT_EQ(info["streams"][0]["codec_tag_string"], "hvc1");
  // 29.97 is kept as the exact decimal fraction, not turned into 30000/1001.
  EXPECT_EQ(info["streams"][0]["r_frame_rate"], "2997/100");
}

TEST_F(MuxerFile, SetUpFailuresSayWhat) {
  Options options;
  options.crf = 23;
  MuxerSetup setup{dir_.path() / "missing" / "output.mp4", 64, 48, 64, 48, 30};
  auto missing = Muxer::create(setup, options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "uitvoer " + setup.output.string() + ": No such file or directory");
  // An odd size is refused by x264; with no other encoder left the last error stands.
  setup.output = dir_.path() / "odd.mp4";
  // Only the encoded width changes; the canvas stays 64 wide. In 4:2:0 the chroma planes have half
  // the width, which 63 cannot give.
  setup.width = 63;
  auto odd = Muxer::create(setup, options);
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().starts_with("libx264: ")) << odd.error();
}

}  // namespace
}  // namespace player::exporter
