/*
 * Carries player messages over a pair of in-process channels in place of a socket. A detached
 * coroutine moves messages from the peer's channel into the inbox, while sends go out on the other
 * channel with a time limit. A failed send or a close shuts both channels, so neither direction
 * outlives the other.
 */
#include "quillmoor/player/channel_wire.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quillmoor::player {
namespace {

namespace asio = boost::asio;

constexpr std::uint16_t kPolicyError = 1008;

// Like a socket's reader: one message at a time into the inbox, pings and
// pongs counted; a close message or the channel's end puts the `end`.
asio::awaitable<void> read_peer(std::shared_ptr<WireChannel> channel, std::shared_ptr<runtime::Inbox> inbox) {
  for (;;) {
    co_await inbox->await_room();
    // Quit may be set during either wait, so it is tested after each one.
    if (inbox->quit) break;
    auto message = co_await channel->receive();
    if (inbox->quit) break;
    if (message && (message->kind == WireMessage::ping || message->kind == WireMessage::pong)) {
      ++inbox->controls;
      inbox->poke();
      continue;
    }
    runtime::Incoming in;
    // With no message or a close, `in` keeps its default kind, which the loop below takes as the
    // end.
    if (message && message->kind != WireMessage::close) {
      in.kind = message->kind == WireMessage::text ? runtime::Incoming::text : runtime::Incoming::binary;
      in.data = std::move(message->data);
    }
    const bool end = in.kind == runtime::Incoming::end;
    inbox->put(std::move(in));
    if (end) break;
  }
  inbox->reader_finished();
}

}  // namespace

void ChannelWire::start_reading(const std::shared_ptr<runtime::Inbox>& inbox, const asio::any_io_executor& executor) {
  // The coroutine holds its own shared pointers, so the channel and the inbox live as long as it
  // runs.
  asio::co_spawn(executor, read_peer(from_peer_, inbox), asio::detached);
}

asio::awaitable<bool> ChannelWire::send(bool text, std::string data, Duration limit) {
  WireMessage message{text ? WireMessage::text : WireMessage::binary, std::move(data)};
  const bool sent = co_await to_peer_->send(std::move(message), std::chrono::steady_clock::now() + limit);
  if (!sent) drop();
  co_return sent;
}

asio::awaitable<void> ChannelWire::close(Duration limit) {
  WireMessage message{WireMessage::close, "Player access denied", kPolicyError};
  // The result is not needed: both channels are closed next, whether or not the peer took the
  // message.
  co_await to_peer_->send(std::move(message), std::chrono::steady_clock::now() + limit);
  drop();
}

void ChannelWire::drop() {
  from_peer_->close();
  to_peer_->close();
}

}  // namespace quillmoor::player
