#pragma once

#include <string_view>

#include "quillmoor/http/router.h"

namespace quillmoor::http::transcribe {

// POST "/transcribe/" + the file name: the body's options, then the relay.
asio::awaitable<Response> route(const Router& router, http::Request& request, const Identity& identity,
                                std::string_view rest);

}  // namespace quillmoor::http::transcribe
