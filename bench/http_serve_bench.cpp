// The API server against nginx on the same machine in the same run, driven by
// wrk: a 200 MiB "/video/" download by 1 and by 8 clients (nginx with
// sendfile off and on, the ratio against the better), 1 MiB ranges by 8
// clients (nginx as installed), and GET /status on 32 keep-alive connections
// (nginx answering each with the same bytes, kept static), with the p99
// latency of each: once by a core without companion programs, and once by
// one set up as the built app runs, with ffmpeg, ffprobe, the player and the
// pictures helper beside it.
// Each row runs 5 rounds, ours and the peer's alternating, and prints
// min/median/max of both and the ratio of the medians (goal: at least 0.8).
//
//   http_serve_bench [row...]   rows: stream1 stream8 ranges8 status32 status32app
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bench_support.h"
#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "quillmoor/http/router.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace quillmoor;

constexpr std::uint64_t kFileSize = 200ull << 20;
constexpr int kRounds = 5;
constexpr const char* kOrigin = "https://tarnwick.app";
constexpr const char* kSeconds = "3";

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

bool answers(std::uint16_t port) {
  return run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/") != "000";
}

// CPU seconds this process has used, all threads: in user space and in the
// kernel.
struct Cpu {
  double user = 0, system = 0;
  double total() const { return user + system; }
};
Cpu own_cpu() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(use.ru_utime), seconds(use.ru_stime)};
}

// The whole text of a /proc file, or nothing when it is gone (a process
// that ended while it was read).
std::string proc_text(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// CPU seconds the children of `parent` (nginx's workers) have used: only the
// processes the kernel lists as its children are read.
double children_cpu(pid_t parent) {
  double total = 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::string p = std::to_string(parent);
  std::istringstream children(proc_text("/proc/" + p + "/task/" + p + "/children"));
  for (long child = 0; children >> child;) {
    const std::string text = proc_text("/proc/" + std::to_string(child) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) continue;
    // After the name: state ppid ... utime (field 14) stime (15).
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid != parent) continue;
    std::string skip;
    for (int i = 0; i < 9; ++i) fields >> skip;
    double utime = 0, stime = 0;
    if (fields >> utime >> stime) total += (utime + stime) / tick;
  }
  return total;
}

// nginx, started with this program and ended with it on every way out: at
// the end, on a return or exit, and by the kernel when this program dies
// (its master gets SIGTERM, which ends its workers).
pid_t g_nginx = 0;

void end_nginx() {
  if (g_nginx <= 0) return;
  ::kill(g_nginx, SIGQUIT);
  ::waitpid(g_nginx, nullptr, 0);
  g_nginx = 0;
}

void end_on_signal(int signal) {
  if (g_nginx > 0) ::kill(g_nginx, SIGTERM);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

pid_t start_nginx(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t bench = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != bench) ::_exit(1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  g_nginx = pid;
  static const bool registered = [] {
    std::atexit(end_nginx);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, end_on_signal);
    return true;
  }();
  (void)registered;
  return pid;
}

struct Figures {
  std::vector<double> values;
  double median() const {
    auto v = values;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
  double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

struct Row {
  std::string name;
  std::string label;
  std::string unit;  // "MB/s" or "req/s"
  std::string wrk_args;
  std::string script;  // lua file
  std::string our_path;
  std::string peer_path;
  std::uint16_t peer_port;
  // A second setting of the peer, measured in the same rounds; the ratio is
  // taken against the better of the two.
  std::optional<std::uint16_t> other_port;
  // Ours on another core than the plain one.
  std::optional<std::uint16_t> our_port;
};

// One wrk run: bytes, requests, non-2xx answers and socket errors.
struct Outcome {
  double bytes = 0, requests = 0, seconds = 1, refused = 0, broken = 0, p99_us = 0;
};

Outcome drive(const Row& row, std::uint16_t port, const std::string& path) {
  const std::string out = run("wrk --timeout 30s " + row.wrk_args + " -d" + kSeconds + "s -s '" + row.script + "' 'http://127.0.0.1:" +
                              std::to_string(port) + path + "' 2>&1");
  Outcome o;
  const auto at = out.find("@@ ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "wrk said:\n%s\n", out.c_str());
    return o;
  }
  std::sscanf(out.c_str() + at, "@@ %lf %lf %lf %lf %lf %lf", &o.bytes, &o.requests, &o.seconds, &o.refused,
              &o.broken, &o.p99_us);
  return o;
}

double figure(const Row& row, const Outcome& o) {
  return row.unit == "req/s" ? o.requests / o.seconds : o.bytes / 1e6 / o.seconds;
}

void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string lua_headers(const std::string& token) {
  return std::string("{[\"Origin\"] = \"") + kOrigin + "\", [\"x-tarnwick-token\"] = \"" + token + "\"}";
}

// Reports the totals on one line wrk's own summary does not round.
constexpr const char* kDone = R"(
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("@@ %d %d %f %d %d %f\n", summary.bytes, summary.requests, summary.duration / 1e6, e.status,
                         e.connect + e.read + e.write + e.timeout, latency:percentile(99.0)))
end
)";

int measure(const std::vector<std::string>& wanted) {
  const std::filesystem::path root = bench::scratch_folder("serve-bench");
  const auto media = root / "media";
  std::filesystem::create_directories(media);
  // nginx's workers run as another user.
  std::filesystem::permissions(root, std::filesystem::perms::all ^ std::filesystem::perms::group_write ^
                                         std::filesystem::perms::others_write);
  {
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    std::ofstream out(media / "clip.mp4", std::ios::binary);
    for (std::uint64_t done = 0; done < kFileSize; done += block.size()) out.write(block.data(), block.size());
  }

  // A paired core with a folder grant; its token.
  const auto paired_core = [&](Config config, std::string& token) -> std::optional<Core> {
    auto core = Core::open(std::move(config));
    if (!core) return std::fprintf(stderr, "core: %s\n", core.error().diagnostic().c_str()), std::nullopt;
    token = bench::pair(*core, kOrigin);
    if (!core->grant_folder(kOrigin, media, false)) return std::fprintf(stderr, "grant failed\n"), std::nullopt;
    return std::move(*core);
  };
  std::string token, app_token;
  auto core = paired_core(Config::create(root / "settings", true), token);
  if (!core) return 1;
  // As the built app finds its companions: beside its own program, where
  // the build links the machine's ffmpeg and ffprobe and puts the player
  // and the pictures helper.
  const std::filesystem::path companions = APP_DIR;
  for (const char* program : {"ffmpeg", "ffprobe", "tarnwick-quillmoor-player", "tarnwick-quillmoor-pictures"})
    if (!std::filesystem::is_regular_file(companions / program))
      return std::fprintf(stderr, "%s is not in %s (build the app)\n", program, companions.c_str()), 1;
  Config app_config = Config::create(root / "settings-app", true);
  app_config.ffmpeg_dir = companions;
  app_config.player_binary = companions / "tarnwick-quillmoor-player";
  app_config.pictures_helper = companions / "tarnwick-quillmoor-pictures";
  auto app_core = paired_core(std::move(app_config), app_token);
  if (!app_core) return 1;
  if (!app_core->status(kOrigin)["ffmpeg"].get<bool>()) return std::fprintf(stderr, "the tools are not seen\n"), 1;

  // nginx answers /status with the same bytes as each core: its body, its
  // type and the five headers every answer of ours carries.
  const auto nginx_status = [&](const Core& c, const std::string& location) -> std::optional<std::string> {
    std::string body;
    c.write_status(kOrigin, body);
    if (body.find_first_of("'\\$") != std::string::npos) return std::nullopt;  // not as an nginx string
    return "  location = " + location + " {\n   default_type application/json;\n" +
           "   add_header access-control-allow-origin " + kOrigin + " always;\n" +
           "   add_header vary Origin always;\n   add_header cache-control no-store always;\n" +
           "   add_header x-content-type-options nosniff always;\n" +
           "   add_header access-control-expose-headers 'Content-Length, Content-Range, Accept-Ranges, ETag' always;\n" +
           "   return 200 '" + body + "';\n  }\n";
  };
  const auto plain_status = nginx_status(*core, "/status");
  const auto app_status = nginx_status(*app_core, "/status-app");
  if (!plain_status || !app_status) return std::fprintf(stderr, "the status does not fit nginx's config\n"), 1;

  // As the app serves: the acceptor on its runtime of one thread a core, the
  // connections spread over the app's loops.
  asio::thread_pool runtime(std::max(2u, std::thread::hardware_concurrency()));
  http::Loops loops(http::loops_for_this_machine());
  auto listeners = http::bind_port(runtime.get_executor(), 0);
  if (!listeners) return std::fprintf(stderr, "bind failed\n"), 1;
  const std::uint16_t ours = listeners->v4.local_endpoint().port();
  asio::co_spawn(runtime, http::serve(listeners->v4, http::router(*core, ours), loops), asio::detached);
  auto app_listeners = http::bind_port(runtime.get_executor(), 0);
  if (!app_listeners) return std::fprintf(stderr, "bind failed\n"), 1;
  const std::uint16_t app_port = app_listeners->v4.local_endpoint().port();
  asio::co_spawn(runtime, http::serve(app_listeners->v4, http::router(*app_core, app_port), loops), asio::detached);

  const std::uint16_t plain = free_port();
  const std::uint16_t with_sendfile = free_port();
  write(root / "nginx.conf", "worker_processes auto;\ndaemon off;\npid " + (root / "nginx.pid").string() +
                                 ";\nerror_log " + (root / "nginx-error.log").string() +
                                 ";\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n"
                                 " keepalive_requests 1000000;\n server_tokens off;\n default_type application/octet-stream;\n"
                                 " server { listen 127.0.0.1:" + std::to_string(plain) + "; root " + media.string() +
                                 "; sendfile off;\n" + *plain_status + *app_status + " }\n"
                                 " server { listen 127.0.0.1:" + std::to_string(with_sendfile) + "; root " +
                                 media.string() + "; sendfile on; }\n}\n");
  const std::string conf = (root / "nginx.conf").string();
  const std::string error_log = (root / "nginx-error.log").string();
  const std::string prefix = root.string() + "/";
  const pid_t nginx = start_nginx({"nginx", "-p", prefix, "-e", error_log, "-c", conf});
  if (nginx < 0) return std::fprintf(stderr, "nginx did not start (run scripts/setup)\n"), 1;
  for (int i = 0; i < 500 && !(answers(plain) && answers(with_sendfile)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!(answers(plain) && answers(with_sendfile)))
    return std::fprintf(stderr, "nginx does not answer (see %s)\n", error_log.c_str()), 1;

  const std::string headers = lua_headers(token);
  write(root / "get.lua", "wrk.headers = " + headers + "\n" + kDone);
  write(root / "get-app.lua", "wrk.headers = " + lua_headers(app_token) + "\n" + kDone);
  write(root / "ranges.lua", "local headers = " + headers + "\nlocal blocks = " + std::to_string(kFileSize >> 20) +
                                 "\nrequest = function()\n  local at = math.random(0, blocks - 1) * 1048576\n"
                                 "  headers[\"Range\"] = string.format(\"bytes=%d-%d\", at, at + 1048575)\n"
                                 "  return wrk.format(\"GET\", nil, headers)\nend\n" + kDone);
  const std::string get = (root / "get.lua").string();
  std::vector<Row> rows{
      {"stream1", "GET /video/ 200 MiB, 1 client (nginx sendfile off / on)", "MB/s", "-t1 -c1", get,
       "/video/clip.mp4", "/clip.mp4", plain, with_sendfile, std::nullopt},
      {"stream8", "GET /video/ 200 MiB, 8 clients (nginx sendfile off / on)", "MB/s", "-t8 -c8", get,
       "/video/clip.mp4", "/clip.mp4", plain, with_sendfile, std::nullopt},
      {"ranges8", "1 MiB ranges, 8 clients (nginx)", "MB/s", "-t8 -c8", (root / "ranges.lua").string(),
       "/video/clip.mp4", "/clip.mp4", with_sendfile, std::nullopt, std::nullopt},
      {"status32", "GET /status, 32 keep-alive connections (nginx: the same answer, static)", "req/s", "-t4 -c32",
       get, "/status", "/status", plain, std::nullopt, std::nullopt},
      {"status32app",
       "GET /status as the app runs (its programs beside it), 32 keep-alive connections (nginx: the same answer, "
       "static)",
       "req/s", "-t4 -c32", (root / "get-app.lua").string(), "/status", "/status-app", plain, std::nullopt, app_port},
  };

  for (const Row& row : rows) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), row.name) == wanted.end()) continue;
    Figures a, b, c, a99, b99;
    double refused = 0, broken = 0;
    // CPU time a unit of work (a request, or a MB), which a busy machine
    // blurs less than the rates.
    double our_cpu = 0, our_user = 0, peer_cpu = 0, our_units = 0, peer_units = 0;
    const auto units = [&](const Outcome& o) { return row.unit == "req/s" ? o.requests : o.bytes / 1e6; };
    std::vector<double> ratios;
    bench::Alternation alternation;
    alternation.run(
        kRounds,
        [&](int) {
          const Cpu before = own_cpu();
          const Outcome mine = drive(row, row.our_port.value_or(ours), row.our_path);
          const Cpu after = own_cpu();
          our_cpu += after.total() - before.total();
          our_user += after.user - before.user;
          our_units += units(mine);
          a.values.push_back(figure(row, mine));
          a99.values.push_back(mine.p99_us);
          refused += mine.refused;
          broken += mine.broken;
        },
        [&](int) {
          const double peer_before = children_cpu(nginx);
          const Outcome peer = drive(row, row.peer_port, row.peer_path);
          peer_cpu += children_cpu(nginx) - peer_before;
          peer_units += units(peer);
          b.values.push_back(figure(row, peer));
          b99.values.push_back(peer.p99_us);
          if (row.other_port) c.values.push_back(figure(row, drive(row, *row.other_port, row.peer_path)));
        });
    for (std::size_t i = 0; i < a.values.size(); ++i)
      ratios.push_back(a.values[i] / std::max(b.values[i], c.values.empty() ? 0.0 : c.values[i]));
    const char* per = row.unit == "req/s" ? "request" : "MB";
    const double better = std::max(b.median(), c.median());
    std::printf("%s\n  ours: %.0f / %.0f / %.0f %s   nginx: %.0f / %.0f / %.0f %s", row.label.c_str(), a.min(),
                a.median(), a.max(), row.unit.c_str(), b.min(), b.median(), b.max(), row.unit.c_str());
    if (row.other_port) std::printf("   nginx, other setting: %.0f / %.0f / %.0f", c.min(), c.median(), c.max());
    std::printf("   ratio %.2fx (goal >= 0.80)   [ours: %.0f answers not 2xx, %.0f socket errors]\n"
                "  CPU a %s (nginx: first setting): ours %.1f us (%.1f of it in user space), nginx %.1f us   p99 "
                "latency (median of rounds): ours %.0f us, nginx %.0f us\n",
                a.median() / better, refused, broken, per, 1e6 * our_cpu / our_units, 1e6 * our_user / our_units,
                1e6 * peer_cpu / peer_units, a99.median(), b99.median());
    bench::print_ratio("ratio of the rounds (of the better nginx setting)", ratios, ">= 0.80", alternation);
  }

  end_nginx();
  listeners->v4.close();
  app_listeners->v4.close();
  runtime.stop();
  runtime.join();
  loops.stop();
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return measure(std::vector<std::string>(argv + 1, argv + argc)); }
