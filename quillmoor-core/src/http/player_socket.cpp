#include "quillmoor/http/player_socket.h"

#include <memory>

#include "http/socket_inbox.h"
#include "http/socket_session.h"
#include "quillmoor/http/audio_socket.h"
#include "http/player_session.h"

namespace quillmoor::http {
namespace {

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
    http::start_reading(socket_, inbox, executor, limits_);
  }

  asio::awaitable<bool> send(bool text, std::string data, Duration limit) override {
    if (!socket_.is_open()) co_return false;
    socket_.text(text);
    co_return co_await write_within(socket_, data, limit);
  }

  asio::awaitable<void> close(Duration limit) override {
    // A page whose message passed the socket's limit is told so, not refused.
    const auto reason = *limits_.too_large ? ws::close_reason(ws::close_code::too_big, kMessageTooLarge)
                                           : ws::close_reason(ws::close_code::policy_error, "Player access denied");
    co_await close_within(socket_, reason, limit);
    drop();
  }

  void drop() override { close_socket(socket_); }

 private:
  WebSocket& socket_;
  ReadLimits limits_{kPlayerSocketMessageMax, player::kCommandTextMax};
};

// Arguments by value: the session outlives the answer that started it.
asio::awaitable<void> run_session(WebSocket& socket, Core core, Identity identity, player::SessionSeams seams) {
  SocketWire wire(socket);
  co_await run_player_session(std::move(core), std::move(identity.origin), std::move(identity.token_hash), wire,
                              std::move(seams));
}

}  // namespace

Response player_websocket(const Router& server, const Request& request) {
  player::SessionSeams seams = server.seams.player;
  if (seams.timing.auth == std::chrono::steady_clock::duration::zero())
    seams.timing.auth = server.seams.socket_auth_timeout;
  if (!seams.pool) seams.pool = server.seams.blocking;
  return admit_socket(server, request, kPlayerSocketMessageMax,
                      [core = server.core, identity = request.identity.value_or(Identity{}),
                       seams](WebSocket& socket) { return run_session(socket, core, identity, seams); });
}

}  // namespace quillmoor::http
