/*
 * A WebSocket request is admitted here first and then authenticated by its opening message.
 * admit_socket checks the handshake, takes a socket permit and wraps the caller's session so that
 * the permit travels inside the answer. Once the socket is open, authenticate waits on the
 * session's inbox, has read_socket_auth parse the first message, and gives back the token's hash
 * in place of the token itself.
 */
#include "http/socket_session.h"

#include <boost/beast/http/rfc7230.hpp>

#include "http/route_support.h"
#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "strandel/strict_json.h"

namespace quillmoor::http {

using Clock = std::chrono::steady_clock;

namespace {

// Session and permit are taken by value so that the coroutine's frame keeps them alive across
// suspensions. The socket is only referenced and must outlive the run.
asio::awaitable<void> run_with_permit(WebSocket& socket, std::function<asio::awaitable<void>(WebSocket&)> session,
                                      std::shared_ptr<runtime::Permit> permit) {
  co_await session(socket);
  // Released as soon as the session ends, although the answer's lambda may still share the permit.
  permit->release();
}

}  // namespace

bool complete_upgrade(const RequestHead& head) {
  namespace bhttp = beast::http;
  if (head.version() != 11 || head.method() != bhttp::verb::get || !head.count(bhttp::field::host)) return false;
  // token_list compares without regard to case and looks through the whole list, so "keep-alive,
  // Upgrade" passes.
  auto has_token = [&](bhttp::field name, std::string_view token) {
    auto it = head.find(name);
    return it != head.end() && bhttp::token_list{it->value()}.exists(token);
  };
  if (!has_token(bhttp::field::connection, "upgrade") || !has_token(bhttp::field::upgrade, "websocket")) return false;
  auto key = head.find(bhttp::field::sec_websocket_key);
  // A 16-byte key takes 24 characters in base64, so a longer value is refused.
  if (key == head.end() || key->value().size() > 24) return false;
  auto version = head.find(bhttp::field::sec_websocket_version);
  return version != head.end() && version->value() == "13";
}

Response admit_socket(const Router& router, const Request& request, std::size_t message_max,
                      std::function<asio::awaitable<void>(WebSocket&)> session) {
  Response answer;
  answer.status = 101;
  if (!complete_upgrade(request.head())) {
    // No session: the server's upgrade step answers with its own refusal.
    answer.body = Upgrade{message_max, nullptr};
    return answer;
  }
  auto permit = try_permit(router.core.socket_permits());
  if (!permit) return Response::error(permit.error());
  // Shared, so that a copied lambda and the running coroutine refer to one permit.
  auto held = std::make_shared<runtime::Permit>(std::move(*permit));
  // Dropping the answer without a completed upgrade drops the permit with it.
  answer.body = Upgrade{message_max, [held, session = std::move(session)](WebSocket& socket) {
                          return run_with_permit(socket, session, held);
                        }};
  return answer;
}

boost::asio::awaitable<std::optional<std::string>> authenticate(const Core& core, const std::string& origin,
                                                                runtime::Inbox& inbox, Clock::duration limit) {
  if (limit == Clock::duration::zero()) limit = Clock::duration(core.config().ws_auth_timeout);
  // Fixed once, so wakes that bring no message cannot extend the wait.
  const auto deadline = Clock::now() + limit;
  while (!inbox.ready() && Clock::now() < deadline) co_await inbox.wait(deadline);
  // A control frame counted by now refuses the page, even with a message waiting beside it.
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
    // With exactly these two members present, the look-ups below cannot insert a missing key.
    if (parsed->size() != 2 || !parsed->contains("type") || !parsed->contains("token")) return std::nullopt;
    type = &(*parsed)["type"];
    token = &(*parsed)["token"];
  } else if (parsed->is_array() && parsed->size() == 2) {
    type = &(*parsed)[0];
    token = &(*parsed)[1];
  } else {
    return std::nullopt;
  }
  // The array form ["auth","abc"] yields "abc"; a token that is not a string is refused before get
  // could throw.
  if (!type->is_string() || !token->is_string() || *type != "auth") return std::nullopt;
  return token->get<std::string>();
}

}  // namespace quillmoor::http
