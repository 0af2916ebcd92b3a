// Staging a 1 GiB source into a session folder against `cp` of the same file
// on the same disk. Prints both rates and their ratio (goal: at least 0.8).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support.h"
#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "quillmoor/player/staging.h"

namespace {

namespace asio = boost::asio;
using namespace quillmoor;
using Clock = std::chrono::steady_clock;

// Writes a patterned source file, opens a core on fresh settings and grants the media folder to
// one origin, whose hashed pairing result the staging call takes. Each round then times a shell
// `cp` and a `stage_project` run over that same file, one after the other, and removes what each
// made. The fastest time of each side gives the printed rates.
constexpr std::uint64_t kSize = 1ull << 30;
constexpr int kRounds = 3;
const std::string kOrigin = "http://localhost:5173";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int run() {
  const std::filesystem::path root = bench::scratch_folder("staging-bench");
  const auto media = root / "media";
  std::filesystem::create_directories(media);
  {
    // The inner scope closes the stream, so its buffered tail is written out before anything reads
    // the file.
    std::vector<char> block(1 << 20);
    // 131 is odd, so each run of 256 bytes holds every byte value once: 7, 138, 13 and so on.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    std::ofstream out(media / "source.mp4", std::ios::binary);
    for (std::uint64_t done = 0; done < kSize; done += block.size()) out.write(block.data(), block.size());
  }

  auto core = Core::open(Config::create(root / "settings", true));
  if (!core) return std::fprintf(stderr, "core: %s\n", core.error().diagnostic().c_str()), 1;
  const std::string hash = security::hash(bench::pair(*core, kOrigin));
  if (!core->grant_folder(kOrigin, media, false)) return std::fprintf(stderr, "grant failed\n"), 1;

  asio::thread_pool pool(2);
  // Starts above any real time, so the first round always replaces it.
  double best_cp = 1e9, best_stage = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const auto cp_target = root / "copy.mp4";
    const std::string cmd = "cp '" + (media / "source.mp4").string() + "' '" + cp_target.string() + "'";
    auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) return 1;
    best_cp = std::min(best_cp, seconds_since(start));
    std::filesystem::remove(cp_target);

    const auto session = root / ("session" + std::to_string(round));
    std::filesystem::create_directories(session);
    auto staging = player::Staging::create(session, 0, pool.get_executor());
    nlohmann::ordered_json project = {
        {"timeline", {{"tracks", {{{"clips", {{{"id", "c"}, {"file", "source.mp4"}}}}}}}}}};
    asio::io_context io;
    start = Clock::now();
    // co_spawn only queues the coroutine; io.run() drives it on this thread until no work is left,
    // so the future is ready at get(), which rethrows what the coroutine threw.
    auto done = asio::co_spawn(io, player::stage_project(*core, kOrigin, hash, *staging, project), asio::use_future);
    io.run();
    if (!done.get()) return std::fprintf(stderr, "staging failed\n"), 1;
    best_stage = std::min(best_stage, seconds_since(start));
    std::filesystem::remove_all(session);
  }
  const double gib = static_cast<double>(kSize) / (1ull << 30);
  std::printf("cp:      %.2f GiB/s (best of %d)\n", gib / best_cp, kRounds);
  std::printf("staging: %.2f GiB/s (best of %d)\n", gib / best_stage, kRounds);
  // Time over time, inverted to compare rates: cp in 0.50 s and staging in 0.625 s give 0.80.
  std::printf("ratio:   %.2f (goal >= 0.80)\n", best_cp / best_stage);
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main() { return run(); }
