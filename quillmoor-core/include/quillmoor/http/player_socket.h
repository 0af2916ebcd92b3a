#pragma once

// The player socket at "/" of the player router: admission (a socket permit,
// then the upgrade with a large message limit) and the session it runs.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "quillmoor/http/router.h"

namespace quillmoor::http {

// Project documents and composition frames travel on this socket.
inline constexpr std::size_t kPlayerSocketMessageMax = 16'777'216;

// Answers an upgrade request that passed the gate: the framework's own
// refusal for a malformed upgrade, 429 "busy" when no socket permit is free,
// else 101 and `player::run`, which holds the permit until it returns.
Response player_websocket(const Server& server, const Request& request);

}  // namespace quillmoor::http

namespace quillmoor::player {

// One native player session on an upgraded socket. The page authenticates
// (a token hash from the gate, or a first text message {"type":"auth","token"}
// of at most 4,096 bytes within `auth_timeout`, zero meaning the configured
// one) and is answered {"protocol":1,"type":"auth-ok"}. Until the session
// itself is built, the socket is then closed with 1008 "Player access denied",
// as every refusal is.
http::asio::awaitable<void> run(http::WebSocket& socket, Core core, std::string origin,
                          std::optional<std::string> token_hash,
                          std::chrono::steady_clock::duration auth_timeout = {});

}  // namespace quillmoor::player
