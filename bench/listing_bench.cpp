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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/http/router.h"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

int kClips = 1000;
const std::string kOrigin = "https://tarnwick.app";

// One GET on a new connection; the body of its 200 answer.
std::string get(std::uint16_t port, const std::string& token, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::fprintf(stderr, "cannot connect\n");
    std::exit(1);
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nOrigin: " + kOrigin + "\r\nx-tarnwick-token: " + token +
                              "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::exit(1);
  std::string answer;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (!answer.starts_with("HTTP/1.1 200")) {
    std::fprintf(stderr, "GET %s failed: %.200s\n", target.c_str(), answer.c_str());
    std::exit(1);
  }
  return answer.substr(answer.find("\r\n\r\n") + 4);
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

  bench::link_media_tools(dir / "tools");
  quillmoor::Config config;
  config.data_dir = dir / "settings";
  config.ffmpeg_dir = dir / "tools";
  auto core = quillmoor::Core::open(config);
  if (!core) return 1;
  const std::string token = bench::pair(*core, kOrigin);
  if (!core->grant_folder(kOrigin, media, false)) return 1;
  boost::asio::io_context io;
  auto listeners = quillmoor::http::bind_port(io.get_executor(), 0);
  const auto port = listeners->v4.local_endpoint().port();
  boost::asio::co_spawn(io, quillmoor::http::serve(listeners->v4, quillmoor::http::router(*core, port)),
                        boost::asio::detached);
  std::thread server([&] { io.run(); });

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
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      ours(round);
      peer_round(round);
    } else {
      peer_round(round);
      ours(round);
    }
  }
  io.stop();
  server.join();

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
