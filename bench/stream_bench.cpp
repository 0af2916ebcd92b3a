// The live preview's throughput, headless: 600 frames of a 1920×1080
// project (a decoded H.264 layer under a still) streamed at 1280×720 while
// playing at rate 60, unpaced. Prints packets per second, frames skipped for
// want of a free readback buffer and the 99th-percentile render time, then
// ffmpeg's own libx264 rate on the same size for comparison.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "decode/decoder.h"
#include "gpu/compositor.h"
#include "gpu/device.h"
#include "images/images.h"
#include "stream/streamer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 600;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("stream_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto video = dir / "src.mp4";
  const auto still = dir / "still.png";
  if (run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1920x1080:r=60 -frames:v 660 -c:v libx264 -preset "
          "ultrafast -pix_fmt yuv420p '" +
          video.string() + "'") != 0 ||
      run("ffmpeg -nostdin -v error -y -f lavfi -i color=c=white@0.5:s=640x360,format=rgba -frames:v 1 '" +
          still.string() + "'") != 0) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return 1;
  }

  auto device = player::gpu::Device::headless();
  if (!device) {
    std::fprintf(stderr, "%s\n", device.error().c_str());
    return 1;
  }
  auto compositor = player::gpu::Compositor::create(*device, (*device)->norm16(), player::gpu::Format::rgba8);
  if (!compositor) return 1;
  auto picture = player::images::load(still);
  if (!picture) return 1;

  std::optional<player::gpu::LayerTex> video_layer;
  std::optional<player::gpu::LayerTex> still_layer;
  (*compositor)->upload_rgba(still_layer, picture->width, picture->height, picture->pixels.data());
  (*compositor)->write_layer(*still_layer, {}, {}, 1920, 1080);

  std::uint64_t packets = 0;
  std::vector<double> render_ms;
  Clock::time_point start;
  {
    auto decoder = player::decode::Decoder::open(video);
    decoder.seek_dir(true, false, 0);
    player::stream::Streamer streamer(player::gpu::Format::rgba8);
    streamer.resize(1280, 720);
    start = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
      const double t = i / 60.0;
      auto wanted = decoder.frame_for(std::chrono::seconds(2), t);
      if (auto* frame = std::get_if<player::decode::Frame>(&wanted)) (*compositor)->upload(video_layer, *frame);
      std::vector<player::gpu::LayerTex*> layers;
      if (video_layer) {
        (*compositor)->write_layer(*video_layer, {}, {}, 1920, 1080);
        layers.push_back(&*video_layer);
      }
      layers.push_back(&*still_layer);
      const auto before = Clock::now();
      streamer.render(**compositor, layers, true, 1, static_cast<std::uint64_t>(i), t, 60);
      render_ms.push_back(seconds_since(before) * 1000);
      packets += streamer.take_packets().size();
    }
    // The last readbacks and packets, without rendering more.
    const auto drain = Clock::now();
    while (packets + streamer.counts().no_free_slot + streamer.counts().dropped < kFrames && seconds_since(drain) < 10) {
      streamer.render(**compositor, {}, true, 1, kFrames, (kFrames - 1) / 60.0, 60);
      packets += streamer.take_packets().size();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double elapsed = seconds_since(start);
    std::sort(render_ms.begin(), render_ms.end());
    const double p99 = render_ms[render_ms.size() * 99 / 100];
    std::printf("stream: %d frames, %llu packets in %.2f s: %.1f packets/s (goal >= 60)\n", kFrames,
                static_cast<unsigned long long>(packets), elapsed, packets / elapsed);
    std::printf("stream: %llu frames skipped for want of a free readback buffer (goal 0), %llu dropped at a full queue\n",
                static_cast<unsigned long long>(streamer.counts().no_free_slot),
                static_cast<unsigned long long>(streamer.counts().dropped));
    std::printf("stream: render p99 %.2f ms (goal < 16.7 ms)\n", p99);

    const auto ff = Clock::now();
    run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=1280x720:r=60 -frames:v 600 -c:v libx264 -preset ultrafast "
        "-tune zerolatency -f null -");
    const double ff_rate = kFrames / seconds_since(ff);
    std::printf("ffmpeg libx264 1280x720: %.1f frames/s; stream / ffmpeg = %.2f\n", ff_rate, (packets / elapsed) / ff_rate);
  }
  video_layer.reset();
  still_layer.reset();
  compositor->reset();
  fs::remove_all(dir);
  return 0;
}
