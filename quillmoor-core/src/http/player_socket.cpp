#include "quillmoor/http/player_socket.h"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "quillmoor/core/security.h"
#include "quillmoor/http/audio_socket.h"

namespace quillmoor::player {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using Clock = std::chrono::steady_clock;
using asio::use_awaitable;

constexpr auto kCloseTimeout = std::chrono::seconds(2);

void drop(http::WebSocket& socket) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(socket).socket().shutdown(http::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(socket).socket().close(ignored);
}

// Runs `operation` on the socket; when `limit` passes first the connection
// is dropped, which ends the operation. True when it completed in time.
template <class Operation>
asio::awaitable<bool> within(http::WebSocket& socket, Clock::duration limit, Operation operation) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, limit);
  auto finished = std::make_shared<bool>(false);
  auto expired = std::make_shared<bool>(false);
  asio::co_spawn(
      executor,
      [](std::shared_ptr<asio::steady_timer> t, std::shared_ptr<bool> done, std::shared_ptr<bool> late,
         http::WebSocket* s) -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await t->async_wait(asio::redirect_error(use_awaitable, ec));
        if (!ec && !*done) {
          *late = true;
          drop(*s);
        }
      }(timer, finished, expired, &socket),
      asio::detached);
  boost::system::error_code ec;
  co_await operation(ec);
  *finished = true;
  timer->cancel();
  co_return !ec && !*expired;
}

// The refusal every way out of a session ends with.
asio::awaitable<void> close(http::WebSocket& socket) {
  if (socket.is_open()) {
    auto closing = [&socket](boost::system::error_code& ec) -> asio::awaitable<void> {
      const ws::close_reason reason(ws::close_code::policy_error, "Player access denied");
      co_await socket.async_close(reason, asio::redirect_error(use_awaitable, ec));
    };
    co_await within(socket, kCloseTimeout, closing);
  }
  drop(socket);
}

// The token hash of a page that authenticates with its first message. A
// page that sends nothing in time is refused while its read is still pending,
// which ends the read.
asio::awaitable<std::optional<std::string>> authenticate(http::WebSocket& socket, const Core& core,
                                                         const std::string& origin, Clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, limit);
  // Set while the refusal is being sent; the session waits for it to end
  // before it lets go of the socket.
  auto refusing = std::make_shared<asio::steady_timer>(executor, Clock::time_point::max());
  auto finished = std::make_shared<bool>(false);
  auto refused = std::make_shared<int>(0);  // 1 sending, 2 sent
  asio::co_spawn(
      executor,
      [](std::shared_ptr<asio::steady_timer> t, std::shared_ptr<asio::steady_timer> r, std::shared_ptr<bool> done,
         std::shared_ptr<int> state, http::WebSocket* s) -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await t->async_wait(asio::redirect_error(use_awaitable, ec));
        if (ec || *done) co_return;
        *state = 1;
        co_await close(*s);
        *state = 2;
        r->cancel();
      }(timer, refusing, finished, refused, &socket),
      asio::detached);
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  co_await socket.async_read(buffer, asio::redirect_error(use_awaitable, ec));
  *finished = true;
  timer->cancel();
  if (*refused == 1) {
    boost::system::error_code ignored;
    co_await refusing->async_wait(asio::redirect_error(use_awaitable, ignored));
  }
  if (*refused != 0) co_return std::nullopt;
  if (ec || !socket.got_text() || buffer.size() > http::kSocketAuthMessageMax) co_return std::nullopt;
  auto token = http::read_socket_auth(beast::buffers_to_string(buffer.data()));
  if (!token || !core.authenticated(origin, *token)) co_return std::nullopt;
  co_return security::hash(*token);
}

}  // namespace

asio::awaitable<void> run(http::WebSocket& socket, Core core, std::string origin,
                          std::optional<std::string> token_hash, Clock::duration auth_timeout) {
  if (!token_hash) {
    const auto limit = auth_timeout != Clock::duration::zero() ? auth_timeout
                                                               : Clock::duration(core.config().ws_auth_timeout);
    token_hash = co_await authenticate(socket, core, origin, limit);
  }
  if (!token_hash || !core.authorized_hash(origin, *token_hash)) {
    co_await close(socket);
    co_return;
  }
  socket.text(true);
  boost::system::error_code ec;
  const std::string ok = R"({"protocol":1,"type":"auth-ok"})";
  co_await socket.async_write(asio::buffer(ok), asio::redirect_error(use_awaitable, ec));
  if (ec) {
    drop(socket);
    co_return;
  }
  // The native session is not part of this build yet.
  co_await close(socket);
}

}  // namespace quillmoor::player

namespace quillmoor::http {
namespace {

// Arguments by value: the session outlives the answer that started it.
asio::awaitable<void> run_with_permit(WebSocket& socket, Core core, Identity identity,
                                      std::chrono::steady_clock::duration timeout,
                                      std::shared_ptr<runtime::Permit> permit) {
  co_await player::run(socket, std::move(core), std::move(identity.origin), std::move(identity.token_hash), timeout);
  permit->release();
}

}  // namespace

Response player_websocket(const Server& server, const Request& request) {
  Response answer;
  answer.status = 101;
  if (!complete_upgrade(request.head())) {
    // No session: the server's upgrade step answers with its own refusal.
    answer.body = Upgrade{kPlayerSocketMessageMax, nullptr};
    return answer;
  }
  auto permit = try_permit(server.core.socket_permits());
  if (!permit) return Response::error(permit.error());
  auto held = std::make_shared<runtime::Permit>(std::move(*permit));
  const Identity identity = request.identity.value_or(Identity{});
  // Dropping the answer without a completed upgrade drops the permit with it.
  answer.body = Upgrade{kPlayerSocketMessageMax,
                        [held, core = server.core, identity, timeout = server.seams.socket_auth_timeout](
                            WebSocket& socket) { return run_with_permit(socket, core, identity, timeout, held); }};
  return answer;
}

}  // namespace quillmoor::http
