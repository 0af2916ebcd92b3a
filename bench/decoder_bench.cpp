// A decoder thread taking every frame of a 1080p30 H.264 file as NV12,
// against `ffmpeg -threads 0 -i f.mp4 -pix_fmt nv12 -f null -` on the same
// file in the same run. Both sides run as a process of their own, timed from
// its start to its end, so the start-up (loading and binding the libraries,
// opening the file) is counted alike. Rounds alternate which goes first
// (5, or as many as the first argument says). Prints both rates, the ratio
// of each round (goal: at least 0.8) with its spread and the load, and the
// decoder's rate as a multiple of real time.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "decode/decoder.h"

namespace {

constexpr int kSeconds = 10;
constexpr int kFps = 30;
constexpr int kFrames = kSeconds * kFps;

// The decoder's side, in the process the bench starts for it.
int decode_all(const std::filesystem::path& file) {
  int taken = 0;
  {
    auto decoder = player::decode::Decoder::open(file);
    decoder.seek_dir(true, false, 0);
    for (int i = 0; i < kFrames; ++i) {
      auto wanted = decoder.frame_for(std::chrono::seconds(60), static_cast<double>(i) / kFps);
      if (std::holds_alternative<player::decode::Frame>(wanted)) ++taken;
    }
  }
  if (taken != kFrames) std::fprintf(stderr, "decoder: %d of %d frames\n", taken, kFrames);
  return taken == kFrames ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--decode") == 0) return decode_all(argv[2]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::filesystem::path root = bench::scratch_folder("decoder-bench");
  const auto file = root / (std::string(64, 'b') + ".mp4");
  bench::timed("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t " +
               std::to_string(kSeconds) + " -c:v libx264 -preset veryfast -pix_fmt yuv420p '" + file.string() + "'");
  ::setenv("QUILLMOOR_MEDIA_ROOT", root.c_str(), 1);
  ::setenv("STRANDEL_SOFTWARE", "1", 1);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string ours_command = "'" + self + "' --decode '" + file.string() + "'";
  const std::string reference = "ffmpeg -nostdin -v error -threads 0 -i '" + file.string() + "' -pix_fmt nv12 -f null -";

  std::vector<double> ours, theirs, ratios;
  bench::Alternation alternation;
  alternation.run(
      rounds, [&](int) { ours.push_back(kFrames / bench::timed(ours_command)); },
      [&](int) { theirs.push_back(kFrames / bench::timed(reference)); });
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / theirs[i]);
  std::printf("decoder: %s fps (%.2f× real time at the median)\n", bench::spread(ours, 1).c_str(),
              bench::median(ours) / kFps);
  std::printf("ffmpeg:  %s fps\n", bench::spread(theirs, 1).c_str());
  bench::print_ratio("ratio of the rounds", ratios, "≥ 0.8", alternation);
  std::filesystem::remove_all(root);
  return 0;
}
