/*
 * Checks what happens to an HTTP request when its handler outlasts a time limit, using curl
 * against a real server on loopback. The request path picks the handler's delay, its limit and
 * whether giving up is allowed. Handlers run on the server's own thread and report through shared
 * atomics, which the test thread reads once curl has returned.
 */
#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quillmoor/http/server.h"
#include "support/run_command.h"

namespace quillmoor::http {
namespace {
using namespace std::chrono_literals;
using quillmoor::testing::run_command;

struct Seen {
  std::atomic<bool> ended{false};
  std::atomic<bool> cancelled{false};
};

// Waits `delay`, then answers; notes whether the wait was cut short.
Handler slow_handler(std::shared_ptr<Seen> seen, std::chrono::milliseconds delay) {
  return [seen, delay](Request&) -> asio::awaitable<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    boost::system::error_code ec;
    // With redirect_error a cancelled wait fills `ec` instead of throwing, so the lines below run
    // in both cases.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    seen->cancelled = ec == asio::error::operation_aborted;
    // Set last: a reader that sees `ended` can rely on `cancelled` being final.
    seen->ended = true;
    co_return Response::json("{\"late\":true}");
  };
}

class DeadlineServer {
 public:
  DeadlineServer() {
    // Port 0 lets the system pick a free port, which is read back below for the URLs.
    auto bound = bind_port(io_.get_executor(), 0);
    if (!bound) std::abort();
    listeners_.emplace(std::move(*bound));
    port_ = listeners_->v4.local_endpoint().port();
    Handler handler = [this](Request& request) -> asio::awaitable<Response> {
      const bool refuse = request.path() == "/refused";
      const bool fast = request.path() == "/fast";
      const std::chrono::milliseconds delay = fast ? 0ms : refuse ? 300ms : 10s;
      // Only the slow requests report what they saw. The fast one has a
      // limit no busy machine reaches; the others outlast theirs by far.
      const Handler inner = slow_handler(fast ? std::make_shared<Seen>() : seen, delay);
      // For "/refused" this returns false at 100 ms, so the handler's answer at 300 ms is still
      // used.
      const std::function<bool()> give_up = [refuse] { return !refuse; };
      auto answer = co_await answer_within(request, fast ? 60s : 100ms, inner, give_up);
      co_return answer ? std::move(*answer) : Response::error(Error::timeout());
    };
    asio::co_spawn(io_, serve(listeners_->v4, handler), asio::detached);
    // Started after co_spawn, since run() returns at once when it has no work.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DeadlineServer() {
    // The accept loop would keep run() going, so the stop must come before the join.
    io_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "'http://127.0.0.1:" + std::to_string(port_) + path + "'"; }
  bool wait_ended() const {
    // Polls for at least 60 s, longer than the 10 s delay, so an uncancelled handler also ends and
    // is told apart by `cancelled`.
    for (int i = 0; i < 6000 && !seen->ended; ++i) std::this_thread::sleep_for(10ms);
    return seen->ended;
  }

  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

 private:
  asio::io_context io_;
  std::optional<Listeners> listeners_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HttpDeadline, HandlerPastItsLimitIsCancelledAndItsConnectionCloses) {
  DeadlineServer server;
  // Two requests on one curl: the second needs a new connection when the first one closed.
  auto r = run_command("curl -s -w ' %{http_code} %{num_connects}\\n' " + server.url("/slow") + " " +
                       server.url("/fast"));
  EXPECT_EQ(r.out, "{\"code\":\"timeout\",\"error\":\"Request timed out\"} 408 1\n{\"late\":true} 200 1\n");
  // The 408 can reach curl before the handler has unwound, so `cancelled` is read only after this
  // wait.
  ASSERT_TRUE(server.wait_ended());
  EXPECT_TRUE(server.seen->cancelled) << "the abandoned handler must be cancelled, not left to run out its wait";
}

TEST(HttpDeadline, AnswerInTimeKeepsTheConnection) {
  DeadlineServer server;
  auto r = run_command("curl -s -w ' %{http_code} %{num_connects}\\n' " + server.url("/fast") + " " +
                       server.url("/fast"));
  // The final 0 means that curl opened no new connection for the second request.
  EXPECT_EQ(r.out, "{\"late\":true} 200 1\n{\"late\":true} 200 0\n");
}

TEST(HttpDeadline, RefusedGiveUpWaitsForTheRealAnswer) {
  DeadlineServer server;
  auto r = run_command("curl -s -w ' %{http_code}' " + server.url("/refused"));
  EXPECT_EQ(r.out, "{\"late\":true} 200");
  // Needs no wait_ended(): the 200 carries the handler's own answer, made after both flags were
  // set.
  EXPECT_FALSE(server.seen->cancelled);
}

}  // namespace
}  // namespace quillmoor::http
