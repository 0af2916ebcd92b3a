#pragma once

// A running API or player server on a free loopback port, backed by a fresh
// Core in a temporary folder, and a curl-based client for it (GETs from
// this process through libcurl, other requests from the curl program).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/seams.h"
#include "quillmoor/http/blocking_tasks.h"
#include "quillmoor/http/router.h"
#include "quillmoor/core/security.h"
#include "quillmoor/grants/grants.h"
#include "support/free_port.h"
#include "support/http_get.h"
#include "support/pairing.h"
#include "support/run_command.h"
#include "support/test_support.h"

namespace quillmoor::http::testing {

inline constexpr const char* kOrigin = "https://tarnwick.app";
// Every origin a development build lets in.
inline const std::vector<std::string> kAllOrigins{"https://tarnwick.app", "https://www.tarnwick.app",
                                                   "https://strandel.tarnwick.app", "http://localhost:5173",
                                                   "http://localhost:3789"};

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.contains(name); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline Answer parse_answer(std::string raw) {
  // curl -i prints interim heads (a "100 Continue") before the answer's own.
  while (raw.starts_with("HTTP/1.1 1") && raw.find("\r\n\r\n") != std::string::npos)
    raw.erase(0, raw.find("\r\n\r\n") + 4);
  Answer a;
  auto end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  a.body = end == std::string::npos ? std::string() : raw.substr(end + 4);
  std::size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    auto eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (first) {
      auto sp = line.find(' ');
      if (sp != std::string::npos) a.status = std::atoi(line.c_str() + sp + 1);
      first = false;
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers[name] = value;
    }
    if (eol == std::string::npos) break;
    pos = eol + 2;
  }
  return a;
}

inline const std::vector<std::string> kFiveHeaders{"access-control-allow-origin", "vary", "cache-control",
                                                   "x-content-type-options", "access-control-expose-headers"};

inline void expect_five_headers(const Answer& a, const std::string& origin) {
  EXPECT_EQ(a.header("access-control-allow-origin"), origin);
  EXPECT_EQ(a.header("vary"), "Origin");
  EXPECT_EQ(a.header("cache-control"), "no-store");
  EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(a.header("access-control-expose-headers"), "Content-Length, Content-Range, Accept-Ranges, ETag");
}

inline void expect_no_cors(const Answer& a) {
  for (const auto& name : kFiveHeaders) EXPECT_FALSE(a.has(name)) << name;
}

class TestServer {
 public:
  // `with_api` also serves the API router on a second port of the same core
  // (for the player server), so both kinds of socket share its limits.
  // `player_binary` is the player program the core starts (none by default).
  // `configure` may change the configuration before the core opens (its
  // tool paths, for instance), given the server's home folder.
  using Configure = std::function<void(Config&, const std::filesystem::path& home)>;
  explicit TestServer(bool player = false, RouterSeams seams = {}, CoreSeams core_seams = {},
                      bool with_api = false, std::optional<std::filesystem::path> player_binary = std::nullopt,
                      const Configure& configure = {}) {
    Config config;
    config.data_dir = home_.path() / "settings";
    config.dev = true;
    config.player_binary = std::move(player_binary);
    if (configure) configure(config, home_.path());
    if (!seams.tasks) seams.tasks = std::make_shared<BlockingTasks>();
    tasks_ = seams.tasks;
    auto opened = Core::open(std::move(config), std::move(core_seams));
    if (!opened) std::abort();
    core_.emplace(std::move(*opened));
    // Served as the app serves: connections spread over loops of a thread each.
    auto& accepting = loops_.at(0);
    // One port for both loopbacks, as the app's fixed ports are (a bind to
    // port 0 would give ::1 a port of its own); another process may take the
    // port between its check and our bind, so a few are tried.
    std::expected<Listeners, boost::system::error_code> bound = std::unexpected(asio::error::address_in_use);
    for (int tries = 0; tries < 20 && !bound; ++tries)
      bound = bind_port(accepting.get_executor(), quillmoor::test::free_port());
    if (!bound) std::abort();
    listeners_.emplace(std::move(*bound));
    port_ = listeners_->v4.local_endpoint().port();
    if (with_api) {
      auto api = bind_port(accepting.get_executor(), 0);
      if (!api) std::abort();
      api_listeners_.emplace(std::move(*api));
      api_port_ = api_listeners_->v4.local_endpoint().port();
      asio::co_spawn(accepting, serve(api_listeners_->v4, router(*core_, api_port_, seams), loops_), asio::detached);
    }
    Handler handler = player ? player_router(*core_, port_, std::move(seams)) : router(*core_, port_, std::move(seams));
    asio::co_spawn(accepting, serve(listeners_->v4, handler, loops_), asio::detached);
    if (listeners_->v6) asio::co_spawn(accepting, serve(*listeners_->v6, handler, loops_), asio::detached);
  }
  // A blocking task still running ends into its stopped loop, before the loops go.
  ~TestServer() {
    loops_.stop();
    tasks_->wait_idle();
  }

  const Core& core() const { return *core_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t api_port() const { return api_port_; }
  const std::filesystem::path& data_dir() const { return core_->config().data_dir; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Pairs `origin` the way a page and the window do and gives its token.
  std::string pair(const std::string& origin) const { return quillmoor::test::pair_origin(*core_, origin); }

  // curl with the given arguments and the origin header; "-" origin sends none.
  Answer curl(const std::string& args, const std::string& path, const std::string& origin = kOrigin) const {
    std::string command = "curl -s -i --max-time 60 ";
    if (origin != "-") command += "-H 'Origin: " + origin + "' ";
    command += args + " '" + url(path) + "'";
    return parse_answer(quillmoor::testing::run_command(command).out);
  }
  // A GET with the token, from this process (the same client as curl's).
  Answer get(const std::string& path, const std::string& token, const std::string& origin = kOrigin) const {
    std::vector<std::string> headers;
    if (origin != "-") headers.push_back("Origin: " + origin);
    headers.push_back("x-tarnwick-token: " + token);
    return parse_answer(quillmoor::testing::http_get(url(path), headers));
  }

 private:
  quillmoor::test::TempDir home_;
  std::optional<Core> core_;
  std::shared_ptr<BlockingTasks> tasks_;
  Loops loops_{3};
  std::optional<Listeners> listeners_;
  std::optional<Listeners> api_listeners_;
  std::uint16_t port_ = 0;
  std::uint16_t api_port_ = 0;
};

}  // namespace quillmoor::http::testing
