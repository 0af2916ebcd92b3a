#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillmoor/player/staging.h"
#include "quillmoor/player/wire.h"

namespace quillmoor {
class Core;
}

// One native player session: a page (or a render job's driver) joined
// through the app to one player process, relaying the link both ways while
// the page's access is re-checked.
namespace quillmoor::player {

inline constexpr std::size_t kCommandTextMax = 2'097'152;
inline constexpr std::uint32_t kMessagesPerTick = 120;
inline constexpr std::uint64_t kTempFolderLimit = 10'737'418'240;

// The session's time limits. Tests shorten them; the app keeps the defaults.
struct Timing {
  using Duration = std::chrono::steady_clock::duration;
  Duration auth{};  // the first message's; zero means Config::ws_auth_timeout
  Duration send = std::chrono::seconds(5);    // every message to the page
  Duration close = std::chrono::seconds(1);   // the final error and the close frame
  Duration command = std::chrono::seconds(125);
  Duration publish = std::chrono::seconds(120);
  Duration tick = std::chrono::seconds(1);
};

// Seams for tests: production code always uses the defaults.
struct SessionSeams {
  Timing timing;
  // Where staging copies and publication run; empty means the app's blocking pool.
  boost::asio::any_io_executor pool;
  StagingSeams staging;
};

// Runs one session on `wire` to its end: in-band authentication when no
// token hash is given, "auth-ok", the one-session permit, the player process
// in a fresh folder under "player-temp", the relay, and the clean-up. Every
// way out of a running session sends the "player_stopped" error and the
// close 1008 "Player access denied"; the permit is given back last.
boost::asio::awaitable<void> run(Core core, std::string origin, std::optional<std::string> token_hash, Wire& wire,
                                 SessionSeams seams = {});

}  // namespace quillmoor::player
