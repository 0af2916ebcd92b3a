// Start-up time of the app, from the spawn of its wrapper to port 3466
// answering, against nginx started by the same xvfb-run + dbus-run-session
// wrapper in the same run. The difference of the medians is the time of
// our own (goal: under 300 ms).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "bench_support.h"

// Both programs go through `time_to_answer` on the same port, so the wrapper's cost is in both
// figures and drops out when they are subtracted. That function spawns the program, polls with
// `answers`, then ends the process group and waits on `port_free` so the next program can bind. A
// negative time marks a failure, which main acts on once the rounds are over.
extern char** environ;

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
constexpr std::uint16_t kApiPort = 3466;

// True once an HTTP answer's first bytes arrive from the port.
bool answers(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return false;
  const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  char first[5] = {};
  asio::read(socket, asio::buffer(first, 4), ec);
  // Any HTTP status counts, a 404 as much as a 200. A connection closed before four bytes sets
  // `ec` and reads as no answer yet.
  return !ec && std::string(first) == "HTTP";
}

bool port_free(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(asio::ip::tcp::v4(), ec);
  // Binds without listening, and the acceptor gives the port back on return, so the result holds
  // for that moment only.
  if (!ec) a.bind({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// Spawns `argv` under the wrapper in a process group of its own and gives
// the milliseconds until `port` answers (negative when it never does).
double time_to_answer(std::vector<std::string> argv, const std::filesystem::path& home, std::uint16_t port) {
  std::vector<std::string> full{"xvfb-run", "-a", "dbus-run-session", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  // These pointers refer into the strings of `full`, which must stay unchanged until the spawn;
  // the null entry ends the list.
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  // The child gets these two variables and nothing else of the caller's environment, the same for
  // both programs.
  std::vector<std::string> env_text{"HOME=" + home.string(), "PATH=" + std::string(std::getenv("PATH"))};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which is what lets the kill of `-pid` below reach
  // the wrapper's children too.
  posix_spawnattr_setpgroup(&attr, 0);
  // The programs' own talk would bury the figures.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto start = Clock::now();
  // Returns an error number directly instead of setting errno, so anything but 0 means no child
  // was started.
  const int spawned = ::posix_spawnp(&pid, "xvfb-run", &quiet, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&quiet);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return -1;
  double ms = -1;
  while (Clock::now() - start < std::chrono::seconds(30)) {
    if (answers(port)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    // With WNOHANG this gives 0 while the wrapper runs; its pid means it ended before the port
    // answered.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // The wrapper's display server and bus leave with their group.
  for (int i = 0; i < 500 && !port_free(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Measured before the shutdown, so the wait for the port, up to 500 × 10 ms, is not in the
  // figure.
  return ms;
}

}  // namespace

int main() {
  // A server already on the port would answer the first poll and pass for a very fast start.
  if (!port_free(kApiPort)) return std::fprintf(stderr, "port %u is taken: stop the app first\n", kApiPort), 1;
  const std::filesystem::path root = bench::scratch_folder("startup-bench");
  const auto nginx_conf = root / "nginx.conf";
  // The temporary stream closes at the end of the statement, so the file is complete before nginx
  // reads it. `daemon off` keeps nginx in the foreground; otherwise the wrapper would see its
  // command end at once.
  std::ofstream(nginx_conf) << "worker_processes 1;\ndaemon off;\npid " << (root / "nginx.pid").string()
                            << ";\nerror_log " << (root / "error.log").string()
                            << ";\nevents {}\nhttp { access_log off; server { listen 127.0.0.1:" << kApiPort
                            << "; location / { return 200 '{}'; } } }\n";
  std::vector<double> ours, peer, extra;
  const std::vector<std::string> nginx{"nginx", "-p", root.string() + "/", "-e", (root / "error.log").string(), "-c",
                                       nginx_conf.string()};
  bool failed = false;
  bench::Alternation rounds;
  rounds.run(
      kRounds,
      [&](int round) {
        // A new home each round keeps the app from finding files that its earlier rounds left
        // there.
        const auto home = root / ("home" + std::to_string(round));
        std::filesystem::create_directories(home);
        const double ms = time_to_answer({APP_PROGRAM}, home, kApiPort);
        // The failed time is still stored, which keeps `ours` and `peer` the same length for the
        // subtraction by index.
        failed = failed || ms < 0;
        ours.push_back(ms);
      },
      [&](int round) {
        const double ms = time_to_answer(nginx, root / ("home" + std::to_string(round)), kApiPort);
        failed = failed || ms < 0;
        peer.push_back(ms);
      });
  if (failed) return std::fprintf(stderr, "a program did not answer on port %u\n", kApiPort), 1;
  // Subtracted round by round: 820 ms against 560 ms gives 260, within the goal.
  for (std::size_t i = 0; i < ours.size(); ++i) extra.push_back(ours[i] - peer[i]);
  std::printf("start to port %u answering, under xvfb-run + dbus-run-session\n", kApiPort);
  std::printf("  ours %s ms   nginx %s ms\n", bench::spread(ours, 0).c_str(), bench::spread(peer, 0).c_str());
  bench::print_ratio("ours less nginx, by round (ms)", extra, "< 300", rounds);
  std::filesystem::remove_all(root);
  return 0;
}
