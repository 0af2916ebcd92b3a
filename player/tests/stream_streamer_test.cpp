// The preview's main-thread half on a headless device: size, render-skip
// rules, key frames lost at a full queue, the colour of the NV12 planes as
// ffmpeg decodes the encoded stream, and untouched clips handed over undrawn.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "images/images.h"
#include "stream/streamer.h"
#include "support/ffmpeg_fixture.h"
#include "support/gpu_fixture.h"
#include "support/run_command.h"
#include "support/video_frames.h"

namespace player::stream {
namespace {

TEST(StreamSize, FitsTheRequestWithoutUpscaling) {
  struct Case {
    std::uint32_t rw, rh, pw, ph, w, h;
  } cases[] = {
      {1280, 720, 1920, 1080, 1280, 720}, {1280, 720, 1080, 1920, 404, 720}, {1280, 720, 100, 100, 100, 100},
      {4096, 4096, 1920, 1080, 1920, 1080}, {1280, 720, 3840, 2160, 1280, 720}, {641, 481, 1000, 1000, 480, 480},
      {4096, 4096, 4000, 100, 1920, 48},   {0, 0, 0, 0, 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_size(c.rw, c.rh, c.pw, c.ph), std::make_pair(c.w, c.h))
        << c.rw << "x" << c.rh << " for " << c.pw << "x" << c.ph;
  }
}

// An encoder body that records the jobs it takes and holds each until let go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::vector<bool> keys;  // of the jobs taken

  EncodeBody body() {
    return [this](const std::function<std::optional<Job>()>& next, const std::function<bool(std::vector<Packet>)>&) {
      while (auto job = next()) {
        std::unique_lock lock(mutex);
        keys.push_back(job->key);
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
      }
    };
  }
  void let_go() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::size_t taken() {
    std::lock_guard lock(mutex);
    return keys.size();
  }
};

class StreamerTest : public testing::GpuTest {
 protected:
  // A grey layer filling the canvas.
  gpu::LayerTex* layer() {
    if (!layer_) {
      std::vector<std::uint8_t> grey(64 * 36 * 4, 128);
      compositor_->upload_rgba(layer_, 64, 36, grey.data());
      compositor_->write_layer(*layer_, {}, {}, 64, 36);
    }
    return &*layer_;
  }
  void TearDown() override {
    layer_.reset();  // before the device goes
    GpuTest::TearDown();
  }
  std::optional<gpu::LayerTex> layer_;
};

TEST_F(StreamerTest, PausedFramesRenderOnlyWhenSomethingChanged) {
  Gate gate;
  Streamer streamer(gpu::Format::rgba8, {}, gate.body());
  streamer.render(*compositor_, {layer()}, false, 1, 0, 2.0, 30);
  EXPECT_EQ(streamer.counts().rendered, 0u);  // no size yet
  streamer.resize(64, 36);
  for (int i = 0; i < 5; ++i) {
    streamer.render(*compositor_, {layer()}, false, 1, 0, 2.0, 30);
    device_->wait_idle();
  }
  EXPECT_EQ(streamer.counts().rendered, 1u);
  EXPECT_FALSE(streamer.key_wanted());
  streamer.request_key();
  streamer.render(*compositor_, {layer()}, false, 1, 0, 2.0, 30);
  EXPECT_EQ(streamer.counts().rendered, 2u);
  // Any of time, generation and change count.
  streamer.render(*compositor_, {layer()}, false, 1, 1, 2.0, 30);
  streamer.render(*compositor_, {layer()}, false, 2, 1, 2.0, 30);
  streamer.render(*compositor_, {layer()}, false, 2, 1, 2.5, 30);
  EXPECT_EQ(streamer.counts().rendered + streamer.counts().no_free_slot, 5u);
  gate.let_go();
}

TEST_F(StreamerTest, PlayingFramesRenderWhenTheTimeMovedNineTenthsOfAFrame) {
  Gate gate;
  Streamer streamer(gpu::Format::rgba8, {}, gate.body());
  streamer.resize(64, 36);
  std::vector<double> rendered;
  for (int i = 0; i < 12; ++i) {
    const auto before = streamer.counts().rendered + streamer.counts().no_free_slot;
    const double t = i / 60.0;
    streamer.render(*compositor_, {layer()}, true, 1, 0, t, 30);
    device_->wait_idle();  // the readback buffers come free in the next render
    if (streamer.counts().rendered + streamer.counts().no_free_slot > before) rendered.push_back(t);
  }
  ASSERT_EQ(rendered.size(), 6u);
  for (std::size_t i = 0; i < rendered.size(); ++i) EXPECT_DOUBLE_EQ(rendered[i], 2 * i / 60.0);
  gate.let_go();
}

TEST_F(StreamerTest, AKeyFrameLostAtAFullQueueIsAskedForAgain) {
  Gate gate;
  Streamer streamer(gpu::Format::rgba8, {}, gate.body());
  streamer.resize(64, 36);
  std::uint64_t changes = 0;
  // Renders changed frames until `done`; each readback is delivered a render or more later.
  const auto render_until = [&](auto done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      streamer.render(*compositor_, {layer()}, false, 1, ++changes, 0, 30);
      device_->wait_idle();
    }
    return done();
  };
  // The first (key) frame is held by the encoder; two more fill the queue.
  ASSERT_TRUE(render_until([&] { return gate.taken() == 1; }));
  ASSERT_TRUE(render_until([&] { return streamer.counts().dropped > 0; }));
  EXPECT_FALSE(streamer.key_wanted());
  // A key frame now finds the queue full: it is asked for again (and again), so
  // a key frame reaches the encoder once there is room.
  const auto dropped = streamer.counts().dropped;
  streamer.request_key();
  ASSERT_TRUE(render_until([&] { return streamer.counts().dropped > dropped + 2; }));
  gate.let_go();
  ASSERT_TRUE(render_until([&] {
    std::lock_guard lock(gate.mutex);
    return std::count(gate.keys.begin(), gate.keys.end(), true) == 2;
  }));
  std::lock_guard lock(gate.mutex);
  EXPECT_TRUE(gate.keys[0]);
  EXPECT_FALSE(gate.keys[1]);
}

// BT.709 video range of an RGB colour in 0..1.
std::array<double, 3> ycbcr(double r, double g, double b) {
  return {16 + (0.2126 * r + 0.7152 * g + 0.0722 * b) * 219, 128 + (-0.114572 * r - 0.385428 * g + 0.5 * b) * 224,
          128 + (0.5 * r - 0.454153 * g - 0.045847 * b) * 224};
}

// Every sample is the formula's value rounded (within a hair of one half
// where it falls between two), chroma from the mean of its 2×2 block.
// Widths of whole groups of eight pixels and with a rest, which are
// converted apart.
TEST(StreamNv12, SamplesAreTheFormulaRoundedToTheNearest) {
  for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{16, 6}, {22, 4}}) {
    SCOPED_TRACE(w);
    std::vector<std::uint8_t> rgba(w * h * 4);
    std::uint32_t seed = 12345;
    for (auto& v : rgba) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<std::uint8_t>(seed >> 24);
    }
    // The extremes, where clamping or overflow would show.
    const std::uint8_t extremes[][3] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 0, 255}};
    for (std::size_t i = 0; i < std::size(extremes); ++i) {
      for (std::size_t p : {std::size_t{0}, std::size_t{1}, std::size_t{w}, std::size_t{w + 1}}) std::copy_n(extremes[i], 3, &rgba[(2 * i + p) * 4]);
    }
    std::vector<std::uint8_t> nv12(w * h * 3 / 2);
    rgba_to_yuv420(rgba, w, h,
                   {.y = nv12.data(), .y_stride = w, .cb = nv12.data() + w * h, .cr = nv12.data() + w * h + 1,
                    .c_stride = w, .c_step = 2});
    const auto at = [&](std::size_t x, std::size_t y, int c) { return rgba[(y * w + x) * 4 + c] / 255.0; };
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        EXPECT_NEAR(nv12[y * w + x], ycbcr(at(x, y, 0), at(x, y, 1), at(x, y, 2))[0], 0.51) << x << "," << y;
      }
    }
    for (std::size_t y = 0; y < h / 2; ++y) {
      for (std::size_t x = 0; x < w / 2; ++x) {
        double mean[3];
        for (int c = 0; c < 3; ++c) {
          mean[c] = (at(2 * x, 2 * y, c) + at(2 * x + 1, 2 * y, c) + at(2 * x, 2 * y + 1, c) + at(2 * x + 1, 2 * y + 1, c)) / 4;
        }
        const auto want = ycbcr(mean[0], mean[1], mean[2]);
        EXPECT_NEAR(nv12[w * h + y * w + 2 * x], want[1], 0.51) << "Cb " << x << "," << y;
        EXPECT_NEAR(nv12[w * h + y * w + 2 * x + 1], want[2], 0.51) << "Cr " << x << "," << y;
      }
    }
  }
}

TEST_F(StreamerTest, BarsKeepTheirColourThroughTheEncoder) {
  quillmoor::test::TempDir dir;
  const auto png = dir.path() / "bars.png";
  ASSERT_EQ(test::ffmpeg("-f lavfi -i smptebars=s=448x256 -frames:v 1", png), "");
  auto picture = images::load(png);
  ASSERT_TRUE(picture) << picture.error();
  std::optional<gpu::LayerTex> still;
  compositor_->upload_rgba(still, picture->width, picture->height, picture->pixels.data());
  compositor_->write_layer(*still, {}, {}, 448, 256);

  Streamer streamer(gpu::Format::rgba8);
  streamer.resize(448, 256);
  std::vector<Packet> packets;
  for (int i = 0; i < 20000 && packets.empty(); ++i) {
    streamer.render(*compositor_, {&*still}, false, 1, 0, 0, 30);
    device_->wait_idle();
    packets = streamer.take_packets();
    if (packets.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0].key);
  {
    std::ofstream out(dir.path() / "bars.h264", std::ios::binary);
    out.write(reinterpret_cast<const char*>(packets[0].bytes.data()), std::streamsize(packets[0].bytes.size()));
  }
  const auto yuv = dir.path() / "bars.yuv";
  ASSERT_EQ(test::ffmpeg("-f h264 -i '" + (dir.path() / "bars.h264").string() + "' -f rawvideo -pix_fmt yuv420p", yuv),
            "");
  std::ifstream in(yuv, std::ios::binary);
  std::vector<std::uint8_t> planes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(planes.size(), 448u * 256 * 3 / 2);
  const std::uint8_t* Y = planes.data();
  const std::uint8_t* Cb = Y + 448 * 256;
  const std::uint8_t* Cr = Cb + 224 * 128;

  // The seven top bars, 64 pixels each, sampled away from their edges in the upper half.
  for (int bar = 0; bar < 7; ++bar) {
    double rgb[3] = {0, 0, 0}, got[3] = {0, 0, 0};
    int n = 0, m = 0;
    for (int y = 16; y < 112; ++y) {
      for (int x = bar * 64 + 12; x < bar * 64 + 52; ++x) {
        const auto* p = &picture->pixels[(static_cast<std::size_t>(y) * picture->width + x) * 4];
        for (int c = 0; c < 3; ++c) rgb[c] += p[c] / 255.0;
        got[0] += Y[y * 448 + x];
        ++n;
        if (x % 2 == 0 && y % 2 == 0) {
          got[1] += Cb[(y / 2) * 224 + x / 2];
          got[2] += Cr[(y / 2) * 224 + x / 2];
          ++m;
        }
      }
    }
    const auto want = ycbcr(rgb[0] / n, rgb[1] / n, rgb[2] / n);
    EXPECT_NEAR(got[0] / n, want[0], 2) << "Y of bar " << bar;
    EXPECT_NEAR(got[1] / m, want[1], 2) << "Cb of bar " << bar;
    EXPECT_NEAR(got[2] / m, want[2], 2) << "Cr of bar " << bar;
  }
}

// Frames drawn back to back, faster than they come back: the encoder gets
// them oldest first, each once, each with its own picture (a later frame
// never draws over planes still waiting to be copied).
TEST_F(StreamerTest, FramesInFlightReachTheEncoderInOrderWithTheirOwnPictures) {
  struct Taken {
    double t;
    int red;  // of the picture's centre
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Taken> taken;
  Streamer streamer(gpu::Format::rgba8, {}, [&](const auto& next, const auto&) {
    while (auto job = next()) {
      std::lock_guard lock(mutex);
      taken.push_back({job->t, job->rgba[(job->width * (job->height / 2) + job->width / 2) * 4]});
      changed.notify_all();
    }
  });
  streamer.resize(64, 36);
  constexpr int kFrames = 24;
  const auto grey = [](int i) { return 16 + 9 * i; };
  std::optional<gpu::LayerTex> layer;
  for (int i = 0; i < kFrames; ++i) {
    std::vector<std::uint8_t> pixels(64 * 36 * 4, static_cast<std::uint8_t>(grey(i)));
    for (std::size_t a = 3; a < pixels.size(); a += 4) pixels[a] = 255;
    compositor_->upload_rgba(layer, 64, 36, pixels.data());
    compositor_->write_layer(*layer, {}, {}, 64, 36);
    // No waiting for the GPU; a frame finding every slot busy is offered again.
    const auto rendered = streamer.counts().rendered;
    for (int tries = 0; tries < 20000 && streamer.counts().rendered == rendered; ++tries) {
      streamer.render(*compositor_, {&*layer}, true, 1, 0, i / 30.0, 30);
    }
    ASSERT_EQ(streamer.counts().rendered, rendered + 1) << "frame " << i;
  }
  const auto all_taken = [&] {
    std::lock_guard lock(mutex);
    return taken.size() + streamer.counts().dropped == kFrames;
  };
  for (int i = 0; i < 20000 && !all_taken(); ++i) {
    streamer.render(*compositor_, {&*layer}, true, 1, 0, (kFrames - 1) / 30.0, 30);
    device_->wait_idle();
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(all_taken());
  EXPECT_FALSE(streamer.in_flight());
  std::lock_guard lock(mutex);
  ASSERT_FALSE(taken.empty());
  for (std::size_t k = 0; k < taken.size(); ++k) {
    const int i = static_cast<int>(std::lround(taken[k].t * 30));
    if (k > 0) {
      EXPECT_GT(taken[k].t, taken[k - 1].t) << "job " << k;
    }
    EXPECT_NEAR(taken[k].red, grey(i), 1) << "frame " << i;
  }
  layer.reset();
}

// Raw planes as ffmpeg writes them: `format` of the source, then the filters.
std::vector<std::uint8_t> raw(const std::string& input, const std::string& filters) {
  const auto result = quillmoor::testing::run_command("ffmpeg -nostdin -v error " + input + " -frames:v 1 -vf " +
                                                      filters + " -f rawvideo pipe:1 2>/dev/null");
  EXPECT_EQ(result.exit_code, 0) << input << " " << filters;
  return {result.out.begin(), result.out.end()};
}

// The mean of each 4:2:0 plane over the seven top bars of 320 × 180 SMPTE
// bars, away from the bars' edges.
std::vector<std::array<double, 3>> bar_means(const std::vector<std::uint8_t>& planes) {
  constexpr int w = 320, h = 180;
  std::vector<std::array<double, 3>> means;
  if (planes.size() != std::size_t{w} * h * 3 / 2) return means;
  const std::uint8_t* Y = planes.data();
  const std::uint8_t* Cb = Y + w * h;
  const std::uint8_t* Cr = Cb + (w / 2) * (h / 2);
  for (int bar = 0; bar < 7; ++bar) {
    std::array<double, 3> sum{};
    int n = 0, m = 0;
    const int x0 = bar * w / 7 + 8, x1 = (bar + 1) * w / 7 - 8;
    for (int y = 10; y < 100; ++y) {
      for (int x = x0; x < x1; ++x) {
        sum[0] += Y[y * w + x];
        ++n;
        if (x % 2 == 0 && y % 2 == 0) {
          sum[1] += Cb[(y / 2) * (w / 2) + x / 2];
          sum[2] += Cr[(y / 2) * (w / 2) + x / 2];
          ++m;
        }
      }
    }
    means.push_back({sum[0] / n, sum[1] / m, sum[2] / m});
  }
  return means;
}

// A lone clip shown as it is goes to the encoder as its decoded picture,
// scaled there, without a draw; anything the draw would change (a fade, a
// matrix other than the encoder's) is still drawn. Either way the stream
// shows the clip's colours: the same bars as ffmpeg scaling the source.
TEST_F(StreamerTest, AnUntouchedClipReachesTheEncoderUndrawnWithItsColours) {
  quillmoor::test::TempDir dir;
  struct Case {
    const char* name;
    const char* matrix;  // of the decoded picture
    double opacity;
    bool undrawn;
  } cases[] = {
      {"untouched", "bt709", 1.0, true},
      {"faded by a hair", "bt709", 0.999, false},
      {"BT.601 matrix", "bt601", 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bars = "-f lavfi -i smptebars=s=640x360";
    const std::string matrix = c.matrix;
    auto frame = testing::frame_from(raw(bars, "scale=out_color_matrix=" + matrix + ":out_range=tv,format=nv12"),
                                     640, 360, false);
    if (matrix == "bt601") {
      frame.kr = 0.299f;
      frame.kb = 0.114f;
    }
    std::optional<gpu::LayerTex> clip;
    compositor_->upload(clip, frame);
    ASSERT_TRUE(clip);
    compositor_->write_layer(*clip, {.opacity = c.opacity}, {}, 640, 360);

    Streamer streamer(gpu::Format::rgba8);
    streamer.resize(320, 180);
    std::vector<Packet> packets;
    for (int i = 0; i < 20000 && packets.empty(); ++i) {
      streamer.render(*compositor_, {&*clip}, false, 1, 0, 0, 30);
      device_->wait_idle();
      packets = streamer.take_packets();
      if (packets.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(streamer.counts().direct, c.undrawn ? 1u : 0u);
    const auto h264 = dir.path() / "bars.h264";
    {
      std::ofstream out(h264, std::ios::binary);
      out.write(reinterpret_cast<const char*>(packets[0].bytes.data()), std::streamsize(packets[0].bytes.size()));
    }
    const auto got = bar_means(raw("-f h264 -i '" + h264.string() + "'", "format=yuv420p"));
    const auto want = bar_means(raw(bars, "scale=320:180:out_color_matrix=bt709:out_range=tv,format=yuv420p"));
    ASSERT_EQ(got.size(), 7u);
    ASSERT_EQ(want.size(), 7u);
    for (int bar = 0; bar < 7; ++bar) {
      for (int p = 0; p < 3; ++p) EXPECT_NEAR(got[bar][p], want[bar][p], 2.5) << "bar " << bar << " plane " << p;
    }
    clip.reset();
  }
}

// Undrawn and drawn frames mixed, rendered without waiting for the GPU: the
// encoder gets every frame once, oldest first, of both kinds.
TEST_F(StreamerTest, UndrawnAndDrawnFramesReachTheEncoderInOrder) {
  std::mutex mutex;
  std::vector<std::pair<double, bool>> taken;  // time, handed over undrawn
  Streamer streamer(gpu::Format::rgba8, {}, [&](const auto& next, const auto&) {
    while (auto job = next()) {
      std::lock_guard lock(mutex);
      taken.emplace_back(job->t, job->picture != nullptr);
    }
  });
  streamer.resize(32, 18);
  auto frame = testing::frame_from(testing::testsrc2(64, 36, "tv", "nv12"), 64, 36, false);
  std::optional<gpu::LayerTex> clip;
  compositor_->upload(clip, frame);
  ASSERT_TRUE(clip);
  constexpr int kFrames = 30;
  for (int i = 0; i < kFrames; ++i) {
    // Two frames drawn (a fade), then one undrawn.
    compositor_->write_layer(*clip, {.opacity = i % 3 == 2 ? 1.0 : 0.5}, {}, 64, 36);
    const auto rendered = streamer.counts().rendered;
    for (int tries = 0; tries < 20000 && streamer.counts().rendered == rendered; ++tries) {
      streamer.render(*compositor_, {&*clip}, true, 1, 0, i / 30.0, 30);
    }
    ASSERT_EQ(streamer.counts().rendered, rendered + 1) << "frame " << i;
  }
  const auto all_taken = [&] {
    std::lock_guard lock(mutex);
    return taken.size() + streamer.counts().dropped == kFrames;
  };
  for (int i = 0; i < 20000 && !all_taken(); ++i) {
    streamer.render(*compositor_, {&*clip}, true, 1, 0, (kFrames - 1) / 30.0, 30);
    device_->wait_idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(all_taken());
  EXPECT_GT(streamer.counts().direct, 0u);
  std::lock_guard lock(mutex);
  ASSERT_FALSE(taken.empty());
  bool drawn = false;
  for (std::size_t k = 0; k < taken.size(); ++k) {
    if (k > 0) {
      EXPECT_GT(taken[k].first, taken[k - 1].first) << "job " << k;
    }
    drawn = drawn || !taken[k].second;
  }
  EXPECT_TRUE(drawn);
  clip.reset();
}

}  // namespace
}  // namespace player::stream
