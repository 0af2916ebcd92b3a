// A 30 s 1080p30 HEVC + AAC clip made into a proxy by the app's cache (from
// the request to the ready job, median of three) and by plain ffmpeg with
// the same arguments; prints both times, the ratio and the speed.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "quillmoor/core/security.h"
#include "quillmoor/media/ffmpeg.h"
#include "quillmoor/media/proxy.h"
#include "served_core.h"

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSeconds = 30;
const std::string kOrigin = "https://tarnwick.app";

}  // namespace

int main() {
  const fsys::path dir = bench::scratch_folder("proxy-bench");
  fsys::create_directories(dir / "media");
  const fsys::path clip = dir / "media" / "clip.mp4";
  std::printf("making a %.0f s 1080p30 HEVC + AAC clip...\n", kSeconds);
  bench::timed("/usr/bin/ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=30 "
               "-f lavfi -i sine=duration=30 -c:v libx265 -preset ultrafast -x265-params log-level=error "
               "-pix_fmt yuv420p -c:a aac '" + clip.string() + "'");

  auto core = bench::open_core(dir);
  if (!core) return 1;
  const std::string hash = quillmoor::security::hash(bench::pair(*core, kOrigin));
  if (!core->grant_folder(kOrigin, dir / "media", false)) return 1;

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::vector<double> ours;
  for (int i = 0; i < 3; ++i) {
    const auto begin = Clock::now();
    auto started = boost::asio::co_spawn(io, core->proxies().start(*core, kOrigin, hash, "clip.mp4"),
                                         boost::asio::use_future)
                       .get();
    if (!started) return 1;
    nlohmann::json job;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      job = core->proxies().status(*core, kOrigin)["files"]["clip.mp4"];
    } while (job["state"] == "pending" || job["state"] == "building");
    ours.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
    if (job["state"] != "ready") {
      std::fprintf(stderr, "build failed: %s\n", job.dump().c_str());
      return 1;
    }
    (void)core->proxies().clear(kOrigin);  // so that the next start builds again
  }
  work.reset();
  runner.join();

  // Plain ffmpeg: the runner's own head and the proxy arguments, on a copy.
  fsys::create_directories(dir / "plain");
  fsys::copy_file(clip, dir / "plain" / "input");
  std::string command = "cd '" + (dir / "plain").string() + "' && /usr/bin/ffmpeg";
  for (const auto& a : quillmoor::tool_arguments(quillmoor::Tool::ffmpeg, "mov",
                                                 quillmoor::proxy::build_arguments(quillmoor::H264Encoder::libx264))) {
    // Quoted for the shell: the scale filter's expressions hold quotes of their own.
    std::string quoted;
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " '" + quoted + "'";
  }
  command += " > out.mp4";
  std::vector<double> plain;
  for (int i = 0; i < 3; ++i) plain.push_back(bench::timed(command));

  const double a = bench::median(ours);
  const double b = bench::median(plain);
  std::printf("proxy cache: %.2f s (%.2fx real time)\nplain ffmpeg: %.2f s (%.2fx real time)\nratio: %.3f\n", a,
              kSeconds / a, b, kSeconds / b, a / b);
  std::error_code ec;
  fsys::remove_all(dir, ec);
  return 0;
}
