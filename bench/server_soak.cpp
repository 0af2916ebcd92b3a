// A soak of the loopback servers as the app runs them: for a bounded time,
// clients on loopback keep asking for /status, byte ranges of a clip, the
// folder listing, audio sockets (each creating and ending an audio session
// on a PulseAudio server started here, playing into a null sink), native
// player sessions (the test player), silent connections that must be closed
// by the server, a page holding an audio session with state and meters on
// that reads its socket slowly, and uploads (".tif", which the listing does not list: a
// file removed between a listing's scan and its probe fails that listing). Prints
// the count and the errors of each kind, and the process's resident memory
// after the warm-up (first and last fifth of the run, lowest and highest).
//
//   server_soak [seconds] [--audio-sequential]
//
// seconds: 10 to 900, default 120. Audio sockets are opened by three clients
// at once unless --audio-sequential is given.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "../quillmoor-audio/tests/pulse_server.h"
#include "bench_support.h"
#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/http/router.h"
#include "quillmoor/http/server.h"
#include "quillmoor/player/state.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace quillmoor;
using Clock = std::chrono::steady_clock;
using quillmoor::audio::sound_testing::PulseProcess;

const std::string kOrigin = "http://localhost:5173";
constexpr std::uint64_t kClipSize = 16ull << 20;

struct Tally {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> errors{0};
  // Answered 429 "busy" where the app allows one at a time: not an error.
  std::atomic<std::uint64_t> busy{0};
};

const std::string kBusy = "busy";

std::mutex g_report;
std::map<std::string, int> g_first_errors;

void error(Tally& tally, const std::string& kind, const std::string& what) {
  ++tally.errors;
  std::lock_guard lock(g_report);
  if (++g_first_errors[kind] <= 3) std::fprintf(stderr, "%s: %s\n", kind.c_str(), what.c_str());
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// One keep-alive HTTP client; reconnects after an answer that closes.
class HttpClient {
 public:
  HttpClient(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

  // The status and body of one request; throws on a broken connection.
  std::pair<unsigned, std::string> request(bhttp::verb method, const std::string& target,
                                           const std::string& range = {}, const std::string& body = {}) {
    if (!stream_) {
      stream_.emplace(io_);
      stream_->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    }
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(bhttp::field::origin, kOrigin);
    req.set("x-tarnwick-token", token_);
    if (!range.empty()) req.set(bhttp::field::range, range);
    if (!body.empty()) {
      req.set(bhttp::field::content_type, "application/json");
      req.body() = body;
    }
    req.prepare_payload();
    bhttp::write(*stream_, req);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 << 20);
    bhttp::read(*stream_, buffer_, parser);
    auto res = parser.release();
    if (!res.keep_alive()) {
      stream_.reset();
      buffer_.clear();
    }
    return {res.result_int(), std::move(res.body())};
  }
  void drop() {
    stream_.reset();
    buffer_.clear();
  }

 private:
  asio::io_context io_;
  std::uint16_t port_;
  std::string token_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

// Runs `step` until `stop`, counting each success and each failure.
template <class Step>
std::thread worker(const std::atomic<bool>& stop, Tally& tally, std::string kind, Step step) {
  return std::thread([&stop, &tally, kind = std::move(kind), step = std::move(step)]() mutable {
    while (!stop) {
      try {
        if (auto failure = step(); failure.empty()) {
          ++tally.done;
        } else if (failure == kBusy) {
          ++tally.busy;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
          error(tally, kind, failure);
        }
      } catch (const std::exception& e) {
        error(tally, kind, e.what());
      }
    }
  });
}

using WebSocket = beast::websocket::stream<beast::tcp_stream>;

void open_socket(WebSocket& ws, std::uint16_t port, const std::string& path, const std::string& token) {
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  ws.set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& req) {
    req.set(bhttp::field::origin, kOrigin);
    req.set("x-tarnwick-token", token);
  }));
  ws.read_message_max(0);
  ws.handshake("127.0.0.1:" + std::to_string(port), path);
}

std::string read_text(WebSocket& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

// Reads until the reply to request `id`.
std::string reply(WebSocket& ws, int id) {
  const std::string marker = "\"id\":" + std::to_string(id);
  for (int i = 0; i < 1000; ++i) {
    std::string m = read_text(ws);
    if (m.find(marker) != std::string::npos) return m;
  }
  return "no reply";
}

// Opens the page's audio socket and creates a session on it: the empty
// string, kBusy when another page holds the app's one session (the socket
// is closed then), or what went wrong.
std::string open_audio_session(WebSocket& ws, std::uint16_t port, const std::string& token) {
  open_socket(ws, port, "/audio/ws", token);
  const std::string hello = read_text(ws);
  if (hello.find("auth-ok") == std::string::npos) return "first message " + hello;
  ws.write(asio::buffer(std::string(R"({"id":1,"type":"session.create","payload":{"sampleRate":48000}})")));
  const std::string created = reply(ws, 1);
  // One audio session in the whole app: the other pages are told so.
  if (created.find("\"code\":\"busy\"") != std::string::npos) {
    ws.close(beast::websocket::close_code::normal);
    return kBusy;
  }
  if (created.find("\"ok\":true") == std::string::npos) return "create " + created;
  return {};
}

// Ends the session with request `id` and closes the socket.
std::string close_audio_session(WebSocket& ws, int id) {
  ws.write(asio::buffer(R"({"id":)" + std::to_string(id) + R"(,"type":"session.destroy"})"));
  const std::string destroyed = reply(ws, id);
  if (destroyed.find("\"ok\":true") == std::string::npos) return "destroy " + destroyed;
  ws.close(beast::websocket::close_code::normal);
  return {};
}

int soak(int seconds, bool audio_concurrent) {
  const std::filesystem::path root = bench::scratch_folder("soak");
  std::filesystem::create_directories(root / "sound");
  PulseProcess sound(root / "sound");
  if (sound.start(std::chrono::seconds(60)) != PulseProcess::Start::answers)
    return std::fprintf(stderr, "the PulseAudio server did not start\n"), 1;
  const auto media = root / "media";
  std::filesystem::create_directories(media);
  {
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(media / "clip.mp4", std::ios::binary);
    for (std::uint64_t done = 0; done < kClipSize; done += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }

  Config config = Config::create(root / "settings", true);
  config.player_binary = std::filesystem::path(QUILLMOOR_FAKE_PLAYER);
  auto core = Core::open(std::move(config));
  if (!core) return std::fprintf(stderr, "core: %s\n", core.error().diagnostic().c_str()), 1;
  const std::string token = bench::pair(*core, kOrigin);
  if (!core->grant_folder(kOrigin, media, true)) return std::fprintf(stderr, "grant failed\n"), 1;

  // As the app serves: acceptors on the runtime, connections on the loops.
  asio::thread_pool runtime(std::max(2u, std::thread::hardware_concurrency()));
  http::Loops loops(http::loops_for_this_machine());
  auto api = http::bind_port(runtime.get_executor(), 0);
  auto player = http::bind_port(runtime.get_executor(), 0);
  if (!api || !player) return std::fprintf(stderr, "bind failed\n"), 1;
  const std::uint16_t api_port = api->v4.local_endpoint().port();
  const std::uint16_t player_port = player->v4.local_endpoint().port();
  asio::co_spawn(runtime, http::serve(api->v4, http::router(*core, api_port), loops), asio::detached);
  asio::co_spawn(runtime, http::serve(player->v4, http::player_router(*core, player_port), loops), asio::detached);

  std::atomic<bool> stop = false;
  std::map<std::string, Tally> tallies;
  for (const char* kind :
       {"status", "range", "listing", "upload", "audio socket", "slow audio page", "player session", "silent"})
    tallies[kind];
  std::vector<std::thread> workers;

  for (int i = 0; i < 6; ++i)
    workers.push_back(worker(stop, tallies["status"], "status", [client = std::make_shared<HttpClient>(api_port, token)] {
      auto [status, body] = client->request(bhttp::verb::get, "/status");
      return status == 200 ? std::string() : "status " + std::to_string(status) + " " + body;
    }));
  for (int i = 0; i < 3; ++i)
    workers.push_back(worker(stop, tallies["range"], "range",
                             [client = std::make_shared<HttpClient>(api_port, token), random = std::mt19937_64(i)]() mutable {
                               const std::uint64_t first = random() % (kClipSize - 65536);
                               const std::string range =
                                   "bytes=" + std::to_string(first) + "-" + std::to_string(first + 65535);
                               auto [status, body] = client->request(bhttp::verb::get, "/video/clip.mp4", range);
                               if (status != 206 || body.size() != 65536)
                                 return "status " + std::to_string(status) + " size " + std::to_string(body.size());
                               return std::string();
                             }));
  workers.push_back(worker(stop, tallies["listing"], "listing", [client = std::make_shared<HttpClient>(api_port, token)] {
    auto [status, body] = client->request(bhttp::verb::get, "/files");
    if (status != 200 || body.find("\"clip.mp4\"") == std::string::npos)
      return "status " + std::to_string(status) + " " + body.substr(0, 200);
    return std::string();
  }));
  workers.push_back(worker(stop, tallies["upload"], "upload",
                           [client = std::make_shared<HttpClient>(api_port, token), n = 0, &media]() mutable {
                             const std::string name = "soak-" + std::to_string(n++) + ".tif";
                             auto [status, body] = client->request(bhttp::verb::post, "/save-asset", {},
                                                                   "{\"filename\":\"" + name +
                                                                       "\",\"base64\":\"" + std::string(4096, 'Q') +
                                                                       "\"}");
                             std::error_code ec;
                             const auto size = std::filesystem::file_size(media / name, ec);
                             std::filesystem::remove(media / name, ec);
                             if (status != 200 || size != 3072)
                               return "status " + std::to_string(status) + " " + body.substr(0, 200);
                             return std::string();
                           }));
  const int audio_clients = audio_concurrent ? 3 : 1;
  for (int i = 0; i < audio_clients; ++i)
    workers.push_back(worker(stop, tallies["audio socket"], "audio socket", [api_port, token] {
      asio::io_context io;
      WebSocket ws(io);
      if (auto failure = open_audio_session(ws, api_port, token); !failure.empty()) return failure;
      return close_audio_session(ws, 2);
    }));
  // A page that reads slowly, as on a busy machine: it holds a session with
  // state and meters at 10 Hz and reads its socket only every 1.2 s, through
  // a small receive buffer, so that the server's sends wait on it; it asks
  // for something meanwhile and must get every answer.
  workers.push_back(worker(stop, tallies["slow audio page"], "slow audio page", [api_port, token] {
    asio::io_context io;
    WebSocket ws(io);
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    if (auto failure = open_audio_session(ws, api_port, token); !failure.empty()) return failure;
    ws.write(asio::buffer(std::string(R"({"id":2,"type":"subscribe.state"})")));
    ws.write(asio::buffer(std::string(R"({"id":3,"type":"subscribe.meters","payload":{"rateHz":10}})")));
    for (int id = 4; id < 8; ++id) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      ws.write(asio::buffer(R"({"id":)" + std::to_string(id) + R"(,"type":"transport.seek","payload":{"positionSec":1}})"));
      // A socket the server dropped throws here: the session was lost.
      const std::string sought = reply(ws, id);
      if (sought.find("\"ok\":true") == std::string::npos) return "seek " + sought;
    }
    return close_audio_session(ws, 8);
  }));
  workers.push_back(worker(stop, tallies["player session"], "player session", [player_port, token, &core] {
    {
      asio::io_context io;
      WebSocket ws(io);
      open_socket(ws, player_port, "/", token);
      const std::string hello = read_text(ws);
      if (hello.find("auth-ok") == std::string::npos) return "first message " + hello;
      ws.close(beast::websocket::close_code::normal);
    }
    // One session at a time in the whole app: the next waits for this one's end.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (core->player().running() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return core->player().running() ? std::string("session did not end") : std::string();
  }));
  // Twenty connections that send nothing; the server must close every one.
  workers.push_back(worker(stop, tallies["silent"], "silent", [api_port] {
    asio::io_context io;
    std::vector<tcp::socket> quiet;
    for (int i = 0; i < 20; ++i) {
      quiet.emplace_back(io);
      quiet.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), api_port));
    }
    int closed = 0;
    for (auto& socket : quiet) {
      char byte;
      boost::system::error_code ec;
      socket.read_some(asio::buffer(&byte, 1), ec);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) ++closed;
    }
    return closed == 20 ? std::string() : std::to_string(20 - closed) + " not closed";
  }));

  const long rss_start = rss_kib();
  std::vector<long> samples;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    samples.push_back(rss_kib());
  }
  stop = true;
  // The silent client may wait out one head time-out.
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::uint64_t errors = 0;
  std::printf("soak of %.0f s (%s audio sockets), loopback\n", elapsed, audio_concurrent ? "3 concurrent" : "sequential");
  for (const auto& [kind, tally] : tallies) {
    std::printf("  %-15s %10llu done %6llu errors", kind.c_str(), static_cast<unsigned long long>(tally.done),
                static_cast<unsigned long long>(tally.errors));
    if (tally.busy) std::printf(" (%llu told busy: one at a time)", static_cast<unsigned long long>(tally.busy));
    std::printf("\n");
    errors += tally.errors;
  }
  const std::size_t fifth = std::max<std::size_t>(samples.size() / 5, 1);
  auto range_of = [](auto first, auto last) {
    return std::pair{*std::min_element(first, last), *std::max_element(first, last)};
  };
  const auto early = range_of(samples.begin() + static_cast<long>(fifth), samples.begin() + static_cast<long>(2 * fifth));
  const auto late = range_of(samples.end() - static_cast<long>(fifth), samples.end());
  std::printf("  resident memory: %ld MiB at start; %ld-%ld MiB after warm-up (2nd fifth), %ld-%ld MiB in the last "
              "fifth\n",
              rss_start / 1024, early.first / 1024, early.second / 1024, late.first / 1024, late.second / 1024);
  std::printf("  errors: %llu\n", static_cast<unsigned long long>(errors));

  loops.stop();
  runtime.stop();
  runtime.join();
  sound.stop();
  std::filesystem::remove_all(root);
  return errors == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 120;
  bool audio_concurrent = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--audio-sequential")
      audio_concurrent = false;
    else
      seconds = std::clamp(std::atoi(argv[i]), 10, 900);
  }
  try {
    return soak(seconds, audio_concurrent);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak failed: %s\n", e.what());
    return 1;
  }
}
