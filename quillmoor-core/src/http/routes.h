#pragma once

// The route table of the two routers (the API router's REST rows and both
// routers' sockets), and the readers of its rows' requests that other route
// files and the tests use too.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "quillmoor/core/core.h"
#include "quillmoor/base/error.h"
#include "quillmoor/http/router.h"
#include "quillmoor/http/server.h"

namespace quillmoor::http {

inline constexpr std::size_t kUploadBodyLimit = 188'743'680;

// What the table gives for an admitted request: the answer, where its row
// has one within this turn of the loop, or the rest of the row's work, which
// the gate runs under the time-out.
using Step = std::variant<Response, Handler>;

// The first step of the row of the request's method and path, for either
// router: its sockets first, then (for the API router) its REST rows.
asio::awaitable<Step> route(const std::shared_ptr<const Router>& router, Request& request);

// Whether `path` is one of the router's sockets, which a page may open
// without a token header, its token then in its first message.
bool is_socket(const Router& router, std::string_view path);

// The typed bodies of the two pairing routes: {clientName} (optional text of
// at most 80 bytes, null meaning none) and {requestId}; the array form in
// field order is accepted too.
Status read_pairing_start(const nlohmann::ordered_json& body);
Result<std::string> read_pairing_poll(const nlohmann::ordered_json& body);

// The raw value of a query of exactly one key ("key=value", no "&" in the
// value); anything else is 400 "Expected filename".
Result<std::string> single_key_query(std::optional<std::string_view> query, std::string_view key);

// The file-pick wait: looks at the parked request at every bump of the change
// counter and at least once a second, and gives its outcome once answered,
// the empty outcome once expired, 403 once access or the request is gone.
// Takes its arguments by value: it outlives the caller's temporaries.
asio::awaitable<Result<nlohmann::json>> await_file_pick(Core core, std::string request_id, std::string origin,
                                                        std::string token_hash);
// The folder-request wait: the same looks, giving {"ok", "path"} once the
// window answered or the request expired, 403 once access or the request is
// gone.
asio::awaitable<Result<nlohmann::json>> await_folder(Core core, std::string request_id, std::string origin,
                                                     std::string token_hash);

}  // namespace quillmoor::http
