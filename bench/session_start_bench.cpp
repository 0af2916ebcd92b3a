// A page's player session from its start to its export's first progress, as
// a page goes through it: the socket opened, auth answered, the player
// started (its "hello"), the project staged and sent, then the export asked
// for and its first "export-progress". The clip is 20 s of 1920×1080 30 fps
// H.264 with sound in a granted folder; the real player program runs the
// session. Rounds (5, or the first argument) each open a new session, which
// ends before the next. Prints each step's time from the socket's opening,
// median and spread, with the load (goal: first progress within 1 s).
// ffmpeg's own start on the same clip (its first progress report with the
// export's encoder settings) is timed in the same rounds, alternated.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "page_socket.h"
#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/http/router.h"
#include "quillmoor/http/server.h"
#include "quillmoor/player/state.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace quillmoor;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

const std::string kOrigin = "http://localhost:5173";
constexpr const char* kSteps[] = {"open", "auth-ok", "project sent", "hello", "first progress"};

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Json project() {
  return {{"name", "start"},
          {"settings", {{"width", 1920}, {"height", 1080}, {"fps", 30}}},
          {"timeline",
           {{"tracks", Json::array({{{"id", "v1"},
                                     {"type", "video"},
                                     {"clips", Json::array({{{"id", "c"},
                                                             {"type", "video"},
                                                             {"file", "clip.mp4"},
                                                             {"startTime", 0},
                                                             {"duration", 20}}})}},
                                    {{"id", "a1"},
                                     {"type", "audio"},
                                     {"clips", Json::array({{{"id", "s"},
                                                             {"type", "audio"},
                                                             {"file", "clip.mp4"},
                                                             {"startTime", 0},
                                                             {"duration", 20}}})}}})}}}};
}

// One session: each step's seconds from the socket's opening; empty when
// the session failed.
std::map<std::string, double> session(std::uint16_t port, const std::string& token) {
  std::map<std::string, double> at;
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  const auto start = Clock::now();
  bench::open_page_socket(ws, port, kOrigin, token);
  at["open"] = since(start);
  beast::flat_buffer buffer;
  bool asked = false;
  while (!at.contains("first progress")) {
    buffer.clear();
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec) {
      std::fprintf(stderr, "session ended: %s\n", ec.message().c_str());
      return {};
    }
    if (!ws.got_text()) continue;
    const Json message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    const std::string type = message.is_object() ? message.value("type", "") : "";
    if (type == "auth-ok") {
      at["auth-ok"] = since(start);
      // A page sends its project as soon as it is in; the export waits for the player.
      ws.text(true);
      ws.write(asio::buffer(Json{{"type", "project"}, {"project", project()}}.dump()));
      at["project sent"] = since(start);
    } else if (type == "hello") {
      at["hello"] = since(start);
    } else if (type == "ok" || type == "error" || message.contains("error")) {
      if (message.contains("error")) {
        std::fprintf(stderr, "answer: %s\n", message.dump().c_str());
        return {};
      }
    } else if (type == "export-progress") {
      at["first progress"] = since(start);
    }
    if (!asked && at.contains("hello") && at.contains("project sent")) {
      asked = true;
      ws.text(true);
      ws.write(asio::buffer(Json{{"type", "export"}, {"options", {{"name", "start"}}}}.dump()));
    }
  }
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"type":"export-cancel"})")));
  boost::system::error_code ignored;
  ws.next_layer().close(ignored);
  return at;
}

// Seconds from ffmpeg's spawn to its first progress report of a frame,
// exporting the same clip with the export's settings; it is stopped there.
double ffmpeg_start(const std::filesystem::path& clip, const std::filesystem::path& out) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error", "-y", "-stats_period", "0.05",
                                      "-progress", "pipe:1", "-i", clip.string(), "-c:v", "libx264", "-preset",
                                      "medium", "-crf", "23", "-c:a", "aac", "-b:a", "192k", out.string()};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::execvp("ffmpeg", argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  double seconds = -1;
  std::string text;
  char chunk[4096];
  for (ssize_t n; seconds < 0 && (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t at = text.find("frame="); at != std::string::npos; at = text.find("frame=", at + 1))
      if (std::atoi(text.c_str() + at + 6) > 0) seconds = since(start);
  }
  ::close(pipe_fds[0]);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return seconds;
}

int run(int rounds) {
  const std::filesystem::path root = bench::scratch_folder("session-start-bench");
  const auto media = root / "media";
  std::filesystem::create_directories(media);
  bench::timed("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i "
               "sine=frequency=1000:sample_rate=48000 -t 20 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac '" +
               (media / "clip.mp4").string() + "'");
  Config config = Config::create(root / "settings", true);
  config.player_binary = std::filesystem::path(PLAYER_PROGRAM);
  auto core = Core::open(std::move(config));
  if (!core) return std::fprintf(stderr, "core: %s\n", core.error().diagnostic().c_str()), 1;
  const std::string token = bench::pair(*core, kOrigin);
  // Writable: the export lands beside the clip.
  if (!core->grant_folder(kOrigin, media, true)) return std::fprintf(stderr, "grant failed\n"), 1;

  asio::io_context io;
  auto listeners = http::bind_port(io.get_executor(), 0);
  if (!listeners) return std::fprintf(stderr, "bind failed\n"), 1;
  const std::uint16_t port = listeners->v4.local_endpoint().port();
  asio::co_spawn(io, http::serve(listeners->v4, http::player_router(*core, port)), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });

  std::map<std::string, std::vector<double>> steps;
  std::vector<double> theirs;
  bool failed = false;
  bench::Alternation alternation;
  alternation.run(
      rounds,
      [&](int) {
        const auto at = session(port, token);
        if (at.empty()) failed = true;
        std::printf("round:");
        for (const char* step : kSteps) {
          if (!at.contains(step)) continue;
          steps[step].push_back(at.at(step));
          std::printf(" %s %.3f", step, at.at(step));
        }
        std::printf("\n");
        std::fflush(stdout);
        // The session ends (its player with it) before the next round; one
        // that does not is a fault of the session, and said so.
        const auto closed = Clock::now();
        while (core->player().running()) {
          if (since(closed) > 60) {
            std::fprintf(stderr, "the session still runs 60 s after its page closed\n");
            std::_Exit(1);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      },
      [&](int) { theirs.push_back(ffmpeg_start(media / "clip.mp4", root / "theirs.mp4")); });
  io.stop();
  for (auto& t : threads) t.join();
  std::filesystem::remove_all(root);
  if (failed) return 1;

  std::printf("a page's player session, 20 s 1080p30 clip, seconds from the socket's opening:\n");
  for (const char* step : kSteps) std::printf("  %-16s %s\n", step, bench::spread(steps[step], 3).c_str());
  std::printf("  ffmpeg's own start to its first progress: %s s\n", bench::spread(theirs, 3).c_str());
  bench::print_ratio("first progress, s", steps["first progress"], "≤ 1 s", alternation);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
}
