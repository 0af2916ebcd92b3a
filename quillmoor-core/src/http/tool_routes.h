#pragma once

// The routes whose work runs the media tools.

#include <string_view>

#include "quillmoor/http/router.h"

namespace quillmoor::http::tool_routes {

asio::awaitable<Response> frames(const Server& server, Request& request, const Identity& identity,
                                 std::string_view rest);
asio::awaitable<Response> frame_cache(const Server& server, Request& request, const Identity& identity,
                                      std::string_view rest);

}  // namespace quillmoor::http::tool_routes
