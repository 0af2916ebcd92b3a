// GET /files of a folder of 1,000 clips (a camera card's or a phone's
// export folder; hard links of one 1 s 320x240 H.264 + AAC clip), as a page
// lists it: again while entries are pending, until none is. Timed from the
// first request to the listing with nothing pending, against ffprobe over
// the same files two at a time (`xargs -P 2`, one ffprobe start a file, as
// the app's runner makes), and the time of the first answer.
// The files are touched before each round, so every probe is a first one.
// Rounds alternate ours and the peer (3, or as many as the first argument
// says; a second argument sets another number of clips); min/median/max of each, the speed ratio of the medians (goal:
// >= 0.9) and the first answer's time (goal: under 2 s), with the load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "served_core.h"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

int kClips = 1000;
const std::string kOrigin = "https://tarnwick.app";

std::string get(std::uint16_t port, const std::string& token, const std::string& target) {
  return bench::get(port, kOrigin, token, target);
}

std::size_t pending(const std::string& body) {
  std::size_t n = 0;
  for (const auto& e : nlohmann::json::parse(body)) n += e.value("metadataPending", false);
  return n;
}

struct Listed {
  double first;    // seconds to the first answer
  double settled;  // seconds to the first answer with nothing pending
  int listings;
  std::size_t first_pending;
};

Listed list_until_settled(std::uint16_t port, const std::string& token) {
  const auto start = Clock::now();
  Listed l{};
  for (;;) {
    const std::string body = get(port, token, "/files");
    const double at = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t left = pending(body);
    if (l.listings++ == 0) {
      l.first = at;
      l.first_pending = left;
    }
    if (left == 0) {
      l.settled = at;
      return l;
    }
  }
}

void row(const char* name, const std::vector<double>& v) {
  std::printf("  %-34s %.3f / %.3f / %.3f s (min/median/max)\n", name, *std::min_element(v.begin(), v.end()),
              bench::median(v), *std::max_element(v.begin(), v.end()));
}

void load(const char* when) {
  std::printf("load %s: ", when);
  std::fflush(stdout);
  (void)std::system("cat /proc/loadavg");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (argc > 2) kClips = std::max(1, std::atoi(argv[2]));
  const fsys::path dir = bench::scratch_folder("listing-bench");
  const fsys::path media = dir / "media";
  fsys::create_directories(media);
  bench::timed("/usr/bin/ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x240:rate=30:duration=1 "
               "-f lavfi -i sine=duration=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest '" +
               (dir / "clip.mp4").string() + "'");
  for (int i = 0; i < kClips; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "C%04d.MP4", i);
    fsys::create_hard_link(dir / "clip.mp4", media / name);
  }

  bench::ServedGrant app(dir, kOrigin, media);
  const std::string& token = app.token;
  const auto port = app.port();

  // The same ffprobe arguments as a listing's probe, one start a file.
  const std::string peer = "find '" + media.string() +
                           "' -name '*.MP4' -print0 | sort -z | xargs -0 -n 1 -P 2 /usr/bin/ffprobe -hide_banner "
                           "-loglevel error -show_streams -show_format -of json > /dev/null";
  load("at start");
  std::vector<double> first, settled, theirs;
  const auto ours = [&](int round) {
    // A new modification time (one inode for all the links) makes every probe a first one.
    fsys::last_write_time(dir / "clip.mp4", fsys::file_time_type::clock::now());
    const Listed l = list_until_settled(port, token);
    first.push_back(l.first);
    settled.push_back(l.settled);
    std::printf("round %d: first answer %.3f s with %zu of %d pending; none pending after %.3f s, %d listings\n",
                round + 1, l.first, l.first_pending, kClips, l.settled, l.listings);
    std::fflush(stdout);
  };
  const auto peer_round = [&](int round) {
    theirs.push_back(bench::timed(peer));
    std::printf("round %d: ffprobe two at a time %.3f s\n", round + 1, theirs.back());
    std::fflush(stdout);
  };
  // Rounds alternate which side goes first, so neither always meets the other's after-effects.
  bench::Alternation().run(rounds, ours, peer_round);
  app.served.stop();

  load("at the end");
  std::printf("GET /files of %d clips until none pending vs ffprobe over them with xargs -P 2\n", kClips);
  row("first answer", first);
  row("until none pending", settled);
  row("ffprobe, two at a time", theirs);
  std::printf("  speed ratio listing/ffprobe: %.2f (goal >= 0.90)\n", bench::median(theirs) / bench::median(settled));
  std::printf("  first answer: %.3f s median (goal < 2 s)\n", bench::median(first));
  fsys::remove_all(dir);
  return 0;
}
