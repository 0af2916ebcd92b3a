// The live preview's throughput, headless: a 30 fps 1920×1080 project
// streamed at 1280×720, every frame rendered as fast as it goes (unpaced),
// for two projects:
//   one clip    a decoded H.264 layer;
//   five layers two clips crossfading, both graded, a still through a LUT
//               and a caption.
// A frame finding every readback slot busy is offered again, so every frame
// is streamed. Prints the frames streamed a second and their ratio to real time, and the
// CPU time a streamed frame (every thread of the process: decoding, the
// software rasteriser, the encoder) against ffmpeg's CPU time a frame for
// the same frames decoded, scaled to 1280×720 and encoded by libx264
// ultrafast zerolatency at the preview's bit rate, with that ratio.
// ffmpeg scales with the same bilinear filter and encodes with the preview's
// encoder settings. Each project runs 3 rounds (a number on the command line
// sets them), alternating which side goes first; the ratios are printed by
// round with their spread and the load.
// Name projects on the command line ("one", "five") to run only those.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "decode/decoder.h"
#include "gpu/compositor.h"
#include "gpu/device.h"
#include "images/images.h"
#include "stream/streamer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 300;
constexpr double kFps = 30;
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int run(const std::string& command) { return std::system(command.c_str()); }

// A warm 17-point LUT that is no identity.
std::string warm_cube() {
  std::string text = "LUT_3D_SIZE 17\n";
  char line[64];
  for (int b = 0; b < 17; ++b) {
    for (int g = 0; g < 17; ++g) {
      for (int r = 0; r < 17; ++r) {
        std::snprintf(line, sizeof line, "%.4f %.4f %.4f\n", std::min(1.0, r / 16.0 * 1.1), g / 16.0,
                      b / 16.0 * 0.85);
        text += line;
      }
    }
  }
  return text;
}

struct Result {
  int frames = 0;
  std::uint64_t packets = 0;
  std::uint64_t skipped = 0;
  std::uint64_t direct = 0;  // handed to the encoder as decoded pictures, not drawn
  double seconds = 0;
  double cpu = 0;
  double p99_ms = 0;
};

struct Scene {
  player::gpu::Compositor& compositor;
  std::filesystem::path clip_a;
  std::filesystem::path clip_b;
  std::filesystem::path still;
};

Result stream(Scene& scene, bool five) {
  namespace gpu = player::gpu;
  auto& compositor = scene.compositor;
  constexpr float kCanvasW = 1920, kCanvasH = 1080;
  std::optional<gpu::LayerTex> a, b, still, caption;
  strandel::color::GradeParams graded;
  graded.exposure = 0.3f;
  graded.saturate = 1.2f;
  strandel::color::Grade lut_grade;
  if (five) {
    auto picture = player::images::load(scene.still);
    if (!picture) return {};
    compositor.upload_rgba(still, picture->width, picture->height, picture->pixels.data());
    lut_grade.luts.push_back({std::make_shared<const std::string>(warm_cube()), 1.0f});
    compositor.prepare_grade(*still, lut_grade);
    compositor.write_layer(*still, {.x = 480, .y = -270, .scale = 0.4}, lut_grade.params, kCanvasW, kCanvasH);
    // A caption band: white text-like strokes on a clear ground.
    std::vector<std::uint8_t> band(1600 * 120 * 4, 0);
    for (std::size_t y = 30; y < 90; ++y) {
      for (std::size_t x = 40; x < 1560; ++x) {
        if ((x / 9 + y / 7) % 3 == 0) {
          std::fill_n(band.begin() + static_cast<std::ptrdiff_t>((y * 1600 + x) * 4), 4, std::uint8_t{255});
        }
      }
    }
    compositor.upload_rgba(caption, 1600, 120, band.data());
    caption->text_overlay = true;
    compositor.write_layer(*caption, {.y = 400, .scale = 1600.0 / 1920}, {}, kCanvasW, kCanvasH);
  }

  Result result;
  result.frames = kFrames;
  std::vector<double> render_ms;
  auto first = player::decode::Decoder::open(scene.clip_a);
  std::optional<player::decode::Decoder> second;
  first.seek_dir(true, false, 0);
  if (five) {
    second.emplace(player::decode::Decoder::open(scene.clip_b));
    second->seek_dir(true, false, 0);
  }
  player::stream::Streamer streamer(gpu::Format::rgba8);
  streamer.resize(kWidth, kHeight);
  const auto start = Clock::now();
  const double cpu_start = bench::cpu_seconds(RUSAGE_SELF);
  for (int i = 0; i < kFrames; ++i) {
    const double t = i / kFps;
    auto wanted = first.frame_for(std::chrono::seconds(2), t);
    if (auto* frame = std::get_if<player::decode::Frame>(&wanted)) compositor.upload(a, *frame);
    if (second) {
      auto other = second->frame_for(std::chrono::seconds(2), t);
      if (auto* frame = std::get_if<player::decode::Frame>(&other)) compositor.upload(b, *frame);
    }
    std::vector<gpu::LayerTex*> layers;
    if (a) {
      compositor.write_layer(*a, {}, five ? graded : strandel::color::GradeParams{}, kCanvasW, kCanvasH);
      layers.push_back(&*a);
    }
    if (b) {
      // Fades in over the whole run.
      compositor.write_layer(*b, {.opacity = static_cast<double>(i) / kFrames}, graded, kCanvasW, kCanvasH);
      layers.push_back(&*b);
    }
    if (still) layers.push_back(&*still);
    if (caption) layers.push_back(&*caption);
    // Unpaced, but never more frames on their way than the encoder's queue
    // and the one it encodes, so none is dropped for a full queue.
    const auto on_the_way = [&] {
      return streamer.counts().rendered - result.packets - streamer.counts().dropped;
    };
    for (const auto waited = Clock::now();
         i > 0 && on_the_way() > player::stream::kJobQueue && seconds_since(waited) < 10;) {
      streamer.render(compositor, layers, true, 1, static_cast<std::uint64_t>(i - 1), (i - 1) / kFps, kFps);
      result.packets += streamer.take_packets().size();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // A frame finding no free readback slot is offered again once one may have come free.
    const auto rendered = streamer.counts().rendered;
    const auto tried = Clock::now();
    for (;;) {
      const auto before = Clock::now();
      streamer.render(compositor, layers, true, 1, static_cast<std::uint64_t>(i), t, kFps);
      render_ms.push_back(seconds_since(before) * 1000);
      result.packets += streamer.take_packets().size();
      if (streamer.counts().rendered != rendered || seconds_since(tried) > 10) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // The last readbacks and packets, without rendering more.
  const auto drain = Clock::now();
  while (result.packets + streamer.counts().dropped < kFrames &&
         seconds_since(drain) < 10) {
    streamer.render(compositor, {}, true, 1, kFrames, (kFrames - 1) / kFps, kFps);
    result.packets += streamer.take_packets().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  result.seconds = seconds_since(start);
  result.cpu = bench::cpu_seconds(RUSAGE_SELF) - cpu_start;
  result.skipped = kFrames - streamer.counts().rendered + streamer.counts().dropped;
  result.direct = streamer.counts().direct;
  std::sort(render_ms.begin(), render_ms.end());
  result.p99_ms = render_ms[render_ms.size() * 99 / 100];
  return result;
}

// ffmpeg's CPU time a frame for the same frames: decode, scale, encode.
double peer_cpu_per_frame(const std::filesystem::path& clip) {
  const double before = bench::cpu_seconds(RUSAGE_CHILDREN);
  run("ffmpeg -nostdin -v error -i '" + clip.string() + "' -frames:v " + std::to_string(kFrames) +
      " -vf scale=1280:720:flags=bilinear -c:v libx264 -preset ultrafast -tune zerolatency -g 120 "
      "-x264-params repeat-headers=1:bframes=0 -b:v " +
      std::to_string(player::stream::bit_rate(kWidth, kHeight)) + " -f null -");
  return (bench::cpu_seconds(RUSAGE_CHILDREN) - before) / kFrames;
}

// Only the one-clip row has a CPU goal; the five layers are held to real time.
void report(const char* name, const std::vector<Result>& rs, const std::vector<double>& peer_cpu, const char* cpu_goal,
            const bench::Alternation& rounds) {
  std::vector<double> fps, cpu, ratios;
  for (std::size_t i = 0; i < rs.size(); ++i) {
    const Result& r = rs[i];
    fps.push_back(static_cast<double>(r.packets) / r.seconds);
    cpu.push_back(r.cpu / static_cast<double>(std::max<std::uint64_t>(r.packets, 1)) * 1000);
    ratios.push_back(peer_cpu[i] * 1000 / cpu.back());
    std::printf("%s, round %zu: %llu of %d frames streamed in %.2f s: %.1f fps, %.2f× real time; %llu skipped; "
                "%llu not drawn (their decoded pictures scaled by the encoder thread); render p99 %.2f ms; "
                "CPU %.1f ms a frame, ffmpeg %.1f\n",
                name, i + 1, static_cast<unsigned long long>(r.packets), r.frames, r.seconds, fps.back(),
                fps.back() / kFps, static_cast<unsigned long long>(r.skipped),
                static_cast<unsigned long long>(r.direct), r.p99_ms, cpu.back(), peer_cpu[i] * 1000);
  }
  std::printf("%s: %s fps; CPU %s ms a frame\n", name, bench::spread(fps, 1).c_str(), bench::spread(cpu, 1).c_str());
  std::vector<double> real_time;
  for (double f : fps) real_time.push_back(f / kFps);
  bench::print_ratio("real time", real_time, "≥ 1", rounds);
  bench::print_ratio("ffmpeg's CPU a frame over ours", ratios, cpu_goal, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<std::string> wanted;
  int rounds = 3;  // a number on the command line sets it
  for (int i = 1; i < argc; ++i) {
    if (std::atoi(argv[i]) > 0)
      rounds = std::atoi(argv[i]);
    else
      wanted.emplace_back(argv[i]);
  }
  const auto asked = [&](const char* name) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  };
  fs::create_directories(fs::temp_directory_path() / ("stream_bench_" + std::to_string(::getpid())));
  const fs::path dir = fs::canonical(fs::temp_directory_path() / ("stream_bench_" + std::to_string(::getpid())));
  // The decoders open media only below the media root, by the staged names.
  ::setenv("QUILLMOOR_MEDIA_ROOT", dir.c_str(), 1);
  const auto clip_a = dir / (std::string(64, 'a') + ".mp4");
  const auto clip_b = dir / (std::string(64, 'b') + ".mp4");
  const auto still = dir / "still.png";
  const std::string source = "ffmpeg -nostdin -v error -y -f lavfi -i ";
  const std::string encode = " -frames:v " + std::to_string(kFrames + 30) + " -c:v libx264 -preset veryfast -pix_fmt yuv420p '";
  if (run(source + "testsrc2=s=1920x1080:r=30" + encode + clip_a.string() + "'") != 0 ||
      run(source + "mandelbrot=s=1920x1080:r=30" + encode + clip_b.string() + "'") != 0 ||
      run(source + "smptebars=s=1280x720 -frames:v 1 '" + still.string() + "'") != 0) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return 1;
  }
  int code = 0;
  {
    auto device = player::gpu::Device::headless();
    if (!device) {
      std::fprintf(stderr, "%s\n", device.error().c_str());
      return 1;
    }
    auto compositor = player::gpu::Compositor::create(*device, (*device)->norm16(), player::gpu::Format::rgba8);
    if (!compositor) return 1;
    Scene scene{**compositor, clip_a, clip_b, still};
    for (const bool five : {false, true}) {
      if (!asked(five ? "five" : "one")) continue;
      std::vector<Result> ours;
      std::vector<double> peer;
      bench::Alternation alternation;
      alternation.run(
          rounds, [&](int) { ours.push_back(stream(scene, five)); },
          [&](int) { peer.push_back(peer_cpu_per_frame(clip_a)); });
      report(five ? "five layers" : "one clip", ours, peer, five ? "" : "≥ 0.8", alternation);
      for (const Result& r : ours)
        if (r.packets == 0) code = 1;
    }
  }
  fs::remove_all(dir);
  return code;
}
