#pragma once

// The gate every request of the two routers passes first, and the CORS
// preflight it answers.

#include <chrono>
#include <optional>
#include <string_view>

#include "quillmoor/core/error.h"
#include "quillmoor/http/router.h"
#include "quillmoor/http/server.h"

namespace quillmoor::http {

inline constexpr std::string_view kTokenHeader = "x-tarnwick-token";
inline constexpr std::string_view kPairingHeader = "x-tarnwick-pairing";

// The answer of a route that needs no waiting beyond the loop's turn,
// computed on the spot; nothing when the request must go through `inner`
// under the time-out.
using AnswerAtOnce = asio::awaitable<std::optional<Response>> (*)(const Server& server, Request& request);

// The gate in front of `inner`: Host, Origin, preflight, pairing header or
// token, request permit, Identity, time-out, and the answer headers.
asio::awaitable<Response> gate(const Server& server, Request& request, const Handler& inner,
                               AnswerAtOnce at_once = nullptr);

// How long a request on `path` may take to give its answer.
std::chrono::steady_clock::duration handling_timeout(const RouterSeams& seams, std::string_view path);

// Answers a CORS preflight; `pairing` selects the pairing routes' rules.
Result<Response> preflight(const RequestHead& head, bool pairing);

}  // namespace quillmoor::http
