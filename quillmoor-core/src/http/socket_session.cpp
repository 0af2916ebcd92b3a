#include "http/socket_session.h"

#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "strandel/strict_json.h"

namespace quillmoor::http {

using Clock = std::chrono::steady_clock;

boost::asio::awaitable<std::optional<std::string>> authenticate(const Core& core, const std::string& origin,
                                                                runtime::Inbox& inbox, Clock::duration limit) {
  if (limit == Clock::duration::zero()) limit = Clock::duration(core.config().ws_auth_timeout);
  const auto deadline = Clock::now() + limit;
  while (!inbox.ready() && Clock::now() < deadline) co_await inbox.wait(deadline);
  if (inbox.controls > 0 || inbox.messages.empty()) co_return std::nullopt;
  runtime::Incoming first = inbox.take();
  if (first.kind != runtime::Incoming::text || first.data.size() > kSocketAuthMessageMax) co_return std::nullopt;
  auto token = read_socket_auth(first.data);
  if (!token || !core.authenticated(origin, *token)) co_return std::nullopt;
  co_return security::hash(*token);
}

std::optional<std::string> read_socket_auth(std::string_view text) {
  auto parsed = strandel::json::parse_strict(text, 128);
  if (!parsed) return std::nullopt;
  const nlohmann::ordered_json* type = nullptr;
  const nlohmann::ordered_json* token = nullptr;
  if (parsed->is_object()) {
    if (parsed->size() != 2 || !parsed->contains("type") || !parsed->contains("token")) return std::nullopt;
    type = &(*parsed)["type"];
    token = &(*parsed)["token"];
  } else if (parsed->is_array() && parsed->size() == 2) {
    type = &(*parsed)[0];
    token = &(*parsed)[1];
  } else {
    return std::nullopt;
  }
  if (!type->is_string() || !token->is_string() || *type != "auth") return std::nullopt;
  return token->get<std::string>();
}

}  // namespace quillmoor::http
