#pragma once

// The native player session's loop, on the socket skeleton it shares with
// the audio socket. Private to the library.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillmoor/player/session.h"
#include "quillmoor/player/wire.h"

namespace quillmoor {
class Core;
}

namespace quillmoor::http {

// Runs one session on `wire` to its end: in-band authentication when no
// token hash is given, "auth-ok", the one-session permit, the player process
// in a fresh folder under "player-temp", the relay, and the clean-up. Every
// way out of a running session sends the "player_stopped" error and the
// close 1008 "Player access denied"; the permit is given back last.
boost::asio::awaitable<void> run_player_session(Core core, std::string origin, std::optional<std::string> token_hash,
                                                player::Wire& wire, player::SessionSeams seams = {});

// The same with the app's own limits, as a render job's driver runs it.
boost::asio::awaitable<void> run_render_session(Core core, std::string origin, std::optional<std::string> token_hash,
                                                player::Wire& wire);

}  // namespace quillmoor::http
