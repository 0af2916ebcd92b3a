/*
 * Checks the helpers that turn AVC data into start-code form, and the loop that encodes jobs into
 * packets. The helpers run on small hand-made byte lists, broken ones included. The loop pulls
 * jobs from one callback until that returns nullopt and hands packets to the other, so each test
 * feeds it from a vector with a counter and gathers the output. The results are then judged by
 * ffprobe or by comparing two streams.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "stream/encoder.h"
#include "support/run_command.h"
#include "support/test_support.h"

namespace player::stream {
namespace {

using V = std::vector<std::uint8_t>;

TEST(StreamBytes, AnnexBFromLengthPrefixedUnits) {
  // The low two bits of the fifth byte hold the length size less one: 0xFC | 1 gives 1, hence two.
  const V avcc = {1, 0x64, 0, 0x28, 0xFC | 1};  // two-byte lengths
  EXPECT_EQ(annex_b(V{0, 2, 0x65, 0xAA, 0, 1, 0x41}, avcc).value(), (V{0, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x41}));
  // Read as a two-byte length, the leading 0, 0 would be a zero size and an error, so a start code
  // has to win over what avcc says.
  EXPECT_EQ(annex_b(V{0, 0, 0, 1, 0x65}, avcc).value(), (V{0, 0, 0, 1, 0x65}));
  EXPECT_EQ(annex_b(V{0, 0, 0, 1, 0x09}, {}).value(), (V{0, 0, 0, 1, 0x09}));  // a start code: unchanged
  EXPECT_EQ(annex_b(V{0, 0, 0, 2, 0x65, 0xAA}, {}).value(), (V{0, 0, 0, 1, 0x65, 0xAA}));  // four-byte lengths
  // The three failures: one byte left where a length needs two, a length of zero, and a length of
  // 5 with a single byte behind it.
  EXPECT_EQ(annex_b(V{0, 2, 0x65, 0xAA, 0}, avcc).error(), "Truncated AVC length");
  EXPECT_EQ(annex_b(V{0, 0, 0x65}, avcc).error(), "Invalid AVC NAL size");
  EXPECT_EQ(annex_b(V{0, 5, 0x65}, avcc).error(), "Invalid AVC NAL size");
}

TEST(StreamBytes, ParameterSetsAndTheCodecString) {
  const V sps = {0x67, 100, 0, 40, 0xAC};
  const V pps = {0x68, 0xEE};
  // 0xE1 & 0x1F is one SPS and 0, 5 its length; after the SPS, the 1 counts the PPS and 0, 2 is
  // that one's length.
  V avcc = {1, 100, 0, 40, 0xFF, 0xE1, 0, 5};
  avcc.insert(avcc.end(), sps.begin(), sps.end());
  avcc.insert(avcc.end(), {1, 0, 2});
  avcc.insert(avcc.end(), pps.begin(), pps.end());
  const auto sets = parameter_sets(avcc).value();
  EXPECT_EQ(sets, (V{0, 0, 0, 1, 0x67, 100, 0, 40, 0xAC, 0, 0, 0, 1, 0x68, 0xEE}));
  // The three bytes after the SPS's 0x67, in hex: 100, 0, 40 become 64, 00, 28.
  EXPECT_EQ(codec_string(sets), "avc1.640028");
  // 0x65 & 0x1F is 5, a picture slice and not an SPS (7), so there is no codec string. Below, 0x27
  // also has type 7, and a three-byte start code will do.
  EXPECT_FALSE(codec_string(V{0, 0, 0, 1, 0x65, 1, 2, 3}));
  EXPECT_EQ(codec_string(V{0, 0, 1, 0x27, 0x4D, 0x40, 0x1F}), "avc1.4D401F");

  EXPECT_EQ(parameter_sets(V{0, 0, 0, 1, 0x67}).value(), (V{0, 0, 0, 1, 0x67}));
  // A first byte other than 1 is no error here: the result holds a value, with no sets in it.
  EXPECT_TRUE(parameter_sets(V{2, 0, 0}).value().empty());
  // Cut at three places: inside the SPS length, inside an SPS said to be 9 bytes long, and right
  // after a whole SPS.
  EXPECT_EQ(parameter_sets(V{1, 100, 0, 40, 0xFF, 0xE1, 0}).error(), "Truncated AVC header");
  EXPECT_EQ(parameter_sets(V{1, 100, 0, 40, 0xFF, 0xE1, 0, 9, 0x67}).error(), "Truncated AVC parameter set");
  EXPECT_EQ(parameter_sets(V{1, 100, 0, 40, 0xFF, 0xE1, 0, 1, 0x67}).error(), "Missing AVC PPS count");
}

TEST(StreamBytes, BitRate) {
  // Six bits a pixel: 1280 × 720 × 6 = 5,529,600. For 640 × 360 that would be 1,382,400, and
  // 3,000,000 is expected instead.
  EXPECT_EQ(bit_rate(1280, 720), 5'529'600);
  EXPECT_EQ(bit_rate(640, 360), 3'000'000);
}

// Jobs through the real encoder: key packets carry their parameter sets and
// the whole stream reads back as H.264, one frame a packet.
TEST(StreamEncoder, EncodesJobsIntoAReadableStream) {
  std::vector<Job> jobs;
  for (int i = 0; i < 10; ++i) {
    Job j;
    j.width = 128;
    j.height = 72;
    j.nv12.assign(128 * 72 * 3 / 2, std::uint8_t(16 + i * 10));
    j.t = i / 30.0;
    // Job 6 asks for a key in mid-stream, which shows that the request is honoured beyond the
    // opening frame.
    j.key = i == 0 || i == 6;
    jobs.push_back(std::move(j));
  }
  std::size_t taken = 0;
  std::vector<Packet> got;
  // Copies each job out, since the first two are used again further down.
  encode_loop([&]() -> std::optional<Job> { return taken < jobs.size() ? std::optional(jobs[taken++]) : std::nullopt; },
              [&](std::vector<Packet> p) {
                for (auto& x : p) got.push_back(std::move(x));
                return true;
              });
  ASSERT_EQ(got.size(), 10u);
  const std::regex codec("^avc1\\.[0-9A-F]{6}$");
  quillmoor::test::TempDir dir;
  std::ofstream out(dir.path() / "s.h264", std::ios::binary);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(std::regex_match(got[i].codec, codec)) << got[i].codec;
    EXPECT_EQ(got[i].key, i == 0 || i == 6) << i;
    EXPECT_DOUBLE_EQ(got[i].t, i / 30.0);
    EXPECT_EQ(got[i].width, 128u);
    if (got[i].key) {
      EXPECT_TRUE(codec_string(got[i].bytes));
    }
    out.write(reinterpret_cast<const char*>(got[i].bytes.data()), std::streamsize(got[i].bytes.size()));
  }
  out.close();
  const auto r = quillmoor::testing::run_command(
      "ffprobe -v error -f h264 -count_frames -show_entries stream=width,height,nb_read_frames -of csv=p=0 '" +
      (dir.path() / "s.h264").string() + "'");
  EXPECT_EQ(r.out, "128,72,10\n");

  // A job that is not NV12 of its size retires the encoder; the next opens another.
  Job bad = jobs[0];
  // One byte short: 13,823 where 128 × 72 × 3 / 2 makes 13,824.
  bad.nv12.pop_back();
  std::vector<Job> again = {bad, jobs[1]};
  taken = 0;
  got.clear();
  encode_loop([&]() -> std::optional<Job> { return taken < again.size() ? std::optional(again[taken++]) : std::nullopt; },
              [&](std::vector<Packet> p) {
                for (auto& x : p) got.push_back(std::move(x));
                return true;
              });
  // The bad job's frame is lost; later frames come only from a candidate not yet retired.
  for (const auto& p : got) EXPECT_NE(p.t, 0.0);
}

// The encoder thread turns RGBA rows into its planes itself: the stream is
// byte for byte the one of the same pictures handed over as NV12, and each
// RGBA buffer goes back for reuse once encoded.
TEST(StreamEncoder, RgbaJobsEncodeAsTheirNv12AndGiveTheirBuffersBack) {
  constexpr std::uint32_t w = 96, h = 64;
  auto spares = std::make_shared<Spares>(8);
  std::vector<Job> as_rgba, as_nv12;
  std::uint32_t seed = 7;
  for (int i = 0; i < 4; ++i) {
    Job j{.nv12 = {}, .rgba = std::vector<std::uint8_t>(w * h * 4), .picture = {}, .width = w, .height = h,
          .t = i / 30.0, .key = i == 0, .spares = spares};
    for (std::size_t p = 0; p < j.rgba.size(); ++p) {
      // Unsigned arithmetic wraps, so the noise is the same on each run; seed >> 29 keeps it
      // between 0 and 7.
      seed = seed * 1664525u + 1013904223u;
      // Smooth gradients with some noise, as a picture has.
      j.rgba[p] = static_cast<std::uint8_t>((p / 4 % w) * 2 + (p / 4 / w) + (seed >> 29) + 40 * i);
    }
    // Copied while j still has its pixels. The copy lets go of the spares, so only the RGBA jobs
    // can hand buffers back.
    Job n = j;
    n.spares.reset();
    n.nv12.resize(w * h * 3 / 2);
    // NV12 layout: luma first, then Cb and Cr taking turns, hence Cr one byte after Cb and a step
    // of 2.
    rgba_to_yuv420(n.rgba, w, h,
                   {.y = n.nv12.data(), .y_stride = w, .cb = n.nv12.data() + w * h,
                    .cr = n.nv12.data() + w * h + 1, .c_stride = w, .c_step = 2});
    n.rgba.clear();
    as_nv12.push_back(std::move(n));
    as_rgba.push_back(std::move(j));
  }
  const auto stream_of = [](std::vector<Job>& jobs) {
    std::size_t taken = 0;
    std::vector<std::uint8_t> bytes;
    encode_loop([&]() -> std::optional<Job> {
                  // Moves the job out, so the vector's jobs are spent after one call.
                  return taken < jobs.size() ? std::optional(std::move(jobs[taken++])) : std::nullopt;
                },
                [&](std::vector<Packet> p) {
                  for (auto& x : p) bytes.insert(bytes.end(), x.bytes.begin(), x.bytes.end());
                  return true;
                });
    return bytes;
  };
  const auto from_rgba = stream_of(as_rgba);
  ASSERT_FALSE(from_rgba.empty());
  EXPECT_TRUE(from_rgba == stream_of(as_nv12));
  // Four buffers of 96 × 64 × 4 = 24,576 bytes, one for each RGBA job, and then nothing more to
  // take.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(spares->take().size(), w * h * 4) << i;
  EXPECT_TRUE(spares->take().empty());
}

}  // namespace
}  // namespace player::stream
