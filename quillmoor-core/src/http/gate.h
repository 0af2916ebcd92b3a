#pragma once

// The gate every request of the two routers passes first, and the CORS
// preflight it answers.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "quillmoor/base/error.h"
#include "quillmoor/http/router.h"
#include "quillmoor/http/server.h"

namespace quillmoor::http {

inline constexpr std::string_view kTokenHeader = "x-tarnwick-token";
inline constexpr std::string_view kPairingHeader = "x-tarnwick-pairing";

// The gate in front of the router's table (http/routes.h): Host, Origin,
// preflight, pairing header or token, request permit, Identity, then the
// row's first step, its rest under the time-out, and the answer headers.
asio::awaitable<Response> gate(const std::shared_ptr<const Router>& router, Request& request);

// How long a request on `path` may take to give its answer.
std::chrono::steady_clock::duration handling_timeout(const RouterSeams& seams, std::string_view path);

// Answers a CORS preflight; `pairing` selects the pairing routes' rules.
Result<Response> preflight(const RequestHead& head, bool pairing);

}  // namespace quillmoor::http
