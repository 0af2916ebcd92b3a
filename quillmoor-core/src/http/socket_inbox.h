#pragma once

// What the WebSocket sessions share: the long-lived read of a socket into an
// inbox and sends bounded in time. Private to the library.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "quillmoor/http/server.h"
#include "quillmoor/runtime/inbox.h"

namespace quillmoor::http {

// Ends the connection at once, without a close frame; pending reads and
// writes then fail.
inline void close_socket(WebSocket& socket) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(socket).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(socket).socket().close(ignored);
}

// Runs `operation` on the socket; when `limit` passes first the socket is
// closed, which ends the operation. True when it completed in time.
template <class Operation>
asio::awaitable<bool> within(WebSocket& socket, std::chrono::steady_clock::duration limit, Operation operation) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, limit);
  auto finished = std::make_shared<bool>(false);
  auto expired = std::make_shared<bool>(false);
  asio::co_spawn(
      executor,
      [](std::shared_ptr<asio::steady_timer> t, std::shared_ptr<bool> done, std::shared_ptr<bool> late,
         WebSocket* s) -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // The socket is still there while the operation has not finished.
        if (!ec && !*done) {
          *late = true;
          close_socket(*s);
        }
      }(timer, finished, expired, &socket),
      asio::detached);
  boost::system::error_code ec;
  co_await operation(ec);
  *finished = true;
  timer->cancel();
  co_return !ec && !*expired;
}

// Writes one message within `limit`; false when it failed or came late.
inline asio::awaitable<bool> write_within(WebSocket& socket, const std::string& data,
                                          std::chrono::steady_clock::duration limit) {
  auto write = [&socket, &data](boost::system::error_code& ec) -> asio::awaitable<void> {
    co_await socket.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  };
  co_return co_await within(socket, limit, write);
}

// Sends a close frame. The closing handshake after it is bounded by `limit`
// like a send, so that a peer that never answers cannot hold the socket.
inline asio::awaitable<void> close_within(WebSocket& socket, beast::websocket::close_reason reason,
                                          std::chrono::steady_clock::duration limit) {
  if (!socket.is_open()) co_return;
  auto close = [&socket, &reason](boost::system::error_code& ec) -> asio::awaitable<void> {
    co_await socket.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
  };
  co_await within(socket, limit, close);
}

// What a socket's reader takes: messages of up to `message` bytes, of which
// a text is kept only up to one byte past `text` (enough for the session to
// refuse it as too long; the rest is read and dropped, so a refused message
// costs no memory). A longer message ends the socket, and the session then
// closes it with kMessageTooLarge.
struct ReadLimits {
  std::size_t message;
  std::size_t text;
  // Raised when a message passed `message`; read by the session's close.
  std::shared_ptr<bool> too_large = std::make_shared<bool>(false);
};

inline const std::string kMessageTooLarge = "Message too large";
inline constexpr std::size_t kReadPiece = 65'536;

// Reads messages one at a time into `inbox` until the socket ends (an `end`
// message) or the inbox quits; the next read starts once the loop took the
// last message. Read a piece at a time, so that no message is held beyond
// its limit.
inline asio::awaitable<void> read_messages(WebSocket& socket, std::shared_ptr<runtime::Inbox> inbox,
                                           ReadLimits limits) {
  std::string piece(kReadPiece, '\0');
  for (;;) {
    co_await inbox->await_room();
    if (inbox->quit) break;
    runtime::Incoming in;
    boost::system::error_code ec;
    std::uint64_t total = 0;
    for (;;) {
      const std::size_t n = co_await socket.async_read_some(asio::buffer(piece.data(), piece.size()),
                                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      total += n;
      if (total > limits.message) {
        *limits.too_large = true;
        ec = beast::websocket::error::message_too_big;
        break;
      }
      const std::size_t keep = socket.got_text() ? limits.text + 1 : limits.message;
      if (in.data.size() < keep) in.data.append(piece.data(), std::min(n, keep - in.data.size()));
      if (socket.is_message_done()) break;
    }
    if (ec) {
      in = runtime::Incoming{};
    } else {
      in.kind = socket.got_text() ? runtime::Incoming::text : runtime::Incoming::binary;
    }
    inbox->put(std::move(in));
    if (ec) break;
  }
  inbox->reader_finished();
}

// Counts pings and pongs into the inbox (the socket layer answers pings
// itself) and starts the long-lived read. Runs on the socket's strand.
// `on_close` runs as the page's close frame comes in, before the reader
// ends and before the socket layer answers it.
inline void count_controls(WebSocket& socket, const std::shared_ptr<runtime::Inbox>& inbox,
                           std::function<void()> on_close = {}) {
  socket.control_callback([weak = std::weak_ptr<runtime::Inbox>(inbox), on_close = std::move(on_close)](
                              beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::close) {
      if (on_close) on_close();
      return;
    }
    auto s = weak.lock();
    if (!s) return;
    ++s->controls;
    s->poke();
  });
}

inline void start_reading(WebSocket& socket, const std::shared_ptr<runtime::Inbox>& inbox,
                          const asio::any_io_executor& executor, ReadLimits limits) {
  count_controls(socket, inbox);
  asio::co_spawn(executor, read_messages(socket, inbox, limits), asio::detached);
}

}  // namespace quillmoor::http
