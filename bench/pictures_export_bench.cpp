// A 50 MP JPEG (8688x5792) exported at its own size through Processor::run
// and the shipped pictures helper with a photo editor's detail stack (clarity,
// luminance and colour noise reduction, a straighten and a crop), against
// the `vips` command line doing the same work one operation at a time.
// Prints both times, their speed ratio (goal: ours at least 0.7 of theirs),
// how long a thumbnail asked for a second into the export waits for its
// answer, and the machine's load.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support.h"
#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "quillmoor/grants/grants.h"
#include "quillmoor/pictures/process.h"
#include "quillmoor/pictures/service.h"

namespace {

namespace asio = boost::asio;
using namespace quillmoor;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 8688, kHeight = 5792;
constexpr double kDegrees = 2, kCrop = 0.05, kCropSize = 0.9;
const std::string kOrigin = "http://localhost:5173";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

bool sh(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", command.c_str());
  return false;
}

// The same steps on the command line, each writing its whole result to
// memory-backed files: the straighten and its cut, the crop, the luminance
// median and the colour blur, the clarity's blur on a smaller copy and its
// difference added back, the JPEG. Seconds, or nothing when a step failed.
std::optional<double> command_line(const std::filesystem::path& source, const std::filesystem::path& work) {
  std::filesystem::create_directories(work);
  auto at = [&](const char* name) { return "'" + (work / name).string() + "'"; };
  // The largest upright rectangle of the picture's shape in the turned one,
  // then the crop within it, as the helper cuts them.
  const double c = std::cos(kDegrees * M_PI / 180), s = std::sin(kDegrees * M_PI / 180);
  const double fit = std::min(kWidth / (kWidth * c + kHeight * s), kHeight / (kWidth * s + kHeight * c));
  const int iw = static_cast<int>(std::floor(kWidth * fit)) - 6, ih = static_cast<int>(std::floor(kHeight * fit)) - 6;
  const int rw = static_cast<int>(std::ceil(kWidth * c + kHeight * s)), rh = static_cast<int>(std::ceil(kWidth * s + kHeight * c));
  const int left = (rw - iw) / 2 + static_cast<int>(std::lround(kCrop * iw));
  const int top = (rh - ih) / 2 + static_cast<int>(std::lround(kCrop * ih));
  const int w = static_cast<int>(std::lround(kCropSize * iw)), h = static_cast<int>(std::lround(kCropSize * ih));
  const double sigma = 0.01 * std::hypot(w, h);
  const int factor = static_cast<int>(std::floor(sigma / 4));
  const std::string steps[] = {
      "vips rotate '" + source.string() + "' " + at("turned.v") + " " + std::to_string(360 - kDegrees) + " --interpolate bicubic",
      "vips extract_area " + at("turned.v") + " " + at("cut.v") + " " + std::to_string(left) + " " + std::to_string(top) +
          " " + std::to_string(w) + " " + std::to_string(h),
      "vips rank " + at("cut.v") + " " + at("median.v") + " 3 3 4",
      "vips gaussblur " + at("median.v") + " " + at("smooth.v") + " 1.46",
      "vips colourspace " + at("smooth.v") + " " + at("luma.v") + " b-w",
      "vips shrink " + at("luma.v") + " " + at("small.v") + " " + std::to_string(factor) + " " + std::to_string(factor),
      "vips gaussblur " + at("small.v") + " " + at("blurred.v") + " " + std::to_string(sigma / factor),
      "vips resize " + at("blurred.v") + " " + at("wide.v") + " " + std::to_string(factor) + " --kernel linear",
      "vips embed " + at("wide.v") + " " + at("wide_cut.v") + " 0 0 " + std::to_string(w) + " " + std::to_string(h) +
          " --extend copy",
      "vips subtract " + at("luma.v") + " " + at("wide_cut.v") + " " + at("local.v"),
      "vips add " + at("smooth.v") + " " + at("local.v") + " " + at("sum.v"),
      "vips cast " + at("sum.v") + " " + at("out.v") + " uchar",
      "vips jpegsave " + at("out.v") + " " + at("out.jpg") + " --Q 90",
  };
  const auto start = Clock::now();
  bool ok = true;
  for (const auto& step : steps)
    if (ok) ok = sh(step);
  const double took = seconds_since(start);
  // Up to a few GB of intermediates in memory: never left behind.
  std::filesystem::remove_all(work);
  if (!ok) return std::nullopt;
  return took;
}

int run(const std::filesystem::path& helper) {
  const std::filesystem::path root = bench::scratch_folder("export-bench");
  const auto photos = root / "photos";
  std::filesystem::create_directories(photos);
  const auto source = photos / "big.jpg";
  if (!sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'testsrc2=size=" + std::to_string(kWidth) + "x" +
          std::to_string(kHeight) + ",noise=alls=12:allf=t' -frames:v 1 -q:v 3 '" + source.string() + "'"))
    return 1;
  if (!sh("vipsthumbnail '" + source.string() + "' --size 1024 -o '" + (photos / "small.jpg").string() + "'")) return 1;

  Config config = Config::create(root / "settings", true);
  config.pictures_helper = helper;
  auto core = Core::open(std::move(config));
  if (!core) return std::fprintf(stderr, "core: %s\n", core.error().diagnostic().c_str()), 1;
  const std::string hash = security::hash(bench::pair(*core, kOrigin));
  auto grant_id = core->grant_folder(kOrigin, photos, false);
  if (!grant_id) return std::fprintf(stderr, "grant failed\n"), 1;
  const Processor& processor = core->pictures().processor();
  const nlohmann::json stack = {
      {"detail", {{"clarity", 40}, {"luminanceNR", 30}, {"colorNR", 30}}},
      {"geometry", {{"rotation", kDegrees}, {"crop", {{"x", kCrop}, {"y", kCrop}, {"w", kCropSize}, {"h", kCropSize}}}}}};
  auto open = [&](const char* name) { return core->active_grant(kOrigin)->open_read(name).value(); };
  const picture_process::Access access{kOrigin, hash, {*grant_id}};

  const std::string load_before = loadavg();
  const auto theirs = command_line(source, "/dev/shm" / root.filename());
  if (!theirs) return std::filesystem::remove_all(root), 1;

  asio::io_context io;
  double ours = 0, wait = 0;
  bool failed = false;
  const auto start = Clock::now();
  // Requests are named outside the coroutines: this compiler mishandles
  // braced temporaries inside a co_await.
  const nlohmann::json export_request = {
      {"kind", "export"}, {"format", "jpeg"}, {"quality", 90}, {"longestEdge", 0}, {"stack", stack}};
  const nlohmann::json thumb_request = {{"kind", "thumb"}, {"size", 256}};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto run = processor.run(*core, export_request, open("big.jpg"), false, access);
    auto out = co_await std::move(run);
    ours = seconds_since(start);
    if (!out) failed = true, std::fprintf(stderr, "export: %s\n", out.error().diagnostic().c_str());
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    const auto asked = Clock::now();
    auto run = processor.run(*core, thumb_request, open("small.jpg"), false, access);
    auto out = co_await std::move(run);
    wait = seconds_since(asked);
    if (!out) failed = true, std::fprintf(stderr, "thumbnail: %s\n", out.error().diagnostic().c_str());
  }, asio::detached);
  io.run();
  if (failed) return 1;

  std::printf("50 MP export (clarity 40, noise reduction 30/30, straighten 2, crop 90 %%) at its own size:\n");
  std::printf("  ours %.2f s, vips command line %.2f s, speed ratio %.2f (goal >= 0.7)\n", ours, *theirs, *theirs / ours);
  std::printf("  a thumbnail asked for 1 s into the export answered after %.2f s (one helper run at a time)\n", wait);
  std::printf("  load before: %s, after: %s\n", load_before.c_str(), loadavg().c_str());
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  const auto helper = argc > 1 ? std::filesystem::path(argv[1])
                               : self.parent_path().parent_path() / "app" / "tarnwick-quillmoor-pictures";
  return run(helper);
}
