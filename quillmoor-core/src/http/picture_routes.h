#pragma once

// The picture routes: every request under "/pictures/". Private to the library.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quillmoor/http/router.h"

namespace quillmoor::http::picture_routes {

// A picture route's query: pieces split at "&" (empty ones skipped), each
// "key=value" with the key as written, allowed and given once, and the value
// decoded as a file name.
Result<std::map<std::string, std::string>> query(std::optional<std::string_view> raw,
                                                 std::initializer_list<std::string_view> keys);

// Answers one request whose path begins with "/pictures/", whatever its method.
asio::awaitable<Response> route(const Router& router, Request& request, const Identity& identity,
                                std::string_view rest);

}  // namespace quillmoor::http::picture_routes
