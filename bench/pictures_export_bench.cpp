// A 50 MP JPEG (8688x5792) exported at its own size through Processor::run
// and the shipped pictures helper with a photo editor's detail stack (clarity,
// luminance and colour noise reduction, a straighten and a crop), against
// libvips doing the same work as one pipeline in one process. Rounds (3, or
// the first argument) alternate which side goes first. Prints both times,
// the rounds' speed ratios (goal: ours at least 0.7 of theirs) with their
// spread and the load, and how long a thumbnail asked for a second into the
// export waits for its answer.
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

#include <vips/vips8>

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

bool sh(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", command.c_str());
  return false;
}

// The same steps as one libvips pipeline in a process of its
// own (this program started again with --peer), so that its start is counted
// as the helper's is: the straighten and its cut, the crop, the luminance
// median and the colour blur, the clarity's blur on a smaller copy and its
// difference added back, the JPEG.
int peer_pipeline(const char* source, const char* out) {
  using vips::VImage;
  if (VIPS_INIT("pictures_export_bench")) return 1;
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
  try {
    const VImage in = VImage::new_from_file(source);
    const VImage turned =
        in.rotate(360 - kDegrees, VImage::option()->set("interpolate", vips::VInterpolate::new_from_name("bicubic")));
    // Held in memory where later steps read a picture along several paths,
    // as a libvips program does (and the helper does at the same points):
    // left to the pipeline, every tile would turn, filter and blur again.
    const VImage cut = turned.extract_area(left, top, w, h).copy_memory();
    const VImage smooth = cut.rank(3, 3, 4).gaussblur(1.46).copy_memory();
    const VImage luma = smooth.colourspace(VIPS_INTERPRETATION_B_W);
    const VImage wide = luma.shrink(factor, factor)
                            .gaussblur(sigma / factor)
                            .copy_memory()
                            .resize(factor, VImage::option()->set("kernel", VIPS_KERNEL_LINEAR))
                            .embed(0, 0, w, h, VImage::option()->set("extend", VIPS_EXTEND_COPY));
    (smooth + (luma - wide)).cast(VIPS_FORMAT_UCHAR).jpegsave(out, VImage::option()->set("Q", 90));
  } catch (const vips::VError& e) {
    std::fprintf(stderr, "vips: %s\n", e.what());
    return 1;
  }
  vips_shutdown();
  return 0;
}

int run(const std::filesystem::path& helper, int rounds) {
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

  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string peer = "'" + self + "' --peer '" + source.string() + "' '" + (root / "theirs.jpg").string() + "'";
  std::vector<double> ours_s, theirs_s, waits, ratios;
  bool failed = false;
  std::printf("50 MP export (clarity 40, noise reduction 30/30, straighten 2, crop 90 %%) at its own size, %d rounds:\n",
              rounds);
  std::fflush(stdout);
  bench::Alternation alternation;
  alternation.run(
      rounds,
      [&](int round) {
  asio::io_context io;
  double ours = 0, wait = 0;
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
  ours_s.push_back(ours);
  waits.push_back(wait);
  // A round takes minutes on a busy machine: each is shown as it ends.
  std::printf("  round %d: ours %.2f s (thumbnail waited %.2f s), load %.1f\n", round + 1, ours, wait,
              bench::load_average());
  std::fflush(stdout);
      },
      [&](int round) {
        theirs_s.push_back(bench::timed(peer));
        std::printf("  round %d: one libvips pipeline %.2f s, load %.1f\n", round + 1, theirs_s.back(),
                    bench::load_average());
        std::fflush(stdout);
      });
  if (failed) return 1;
  for (std::size_t i = 0; i < ours_s.size(); ++i) ratios.push_back(theirs_s[i] / ours_s[i]);

  std::printf("  ours %s s, one libvips pipeline %s s\n", bench::spread(ours_s).c_str(), bench::spread(theirs_s).c_str());
  bench::print_ratio("speed ratio of the rounds", ratios, ">= 0.7", alternation);
  std::printf("  a thumbnail asked for 1 s into the export answered after %s s (one helper run at a time)\n",
              bench::spread(waits).c_str());
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

// Arguments: [rounds] [helper], or --peer <source> <out> for the peer's side.
int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--peer") return peer_pipeline(argv[2], argv[3]);
  std::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const auto helper = argc > 2 ? std::filesystem::path(argv[2])
                               : self.parent_path().parent_path() / "app" / "tarnwick-quillmoor-pictures";
  return run(helper, rounds);
}
