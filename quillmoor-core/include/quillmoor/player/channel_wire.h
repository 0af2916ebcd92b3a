#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quillmoor/player/wire.h"
#include "quillmoor/runtime/channel.h"

namespace quillmoor::player {

// What a channel wire carries: the messages of a page's WebSocket.
struct WireMessage {
  enum Kind { text, binary, ping, pong, close } kind = text;
  std::string data;         // the text, the bytes, or the close reason
  std::uint16_t code = 0;   // of a close
};

using WireChannel = runtime::Channel<WireMessage>;

// The session's end of two in-process channels, for a peer inside the app
// (a render job's driver) in place of a page. Everything runs on the strand
// of the channels; the peer's end is the other side of the same channels.
class ChannelWire final : public Wire {
 public:
  ChannelWire(std::shared_ptr<WireChannel> from_peer, std::shared_ptr<WireChannel> to_peer)
      : from_peer_(std::move(from_peer)), to_peer_(std::move(to_peer)) {}

  void start_reading(const std::shared_ptr<runtime::Inbox>& inbox,
                     const boost::asio::any_io_executor& executor) override;
  // Waits for room towards the peer; a closed channel or a send past `limit`
  // drops the wire.
  boost::asio::awaitable<bool> send(bool text, std::string data, Duration limit) override;
  boost::asio::awaitable<void> close(Duration limit) override;
  // Closes both channels: the peer still reads what was queued, then the end.
  void drop() override;

 private:
  std::shared_ptr<WireChannel> from_peer_;
  std::shared_ptr<WireChannel> to_peer_;
};

}  // namespace quillmoor::player
