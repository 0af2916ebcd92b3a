// The media tools on camera-sized files, through the API against ffprobe and
// ffmpeg reading the same files directly:
//   - GET /files of a folder of four 3 GiB clips, each listing a first one
//     (the files are touched before each round, so every probe is new),
//     against ffprobe of the four files one after another;
//   - GET /thumbnail at 5 s of one of them, against ffmpeg making the same
//     picture directly (the same seek to a second before and the same filter).
// Each row runs 7 rounds (or as many as the first argument says), ours and
// the direct one alternating which goes first; it prints median and spread
// of both and of the rounds' speed ratios (goal: >= 0.8), with the load.
// The requests come from this program over loopback, as a page's do, so that
// neither side counts a client program's start (the direct side starts only
// the tools themselves).
// Each clip is 10 s of 1080p H.264 and AAC whose file is made 3 GiB by a
// trailing free box (sparse on disk): the tools read what they read of a
// camera's file, the header and the frames they need.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "served_core.h"
#include "quillmoor/media/tools.h"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileSize = 3ull << 30;
constexpr int kFiles = 4;
const std::string kOrigin = "https://tarnwick.app";

// One GET on a new connection, timed to the last byte of a 200 answer.
double timed_get(std::uint16_t port, const std::string& token, const std::string& target) {
  const auto start = Clock::now();
  (void)bench::get(port, kOrigin, token, target);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* row, const std::vector<double>& ours, const std::vector<double>& theirs,
            const bench::Alternation& rounds) {
  std::printf("%s\n  route  %s s\n  direct %s s\n", row, bench::spread(ours, 3).c_str(), bench::spread(theirs, 3).c_str());
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) ratios.push_back(theirs[i] / ours[i]);
  bench::print_ratio("speed ratio route/direct, by round", ratios, ">= 0.80", rounds);
}

// A camera-sized clip: the encoded clip, then a 64-bit "free" box to 3 GiB.
void camera_file(const fsys::path& clip, const fsys::path& file) {
  fsys::copy_file(clip, file, fsys::copy_options::overwrite_existing);
  const std::uint64_t box = kFileSize - fsys::file_size(file);
  std::array<unsigned char, 16> head{0, 0, 0, 1, 'f', 'r', 'e', 'e'};
  for (int i = 0; i < 8; ++i) head[8 + i] = static_cast<unsigned char>(box >> (56 - 8 * i));
  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(head.data()), head.size());
  }
  fsys::resize_file(file, kFileSize);
}

}  // namespace

int main(int argc, char** argv) {
  // Rounds of each row; more of them steady the medians on a busy machine.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fsys::path dir = bench::scratch_folder("media-tools-bench");
  const fsys::path media = dir / "media";
  fsys::create_directories(media);
  std::printf("making four 3 GiB camera files...\n");
  bench::timed("/usr/bin/ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 "
               "-f lavfi -i sine=duration=10 -c:v libx264 -preset ultrafast -b:v 20M -pix_fmt yuv420p -c:a aac '" +
               (dir / "clip.mp4").string() + "'");
  std::vector<fsys::path> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(media / ("C000" + std::to_string(i) + ".MP4"));
    camera_file(dir / "clip.mp4", files.back());
  }

  bench::ServedGrant app(dir, kOrigin, media);
  const std::string& token = app.token;
  const auto port = app.port();
  std::string probe_all;
  for (const auto& f : files)
    probe_all += "/usr/bin/ffprobe -hide_banner -loglevel error -show_streams -show_format -of json '" + f.string() +
                 "' > /dev/null; ";
  std::vector<double> listing, probing;
  bench::Alternation listing_rounds;
  listing_rounds.run(
      rounds,
      [&](int) {
        // A new modification time makes every probe a first one.
        for (const auto& f : files) fsys::last_write_time(f, fsys::file_time_type::clock::now());
        listing.push_back(timed_get(port, token, "/files"));
      },
      [&](int) { probing.push_back(bench::timed(probe_all)); });

  // The same listing with every probe cached: what the listing costs besides
  // its probes.
  std::vector<double> warm;
  for (int round = 0; round < rounds; ++round) warm.push_back(timed_get(port, token, "/files"));

  // The route's own arguments: two decoding threads, one filter thread, the
  // allocation cap, the demuxer named.
  const std::string thumb_direct = "/usr/bin/ffmpeg -hide_banner -loglevel error -max_alloc 268435456 -nostdin "
                                   "-threads 2 -filter_threads 1 -f mov -enable_drefs 0 -use_absolute_path 0 "
                                   "-noaccurate_seek -ss 4 -i '" +
                                   files[0].string() +
                                   "' -frames:v 1 -vf fps=1:start_time=1:round=up,scale=iw*sar:ih,setsar=1,scale=320:320:"
                                   "force_original_aspect_ratio=decrease -f image2pipe -c:v mjpeg pipe:1 > /dev/null";
  std::vector<double> thumb, direct;
  bench::Alternation thumb_rounds;
  thumb_rounds.run(
      rounds, [&](int) { thumb.push_back(timed_get(port, token, "/thumbnail/" + files[0].filename().string() + "?t=5")); },
      [&](int) { direct.push_back(bench::timed(thumb_direct)); });
  app.served.stop();

  report("GET /files of four 3 GiB clips (first listing) vs ffprobe of the four", listing, probing, listing_rounds);
  std::printf("  the same listing, probes cached: %.3f s (median)\n", bench::median(warm));
  report("GET /thumbnail of a 3 GiB clip at 5 s vs the same ffmpeg run", thumb, direct, thumb_rounds);
  std::printf("staged bytes after the runs: %llu\n",
              static_cast<unsigned long long>(app.core.media_tools().staged_bytes()));
  fsys::remove_all(dir);
  return 0;
}
