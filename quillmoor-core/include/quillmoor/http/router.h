#pragma once

// The two routers of the app's loopback servers, the seams they are built
// with, and the state every route of theirs is given.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "quillmoor/core/core.h"
#include "quillmoor/http/server.h"
#include "quillmoor/http/transcribe.h"
#include "quillmoor/player/session.h"

namespace quillmoor::audio {
class AudioMixer;
}

namespace quillmoor::http {

class BlockingTasks;
class SocketTicks;

// Seams for tests: production code always uses the defaults.
struct RouterSeams {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(125);
  std::chrono::steady_clock::duration transcribe_timeout = std::chrono::seconds(300);
  // How long GET "/files" waits for its probes before it answers with the
  // entries still to probe pending.
  std::chrono::steady_clock::duration listing_wait = std::chrono::seconds(1);
  // Where blocking work runs; empty means the app's blocking pool.
  asio::any_io_executor blocking;
  // The record of the blocking tasks (http/blocking_tasks.h), for an owner
  // that stops its loop; empty means the router keeps one of its own.
  std::shared_ptr<BlockingTasks> tasks;
  // The socket authentication time-out; zero means the configured one.
  std::chrono::steady_clock::duration socket_auth_timeout{};
  // Builds each audio socket worker's engine; empty means the machine's audio host.
  std::function<std::unique_ptr<audio::AudioMixer>()> make_mixer;
  // The native player sessions' limits and pool.
  player::SessionSeams player;
  // The audio sockets' clock and ticks; empty means the steady clock.
  std::shared_ptr<SocketTicks> audio_ticks;
  // The transcription relay's way to its service; empty means the real one.
  transcribe::Transport transcribe;
};

// One router: its core, its port, which of the two it is and its seams.
// Every route is given it; its handler and the work it leaves running share it.
struct Router {
  Core core;
  std::uint16_t port;
  bool player;
  RouterSeams seams;
};

// The API router (port 3466) and the player router (port 3467), gate included.
Handler router(Core core, std::uint16_t port, RouterSeams seams = {});
Handler player_router(Core core, std::uint16_t port, RouterSeams seams = {});

}  // namespace quillmoor::http
