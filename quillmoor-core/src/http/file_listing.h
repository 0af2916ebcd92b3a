#pragma once

// GET "/files": the media the caller may use, with what is known of each.

#include <string_view>

#include "quillmoor/http/router.h"

namespace quillmoor::http::file_listing {

asio::awaitable<Response> files(const Router& router, Request& request, const Identity& identity,
                                std::string_view rest);

}  // namespace quillmoor::http::file_listing
