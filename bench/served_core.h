#pragma once

// The app's core as the route benches set it up: its settings and the
// system's media tools in the bench's scratch folder, its routes served on a
// loopback port, and a page's GET on a connection of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_support.h"
#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/http/router.h"

namespace bench {

// A core with its settings in `dir`/settings and the media tools linked
// into `dir`/tools.
inline auto open_core(const std::filesystem::path& dir) {
  link_media_tools(dir / "tools");
  quillmoor::Config config;
  config.data_dir = dir / "settings";
  config.ffmpeg_dir = dir / "tools";
  return quillmoor::Core::open(config);
}

// The core's routes on a loopback port, served by a thread of their own
// until dropped.
class Served {
 public:
  explicit Served(quillmoor::Core& core) {
    auto listeners = quillmoor::http::bind_port(io_.get_executor(), 0);
    if (!listeners) {
      std::fprintf(stderr, "bind failed\n");
      std::exit(1);
    }
    listeners_.emplace(std::move(*listeners));
    port_ = listeners_->v4.local_endpoint().port();
    boost::asio::co_spawn(io_, quillmoor::http::serve(listeners_->v4, quillmoor::http::router(core, port_)),
                          boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Served() { stop(); }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  std::uint16_t port() const { return port_; }
  void stop() {
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context io_;
  std::optional<quillmoor::http::Listeners> listeners_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A page's start on the app, as the listing benches make it: a core from
// open_core, `origin` paired with it and granted `folder` to read, and the
// routes served. The program ends when a step fails.
class ServedGrant {
 public:
  ServedGrant(const std::filesystem::path& dir, const std::string& origin, const std::filesystem::path& folder)
      : core(opened(dir)), token(pair(core, origin)), served(granted(core, origin, folder)) {}

  std::uint16_t port() const { return served.port(); }

  quillmoor::Core core;
  std::string token;
  Served served;

 private:
  static quillmoor::Core opened(const std::filesystem::path& dir) {
    auto core = open_core(dir);
    if (!core) {
      std::fprintf(stderr, "the core did not open: %s\n", core.error().diagnostic().c_str());
      std::exit(1);
    }
    return std::move(*core);
  }
  static quillmoor::Core& granted(quillmoor::Core& core, const std::string& origin,
                                  const std::filesystem::path& folder) {
    if (!core.grant_folder(origin, folder, false)) {
      std::fprintf(stderr, "the folder grant failed\n");
      std::exit(1);
    }
    return core;
  }
};

// One GET of `origin`'s page on a new connection: the body of its 200
// answer; the program ends on anything else.
inline std::string get(std::uint16_t port, const std::string& origin, const std::string& token,
                       const std::string& target) {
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
                              "\r\nOrigin: " + origin + "\r\nx-tarnwick-token: " + token +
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

}  // namespace bench
