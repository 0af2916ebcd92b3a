#pragma once

// What the WebSocket sessions share: the long-lived read of a socket into an
// inbox and sends bounded in time. Private to the library.

#include <chrono>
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

// Reads messages one at a time into `inbox` until the socket ends (an `end`
// message) or the inbox quits; the next read starts once the loop took the
// last message.
inline asio::awaitable<void> read_messages(WebSocket& socket, std::shared_ptr<runtime::Inbox> inbox) {
  for (;;) {
    co_await inbox->await_room();
    if (inbox->quit) break;
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await socket.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    runtime::Incoming in;
    if (!ec) {
      in.kind = socket.got_text() ? runtime::Incoming::text : runtime::Incoming::binary;
      in.data = beast::buffers_to_string(buffer.data());
    }
    inbox->put(std::move(in));
    if (ec) break;
  }
  inbox->reader_finished();
}

// Counts pings and pongs into the inbox (the socket layer answers pings
// itself) and starts the long-lived read. Runs on the socket's strand.
inline void start_reading(WebSocket& socket, const std::shared_ptr<runtime::Inbox>& inbox,
                          const asio::any_io_executor& executor) {
  socket.control_callback(
      [weak = std::weak_ptr<runtime::Inbox>(inbox)](beast::websocket::frame_type kind, beast::string_view) {
        auto s = weak.lock();
        if (!s || kind == beast::websocket::frame_type::close) return;
        ++s->controls;
        s->poke();
      });
  asio::co_spawn(executor, read_messages(socket, inbox), asio::detached);
}

}  // namespace quillmoor::http
