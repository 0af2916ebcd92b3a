// A 60 s 1080p30 recording converted through the app's route and by plain
// ffmpeg with the same arguments, in alternating rounds; prints both median
// speeds and their ratio.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quillmoor/core/security.h"
#include "quillmoor/media/conversion.h"
#include "served_core.h"

namespace fsys = std::filesystem;

namespace {

// Records a test clip, pairs an origin with a freshly opened core, grants it an output folder and
// serves the core on a local port. Each round then times a curl upload to the conversion route and
// an ffmpeg process on the same recording, both as whole shell commands. The medians of the two
// lists give the speeds and the ratio.
constexpr double kSeconds = 60;
constexpr int kRounds = 5;
const std::string kOrigin = "https://tarnwick.app";

}  // namespace

int main() {
  const fsys::path dir = bench::scratch_folder("conversion-bench");
  const fsys::path recording = dir / "take.webm";
  std::printf("making a %.0f s 1080p30 VP8 + Opus recording...\n", kSeconds);
  // The length is written into this command twice as 60, so it has to change together with
  // kSeconds, which the real-time figures divide.
  bench::timed("/usr/bin/ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=60 "
               "-f lavfi -i sine=duration=60 -c:v libvpx -deadline realtime -cpu-used 8 -b:v 4M -c:a libopus '" +
               recording.string() + "'");

  fsys::create_directories(dir / "out");
  auto core = bench::open_core(dir);
  if (!core) return 1;
  {
    // Paired the way the window's approval leaves it.
    const std::string issued = bench::pair(*core, kOrigin);
    if (!core->grant_folder(kOrigin, dir / "out", true)) return 1;
    bench::Served served(*core);
    const auto port = served.port();

    std::string plain = "/usr/bin/ffmpeg -hide_banner -loglevel error -max_alloc 268435456 -nostdin -threads 2 "
                        "-filter_threads 1 -protocol_whitelist file,pipe -format_whitelist matroska -f matroska "
                        "-i '" + recording.string() + "'";
    // Appended after the input, where ffmpeg reads them as output options. The single quotes keep
    // the shell from splitting an argument, provided it contains none itself.
    for (const auto& a : quillmoor::conversion::arguments(quillmoor::H264Encoder::libx264)) plain += " '" + a + "'";
    // Rounds alternate, so that a change in the machine's load falls on both.
    std::vector<double> route;
    std::vector<double> direct;
    for (int round = 0; round < kRounds; ++round) {
      // A new name each round, so the existence check below cannot be met by an earlier round's
      // file.
      const std::string name = "take-" + std::to_string(round) + ".mp4";
      route.push_back(bench::timed("curl -s -o /dev/null --max-time 600 -X POST -H 'Origin: " + kOrigin +
                                   "' -H 'x-tarnwick-token: " + issued +
                                   "' -H 'Content-Type: application/octet-stream' -T '" + recording.string() +
                                   "' 'http://127.0.0.1:" + std::to_string(port) + "/convert-recording?out=" + name + "'"));
      // Without its fail option curl exits with zero even on an HTTP error, so timed would accept
      // a refused request. The file's presence is what shows that the route did write something.
      if (!fsys::exists(dir / "out" / name)) {
        std::fprintf(stderr, "the conversion wrote nothing\n");
        return 1;
      }
      direct.push_back(bench::timed(plain + " > /dev/null"));
    }
    served.stop();
    const double ours = bench::median(route);
    const double theirs = bench::median(direct);
    std::printf("rounds: route %.2f-%.2f s, plain %.2f-%.2f s\n", *std::min_element(route.begin(), route.end()),
                *std::max_element(route.begin(), route.end()), *std::min_element(direct.begin(), direct.end()),
                *std::max_element(direct.begin(), direct.end()));
    std::printf("conversion route (median): %.2f s (%.1fx real time)\n", ours, kSeconds / ours);
    std::printf("plain ffmpeg (median):     %.2f s (%.1fx real time)\n", theirs, kSeconds / theirs);
    // A ratio of medians, not a median of per-round ratios. Medians of 21 s and 20 s print 1.050,
    // and above 1 the route is the slower side.
    std::printf("ratio route/plain: %.3f\n", ours / theirs);
  }
  fsys::remove_all(dir);
  return 0;
}
