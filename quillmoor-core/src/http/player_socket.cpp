#include "quillmoor/http/player_socket.h"

#include <memory>

#include "http/socket_inbox.h"
#include "quillmoor/http/audio_socket.h"
#include "quillmoor/player/session.h"

namespace quillmoor::http {
namespace {

using asio::use_awaitable;
namespace ws = beast::websocket;

// The page's WebSocket as the session's wire.
class SocketWire final : public player::Wire {
 public:
  explicit SocketWire(WebSocket& socket) : socket_(socket) {
    // A preview packet goes out as one frame, not in pieces of the 4 KiB write buffer.
    socket_.auto_fragment(false);
  }
  ~SocketWire() override { socket_.control_callback(); }

  void start_reading(const std::shared_ptr<runtime::Inbox>& inbox, const asio::any_io_executor& executor) override {
    http::start_reading(socket_, inbox, executor);
  }

  asio::awaitable<bool> send(bool text, std::string data, Duration limit) override {
    if (!socket_.is_open()) co_return false;
    socket_.text(text);
    auto write = [this, &data](boost::system::error_code& ec) -> asio::awaitable<void> {
      co_await socket_.async_write(asio::buffer(data), asio::redirect_error(use_awaitable, ec));
    };
    co_return co_await within(socket_, limit, write);
  }

  asio::awaitable<void> close(Duration limit) override {
    if (socket_.is_open()) {
      auto closing = [this](boost::system::error_code& ec) -> asio::awaitable<void> {
        const ws::close_reason reason(ws::close_code::policy_error, "Player access denied");
        co_await socket_.async_close(reason, asio::redirect_error(use_awaitable, ec));
      };
      co_await within(socket_, limit, closing);
    }
    drop();
  }

  void drop() override { close_socket(socket_); }

 private:
  WebSocket& socket_;
};

// Arguments by value: the session outlives the answer that started it.
asio::awaitable<void> run_with_permit(WebSocket& socket, Core core, Identity identity, player::SessionSeams seams,
                                      std::shared_ptr<runtime::Permit> permit) {
  {
    SocketWire wire(socket);
    co_await player::run(std::move(core), std::move(identity.origin), std::move(identity.token_hash), wire,
                         std::move(seams));
  }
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
  player::SessionSeams seams = server.seams.player;
  if (seams.timing.auth == std::chrono::steady_clock::duration::zero())
    seams.timing.auth = server.seams.socket_auth_timeout;
  if (!seams.pool) seams.pool = server.seams.blocking;
  // Dropping the answer without a completed upgrade drops the permit with it.
  answer.body = Upgrade{kPlayerSocketMessageMax, [held, core = server.core, identity, seams](WebSocket& socket) {
                          return run_with_permit(socket, core, identity, seams, held);
                        }};
  return answer;
}

}  // namespace quillmoor::http
