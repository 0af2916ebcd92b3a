// Thumbnails of a 6000x4000 JPEG at 512 through Processor::run and the
// shipped pictures helper, against `vipsthumbnail` on the same file.
// Prints both rates and their ratio (goal: at least 0.8).
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support.h"
#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "quillmoor/grants/grants.h"
#include "quillmoor/pictures/process.h"

namespace {

namespace asio = boost::asio;
using namespace quillmoor;
using Clock = std::chrono::steady_clock;

// Both sides make this many thumbnails, and each rate is this count over that side's elapsed time,
// so 10 in 2.5 s gives 4.00 a second.
constexpr int kRuns = 10;
const std::string kOrigin = "http://localhost:5173";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Times the two sides one after the other on the same big.jpg: vipsthumbnail first, then
// Processor::run. A failed step returns 1 before any rate is printed, so a printed ratio stands
// for ten good runs on each side.
int run(const std::filesystem::path& helper) {
  const std::filesystem::path root = bench::scratch_folder("pictures-bench");
  const auto photos = root / "photos";
  std::filesystem::create_directories(photos);
  const auto source = photos / "big.jpg";
  const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=6000x4000 -frames:v 1 '" +
                           source.string() + "'";
  if (std::system(make.c_str()) != 0) return std::fprintf(stderr, "ffmpeg failed\n"), 1;

  // The helper's path has to be set before the open, because the config is moved into the core.
  Config config = Config::create(root / "settings", true);
  config.pictures_helper = helper;
  auto core = Core::open(std::move(config));
  if (!core) return std::fprintf(stderr, "core: %s\n", core.error().diagnostic().c_str()), 1;
  // The hash of the pairing's result, the origin and the grant's id together form the Access
  // handed to each run below.
  const std::string hash = security::hash(bench::pair(*core, kOrigin));
  auto grant_id = core->grant_folder(kOrigin, photos, false);
  if (!grant_id) return std::fprintf(stderr, "grant failed\n"), 1;
  // Made ahead of both timed loops, so that setting up the processor isn't counted in our rate.
  auto processor = Processor::create(root / "settings");
  if (!processor) return 1;

  auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    // Each pass starts a new process through the shell and writes over the same t.jpg, so process
    // start and output are part of the peer's time.
    const std::string cmd = "vipsthumbnail '" + source.string() + "' --size 512 -o '" + (root / "t.jpg").string() +
                            "[Q=85,strip]'";
    if (std::system(cmd.c_str()) != 0) return std::fprintf(stderr, "vipsthumbnail failed\n"), 1;
  }
  const double peer = kRuns / seconds_since(start);

  start = Clock::now();
  // The file is opened anew in each pass because run takes it by move; the grant lookup and the
  // open are therefore timed too.
  for (int i = 0; i < kRuns; ++i) {
    auto grant = core->active_grant(kOrigin);
    auto file = grant->open_read("big.jpg");
    if (!file) return 1;
    // A fresh context each time: once run() has returned for lack of work, a context needs a
    // restart before it can run again. The coroutine is its only spawned work, so its result is
    // ready by the time get() asks for it.
    asio::io_context io;
    auto done = asio::co_spawn(io,
                               processor->run(*core, {{"kind", "thumb"}, {"size", 512}}, std::move(*file), false,
                                              picture_process::Access{kOrigin, hash, {*grant_id}}),
                               asio::use_future);
    io.run();
    auto out = done.get();
    if (!out) return std::fprintf(stderr, "run: %s\n", out.error().diagnostic().c_str()), 1;
  }
  const double ours = kRuns / seconds_since(start);
  std::printf("thumbnails/s of a 6000x4000 JPEG at 512: ours %.2f, vipsthumbnail %.2f, ratio %.2f (goal >= 0.8)\n",
              ours, peer, ours / peer);
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a pipe whose reader has gone then fails with an error instead of ending the
  // program.
  std::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  // Without an argument the helper is looked for beside the program's own folder: /b/bench/prog
  // leads to /b/app/tarnwick-quillmoor-pictures.
  const auto helper = argc > 1 ? std::filesystem::path(argv[1])
                               : self.parent_path().parent_path() / "app" / "tarnwick-quillmoor-pictures";
  return run(helper);
}
