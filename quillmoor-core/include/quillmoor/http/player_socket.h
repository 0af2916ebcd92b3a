#pragma once

// The player socket at "/" of the player router: admission (a socket permit,
// then the upgrade with a large message limit) and the native session on it.

#include <cstddef>

#include "quillmoor/http/router.h"

namespace quillmoor::http {

// Project documents and composition frames travel on this socket.
inline constexpr std::size_t kPlayerSocketMessageMax = 16'777'216;

// Answers an upgrade request that passed the gate: the framework's own
// refusal for a malformed upgrade, 429 "busy" when no socket permit is free,
// else 101 and `run_player_session`, which holds the permit until it returns.
Response player_websocket(const Router& router, const Request& request);

}  // namespace quillmoor::http
