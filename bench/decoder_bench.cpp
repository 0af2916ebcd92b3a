// A decoder thread taking every frame of a 1080p30 H.264 file as NV12,
// against `ffmpeg -threads 0 -i f.mp4 -pix_fmt nv12 -f null -` on the same
// file in the same run. Prints both rates, their ratio (goal: at least 0.8)
// and the decoder's rate as a multiple of real time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "decode/decoder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSeconds = 10;
constexpr int kFps = 30;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  char folder[] = "/tmp/decoder-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::filesystem::path root = std::filesystem::canonical(folder);
  const auto file = root / (std::string(64, 'b') + ".mp4");
  const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t " +
                           std::to_string(kSeconds) + " -c:v libx264 -preset veryfast -pix_fmt yuv420p '" +
                           file.string() + "'";
  if (std::system(make.c_str()) != 0) return 1;
  ::setenv("QUILLMOOR_MEDIA_ROOT", root.c_str(), 1);
  ::setenv("STRANDEL_SOFTWARE", "1", 1);
  const int frames = kSeconds * kFps;

  auto start = Clock::now();
  const std::string reference = "ffmpeg -nostdin -v error -threads 0 -i '" + file.string() +
                                "' -pix_fmt nv12 -f null -";
  if (std::system(reference.c_str()) != 0) return 1;
  const double ffmpeg_fps = frames / seconds_since(start);

  start = Clock::now();
  int taken = 0;
  {
    auto decoder = player::decode::Decoder::open(file);
    decoder.seek_dir(true, false, 0);
    for (int i = 0; i < frames; ++i) {
      auto wanted = decoder.frame_for(std::chrono::seconds(60), static_cast<double>(i) / kFps);
      if (std::holds_alternative<player::decode::Frame>(wanted)) ++taken;
    }
  }
  const double decoder_fps = taken / seconds_since(start);
  std::printf("decoder: %d of %d frames, %.1f fps (%.2f× real time)\n", taken, frames, decoder_fps, decoder_fps / kFps);
  std::printf("ffmpeg:  %.1f fps\n", ffmpeg_fps);
  std::printf("ratio:   %.2f (goal ≥ 0.8)\n", decoder_fps / ffmpeg_fps);
  std::filesystem::remove_all(root);
  return taken == frames ? 0 : 1;
}
