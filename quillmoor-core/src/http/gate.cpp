#include "http/gate.h"

#include <algorithm>
#include <array>

#include "http/routes.h"
#include "quillmoor/core/config.h"
#include "quillmoor/core/security.h"
#include "quillmoor/runtime/cancel.h"
#include "strandel/text/encoding.h"

namespace quillmoor::http {
namespace {

constexpr std::string_view kExposedHeaders = "Content-Length, Content-Range, Accept-Ranges, ETag";

void set_answer_headers(Response& response, std::string_view origin) {
  response.set("access-control-allow-origin", origin);
  response.set("vary", "Origin");
  response.set("cache-control", "no-store");
  response.set("x-content-type-options", "nosniff");
  response.set("access-control-expose-headers", kExposedHeaders);
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Everything after the origin has been accepted: the preflight, the pairing
// or token check, a request permit, then the row's work.
asio::awaitable<Response> secured(const std::shared_ptr<const Router>& shared, Request& request,
                                  const std::string& origin) {
  const Router& router = *shared;
  const std::string_view path = request.path();
  const bool pairing = !router.player && (path == "/pairing/request" || path == "/pairing/result");
  const std::string_view method = request.method_string();

  if (method == "OPTIONS") {
    auto answer = preflight(request.head(), pairing);
    co_return answer ? std::move(*answer) : Response::error(answer.error());
  }

  std::optional<std::string> token_hash;
  if (pairing) {
    if (method != "POST") co_return Response::error(Error::access_denied());
    auto value = security::single_header(request.head(), kPairingHeader);
    const bool fits = value && (path == "/pairing/request" ? *value == "1" : value->size() == 64);
    if (!fits) co_return Response::error(Error::access_denied());
  } else if (auto token = security::single_header(request.head(), kTokenHeader)) {
    token_hash = router.core.authenticated_hash(origin, *token);
    if (!token_hash) co_return Response::error(Error::pairing_required());
  } else {
    // A socket may authenticate with its first message instead.
    const bool no_token_header = security::header_values(request.head(), kTokenHeader).empty();
    if (!(method == "GET" && is_socket(router, path) && no_token_header))
      co_return Response::error(Error::pairing_required());
  }

  auto permit = router.core.request_permits().try_acquire();
  if (!permit) co_return Response::error(Error::busy());

  request.identity = Identity{origin, std::move(token_hash)};
  // The row's first step. An answer it gives on the spot, or within the
  // loop's turn, cannot outrun the time-out: it needs no timer and no task.
  Step step;
  try {
    auto first = route(shared, request);
    step = co_await std::move(first);
  } catch (...) {
    // As under the time-out: a handler that throws has no answer.
    step = Response::error(Error::storage());
  }
  if (auto* answer = std::get_if<Response>(&step)) {
    permit->release();
    co_return std::move(*answer);
  }
  const Handler& rest = std::get<Handler>(step);
  auto flag = std::make_shared<runtime::CancelFlag>();
  request.cancel = flag;
  // Named, not temporaries: objects inside a co_await expression are not safe with this compiler.
  const auto limit = handling_timeout(router.seams, path);
  const std::function<bool()> give_up = [flag] { return flag->try_cancel(); };
  auto answer = co_await answer_within(request, limit, rest, give_up);
  // The permit goes back as soon as the answer's head exists, before any body is sent.
  permit->release();
  co_return answer ? std::move(*answer) : Response::error(Error::timeout());
}

}  // namespace

std::chrono::steady_clock::duration handling_timeout(const RouterSeams& seams, std::string_view path) {
  return path.starts_with("/transcribe/") ? seams.transcribe_timeout : seams.timeout;
}

asio::awaitable<Response> gate(const std::shared_ptr<const Router>& shared, Request& request) {
  const Router& router = *shared;
  // Refusals before the origin is accepted carry no CORS headers, so a page
  // of a refused origin cannot read them.
  if (auto host = security::check_host(request.head(), router.port); !host) co_return Response::error(host.error());
  auto origin = security::single_header(request.head(), "origin");
  if (!origin) co_return Response::error(origin.error());
  if (!security::origin_allowed(*origin, router.core.config().dev))
    co_return Response::error(Error::access_denied());

  Response response = co_await secured(shared, request, *origin);
  set_answer_headers(response, *origin);
  co_return response;
}

Result<Response> preflight(const RequestHead& head, bool pairing) {
  static constexpr std::array<std::string_view, 5> kMethods{"GET", "HEAD", "POST", "DELETE", "PATCH"};
  const std::string_view auth_header = pairing ? kPairingHeader : kTokenHeader;

  auto method = security::single_header(head, "access-control-request-method");
  if (!method) return std::unexpected(method.error());
  const bool method_ok = pairing ? *method == "POST"
                                 : std::find(kMethods.begin(), kMethods.end(), *method) != kMethods.end();
  if (!method_ok) return fail(Error::access_denied());

  auto requested = security::single_header(head, "access-control-request-headers");
  if (!requested) return std::unexpected(requested.error());
  bool has_auth = false;
  std::string_view rest = *requested;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string name = strandel::text::ascii_lower(trim(rest.substr(0, comma)));
    if (name == auth_header)
      has_auth = true;
    else if (name != "range" && name != "content-type")
      return fail(Error::access_denied());
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!has_auth) return fail(Error::access_denied());

  Response response = Response::empty(204);
  response.set("access-control-allow-methods", pairing ? "POST" : "GET, HEAD, POST, DELETE, PATCH");
  response.set("access-control-allow-headers", std::string("Content-Type, Range, ") + std::string(auth_header));
  if (auto private_network = head.find("access-control-request-private-network");
      private_network != head.end() && private_network->value() == "true")
    response.set("access-control-allow-private-network", "true");
  return response;
}

}  // namespace quillmoor::http
