/*
 * Binds the API port and the player port, serves HTTP on both and writes what becomes of them into
 * the shared ServiceState. start_listeners spawns a detached coroutine for each port and returns
 * without waiting for the binds. Each coroutine binds, builds its router and runs the IPv4 loop
 * itself, with another coroutine for IPv6 when that socket exists. The ports fail apart: a player
 * failure sets playerError, while an API failure sets running to false and fills error. A failed
 * bind is not tried again.
 */
#include <cstdio>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "quillmoor/app/lifecycle.h"
#include "quillmoor/http/router.h"
#include "quillmoor/http/server.h"

namespace quillmoor::app {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kApiBusy = "Could not bind loopback port 3466. Close the other Quillmoor instance.";
constexpr std::string_view kPlayerBusy = "Could not bind player port 3467";

// A listener that stops or never starts says so in the window's status and,
// for whoever started the program from a terminal, on standard error. One
// write a line: the two listeners may say theirs at the same moment.
void say(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Serves `handler` on `acceptor` until the process ends; false when the
// serving loop ended with an error.
asio::awaitable<bool> serve_on(std::shared_ptr<http::tcp::acceptor> acceptor, http::Handler handler,
                               http::Loops* loops) {
  try {
    if (loops)
      co_await http::serve(*acceptor, std::move(handler), *loops);
    else
      co_await http::serve(*acceptor, std::move(handler));
  } catch (...) {
    co_return false;
  }
  co_return true;
}

// The arguments are taken by value: the coroutine runs on after start_listeners has returned, when
// references to its parameters could dangle.
asio::awaitable<void> player_listener(Core core, ServiceState service, std::uint16_t port, http::Loops* loops) {
  auto executor = co_await asio::this_coro::executor;
  auto bound = http::bind_port(executor, port);
  if (!bound) {
    service.update([](nlohmann::json& s) { s["playerError"] = std::string(kPlayerBusy); });
    say(kPlayerBusy);
    co_return;
  }
  auto handler = http::player_router(core, port);
  if (bound->v6) {
    auto v6 = std::make_shared<http::tcp::acceptor>(std::move(*bound->v6));
    // Spawned, not awaited, since awaiting this loop would hold IPv4 back until IPv6 had ended.
    asio::co_spawn(executor, serve_on(v6, handler, loops), asio::detached);
  }
  auto v4 = std::make_shared<http::tcp::acceptor>(std::move(bound->v4));
  if (!co_await serve_on(v4, handler, loops)) {
    service.update([](nlohmann::json& s) { s["playerError"] = "Player listener stopped"; });
    say("Player listener stopped");
  }
}

// Serves the API over IPv6 and reports into the same fields as the IPv4 loop, so the end of either
// one sets running to false.
asio::awaitable<void> api_v6(std::shared_ptr<http::tcp::acceptor> v6, http::Handler handler, ServiceState service,
                            http::Loops* loops) {
  if (!co_await serve_on(std::move(v6), std::move(handler), loops)) {
    service.update([](nlohmann::json& s) {
      s["running"] = false;
      s["error"] = "IPv6 listener stopped";
    });
    say("IPv6 listener stopped");
  }
}

asio::awaitable<void> api_listener(Core core, ServiceState service, std::uint16_t port, http::Loops* loops) {
  auto executor = co_await asio::this_coro::executor;
  auto bound = http::bind_port(executor, port);
  if (!bound) {
    service.update([](nlohmann::json& s) {
      s["running"] = false;
      s["error"] = std::string(kApiBusy);
    });
    say(kApiBusy);
    co_return;
  }
  const bool ipv6 = bound->v6.has_value();
  // Published before either loop starts: a loop that stops early then writes its error after this
  // update, and the null here cannot wipe it out.
  service.update([ipv6](nlohmann::json& s) {
    s["running"] = true;
    s["error"] = nullptr;
    s["ipv6"] = ipv6;
  });
  auto handler = http::router(core, port);
  if (bound->v6) {
    auto v6 = std::make_shared<http::tcp::acceptor>(std::move(*bound->v6));
    asio::co_spawn(executor, api_v6(v6, handler, service, loops), asio::detached);
  }
  auto v4 = std::make_shared<http::tcp::acceptor>(std::move(bound->v4));
  if (!co_await serve_on(v4, handler, loops)) {
    service.update([](nlohmann::json& s) {
      s["running"] = false;
      s["error"] = "API listener stopped";
    });
    say("API listener stopped");
  }
}

}  // namespace

void start_listeners(const asio::any_io_executor& runtime, const Core& core, const ServiceState& service,
                     ListenerPorts ports, http::Loops* connections) {
  asio::co_spawn(runtime, player_listener(core, service, ports.player, connections), asio::detached);
  asio::co_spawn(runtime, api_listener(core, service, ports.api, connections), asio::detached);
}

}  // namespace quillmoor::app
