/*
 * The handlers share one shape: router, request, caller's identity and the rest of the path go in,
 * and an awaitable answer comes out. References and the view are not copied on the way in, so they
 * must stay valid until the awaitable has finished. thumbnail_time stands apart as a plain
 * function that needs no router.
 */
#pragma once

// The routes whose work runs the media tools.

#include <optional>
#include <string_view>

#include "quillmoor/http/router.h"

namespace quillmoor::http::tool_routes {

// `rest` is the encoded clip name and the JSON body holds the options. Refused when no heavy
// permit is free.
asio::awaitable<Response> frames(const Router& router, Request& request, const Identity& identity,
                                 std::string_view rest);
asio::awaitable<Response> frame_cache(const Router& router, Request& request, const Identity& identity,
                                      std::string_view rest);

// A JPEG, or 204 when the clip has no video or yields no frame.
asio::awaitable<Response> thumbnail(const Router& router, Request& request, const Identity& identity,
                                    std::string_view rest);
asio::awaitable<Response> audio_extract(const Router& router, Request& request, const Identity& identity,
                                        std::string_view rest);
// Answers JSON where audio_extract sends MP4 bytes.
asio::awaitable<Response> waveform(const Router& router, Request& request, const Identity& identity,
                                   std::string_view rest);
// Both clip names come from the body's "files" array; `rest` is ignored.
asio::awaitable<Response> sync_clips(const Router& router, Request& request, const Identity& identity,
                                     std::string_view rest);

// The proxy cache's routes.
asio::awaitable<Response> proxy_start(const Router& router, Request& request, const Identity& identity,
                                      std::string_view rest);
// Like the two below, reads neither body nor `rest`: the caller's origin selects the entries.
asio::awaitable<Response> proxy_status(const Router& router, Request& request, const Identity& identity,
                                       std::string_view rest);
asio::awaitable<Response> proxy_cache_info(const Router& router, Request& request, const Identity& identity,
                                           std::string_view rest);
asio::awaitable<Response> proxy_cache_clear(const Router& router, Request& request, const Identity& identity,
                                            std::string_view rest);

// The thumbnail's query: its time in seconds, 0 without a query.
Result<double> thumbnail_time(std::optional<std::string_view> query);

}  // namespace quillmoor::http::tool_routes
