#pragma once

// The audio socket at "/audio/ws" of the API router: admission (a socket
// permit, then the upgrade) and the session loop between the page and its
// audio worker.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

#include "quillmoor/http/router.h"
#include "quillmoor/runtime/watched.h"

namespace quillmoor::http {

inline constexpr std::size_t kAudioSocketMessageMax = 1'048'576;
inline constexpr auto kAudioTick = std::chrono::milliseconds(33);
inline constexpr auto kAudioStatePacing = std::chrono::milliseconds(100);
inline constexpr std::uint32_t kAudioMessageLimit = 240;
inline constexpr auto kAudioSendTimeout = std::chrono::seconds(2);

// A clock for the audio socket loops that moves only when told: each
// advance wakes every loop, which takes the tick that is due then; `taken`
// moves whenever a loop took a tick or ended, so a test can wait for each
// tick without hanging on a session that is gone.
class SocketTicks {
 public:
  std::chrono::steady_clock::time_point now() const;
  void advance(std::chrono::steady_clock::duration by);
  const runtime::Revision& moved() const { return moved_; }
  const runtime::Revision& taken() const { return taken_; }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  runtime::Revision moved_;
  runtime::Revision taken_;
};

// Answers an upgrade request that passed the gate: the framework's own
// refusal for a malformed upgrade, 429 "busy" when no socket permit is free,
// else 101 and the session loop, which holds the permit until it ends.
Response websocket(const Router& router, const Request& request);

// Runs one audio session on an upgraded socket; completes when it is over,
// with the socket closed.
asio::awaitable<void> ws_loop(WebSocket& socket, Core core, Identity identity, RouterSeams seams);

}  // namespace quillmoor::http
