/*
 * Turns a request body into JSON in three steps: the content type is checked from the head, the
 * body is read up to a limit, and the text is parsed strictly. read_json_limit chains them, and a
 * step that fails ends the chain with its error.
 */
#include "http/json_body.h"

#include "quillmoor/core/security.h"
#include "strandel/strict_json.h"
#include "strandel/text/encoding.h"

namespace quillmoor::http {

Status check_json_content_type(const RequestHead& head) {
  constexpr Error kWrongType = Error::invalid("JSON content type required");
  auto value = security::single_header(head, "content-type");
  if (!value) return fail(kWrongType);
  std::string_view media = *value;
  // Parameters go before the comparison: "Application/JSON ; charset=utf-8" is cut to
  // "Application/JSON ", then trimmed and matched without regard to case.
  media = media.substr(0, media.find(';'));
  constexpr std::string_view kSpace = " \t";
  const auto first = media.find_first_not_of(kSpace);
  media = first == std::string_view::npos ? std::string_view() : media.substr(first, media.find_last_not_of(kSpace) - first + 1);
  constexpr std::string_view kJson = "application/json";
  // Equal lengths keep the index into kJson in range below; an empty type stops here too.
  if (media.size() != kJson.size()) return fail(kWrongType);
  for (std::size_t i = 0; i < media.size(); ++i) {
    if (strandel::text::ascii_lower(media[i]) != kJson[i]) return fail(kWrongType);
  }
  return {};
}

Result<nlohmann::ordered_json> parse_json_body(std::string_view body) {
  auto value = strandel::json::parse_strict(body);
  if (!value) return fail(Error::invalid("Invalid JSON"));
  return std::move(*value);
}

asio::awaitable<Result<std::string>> read_json_text(Request& request, std::size_t limit) {
  // Checked before the read, so a wrong type is refused without taking in the body.
  if (auto type = check_json_content_type(request.head()); !type) co_return std::unexpected(type.error());
  auto body = co_await request.read_body(limit);
  if (!body) co_return fail(Error::body_too_large());
  co_return std::move(*body);
}

asio::awaitable<Result<nlohmann::ordered_json>> read_json_limit(Request& request, std::size_t limit) {
  auto body = co_await read_json_text(request, limit);
  if (!body) co_return std::unexpected(body.error());
  co_return parse_json_body(*body);
}

asio::awaitable<Result<nlohmann::ordered_json>> read_json(Request& request) {
  return read_json_limit(request, kJsonBodyLimit);
}

}  // namespace quillmoor::http
