#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillmoor/runtime/inbox.h"

namespace quillmoor::player {

// The page's end of a native session: its WebSocket, or a render job's
// in-process channels. Used by the session task alone.
class Wire {
 public:
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Wire() = default;

  // Starts the long-lived read of the peer's messages into `inbox`, on the
  // session's strand `executor`; it ends with an `end` message when the peer
  // goes, or when the inbox quits.
  virtual void start_reading(const std::shared_ptr<runtime::Inbox>& inbox,
                             const boost::asio::any_io_executor& executor) = 0;
  // One text or binary message. A send that fails or outlasts `limit` drops
  // the connection; false then.
  virtual boost::asio::awaitable<bool> send(bool text, std::string data, Duration limit) = 0;
  // The refusal every session ends with, close 1008 "Player access denied",
  // bounded by `limit`; the connection is dropped afterwards.
  virtual boost::asio::awaitable<void> close(Duration limit) = 0;
  // Ends the connection at once without a close frame.
  virtual void drop() = 0;
};

}  // namespace quillmoor::player
