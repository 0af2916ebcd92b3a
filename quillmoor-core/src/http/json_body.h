#pragma once

// The reader of a JSON request body: its content type, its size limit and
// the strict parse.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillmoor/base/error.h"
#include "quillmoor/http/server.h"

namespace quillmoor::http {

inline constexpr std::size_t kJsonBodyLimit = 2'097'152;

// Reads the body as one JSON value after checking its content type.
asio::awaitable<Result<nlohmann::ordered_json>> read_json_limit(Request& request, std::size_t limit);
// The body of a JSON request as text, its content type checked; parse it with parse_json_body.
asio::awaitable<Result<std::string>> read_json_text(Request& request, std::size_t limit);
asio::awaitable<Result<nlohmann::ordered_json>> read_json(Request& request);
// The body reader's content-type rule and parse step, one job each.
Status check_json_content_type(const RequestHead& head);
Result<nlohmann::ordered_json> parse_json_body(std::string_view body);

}  // namespace quillmoor::http
