#include <algorithm>
#include <array>
#include <span>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillmoor/http/audio_routes.h"
#include "quillmoor/http/audio_socket.h"
#include "quillmoor/http/player_socket.h"
#include "quillmoor/player/render.h"
#include "quillmoor/player/state.h"
#include "quillmoor/runtime/cancel.h"
#include "quillmoor/http/media_answer.h"
#include "quillmoor/media/file_name.h"
#include "quillmoor/core/security.h"
#include "quillmoor/grants/tags.h"
#include "quillmoor/http/uploads.h"
#include "quillmoor/media/conversion.h"
#include "quillmoor/runtime/blocking.h"
#include "core/requests.h"
#include "http/gate.h"
#include "http/json_body.h"
#include "http/player_session.h"
#include "http/program_turn.h"
#include "quillmoor/runtime/watched.h"
#include "http/route_support.h"
#include "http/routes.h"
#include "http/file_listing.h"
#include "http/tool_routes.h"
#include "http/transcribe_route.h"
#include "http/picture_routes.h"

namespace quillmoor::http {

using asio::use_awaitable;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

asio::awaitable<bool> next_change(const Core& core, runtime::Subscription& seen, std::chrono::milliseconds most) {
  if (seen.changed()) {
    seen.mark_seen();
    co_return true;
  }
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, most);
  auto watcher = core.changes().watch([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  // A bump between the first look and the watch is caught here.
  if (!seen.changed()) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
  }
  seen.mark_seen();
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

Status read_pairing_start(const OrderedJson& body) {
  static constexpr std::array<std::string_view, 1> kNames{"clientName"};
  constexpr Error kInvalid = Error::invalid("Invalid pairing request");
  auto fields = record_fields(body, kNames, 0);
  if (!fields) return fail(kInvalid);
  if (const OrderedJson* name = (*fields)[0]; name && !name->is_null()) {
    if (!name->is_string()) return fail(kInvalid);
    // The name is only checked; the window shows the origin and the code.
    if (name->get_ref<const std::string&>().size() > 80) return fail(Error::invalid("Client name too long"));
  }
  return {};
}

Result<std::string> read_pairing_poll(const OrderedJson& body) {
  static constexpr std::array<std::string_view, 1> kNames{"requestId"};
  auto fields = record_fields(body, kNames, 1);
  if (!fields || !(*fields)[0]->is_string()) return fail(Error::invalid("Invalid pairing result request"));
  return (*fields)[0]->get<std::string>();
}

namespace {

// --- pairing ---------------------------------------------------------------

asio::awaitable<Response> pairing_request(const Router& router, Request& request, const Identity& identity) {
  auto body = co_await read_json(request);
  if (!body) co_return Response::error(body.error());
  if (auto start = read_pairing_start(*body); !start) co_return Response::error(start.error());
  co_return answer(router.core.request_pairing(identity.origin));
}

asio::awaitable<Response> pairing_result(const Router& router, Request& request, const Identity& identity) {
  auto secret = security::single_header(request.head(), kPairingHeader);
  if (!secret) co_return Response::error(secret.error());
  auto body = co_await read_json(request);
  if (!body) co_return Response::error(body.error());
  auto request_id = read_pairing_poll(*body);
  if (!request_id) co_return Response::error(request_id.error());
  co_return answer(router.core.pairing_result(identity.origin, *request_id, *secret));
}

// --- picks -----------------------------------------------------------------

// Neither pick route uses a body, but one that waits unread would hide the
// page's going away from the connection's watch: a small one is read and
// dropped first.
constexpr std::size_t kPickBodyMax = 65'536;

asio::awaitable<Response> pick_folder(const Router& router, Request& request, const Identity& identity) {
  auto drained = request.read_body(kPickBodyMax);
  (void)co_await std::move(drained);
  auto picked = co_await ask_for_folder(router.core, identity, std::nullopt);
  co_return answer(picked);
}

// --- status and configuration -------------------------------------------

Response status_now(const Router& router, Request&, const Identity& identity, const ProgramFacts& programs) {
  std::string text;
  text.reserve(512);
  router.core.write_status(identity.origin, text, programs);
  return Response::json(std::move(text));
}

asio::awaitable<Response> configure(const Router& router, Request& request, const Identity& identity) {
  auto body = co_await read_json(request);
  if (!body) co_return Response::error(body.error());
  // It writes "state.json" and syncs it: blocking work, kept off the event loop.
  auto run = run_blocking(router, request,
                          [core = router.core, origin = identity.origin, hash = identity.token_hash.value_or(""),
                           body = std::move(*body)] { return core.configure(origin, hash, body); });
  auto configured = co_await std::move(run);
  co_return answer(configured);
}

// --- clip tags -------------------------------------------------------------

asio::awaitable<Response> edit_tags(const Router& router, Request& request, const Identity& identity) {
  auto body = co_await read_json(request);
  if (!body) co_return Response::error(body.error());
  auto edit = tags::read_edit(*body);
  if (!edit) co_return Response::error(Error::invalid("Invalid clip tags"));
  // It writes "state.json" and syncs it: blocking work, kept off the event loop.
  auto run = run_blocking(router, request,
                          [core = router.core, origin = identity.origin, hash = identity.token_hash.value_or(""),
                           edit = std::move(*edit)] { return core.edit_tags(origin, hash, edit); });
  auto edited = co_await std::move(run);
  co_return answer(edited);
}

asio::awaitable<Response> pick_files(const Router& router, Request& request, const Identity& identity) {
  if (!identity.token_hash) co_return Response::error(Error::access_denied());
  auto drained = request.read_body(kPickBodyMax);
  (void)co_await std::move(drained);
  auto id = router.core.request_files(identity.origin, *identity.token_hash);
  if (!id) co_return Response::error(id.error());
  // Made before it is awaited: the argument copies must not live across the co_await.
  auto wait = await_file_pick(router.core, *id, identity.origin, *identity.token_hash);
  auto outcome = co_await std::move(wait);
  co_return answer(outcome);
}

// --- uploads ---------------------------------------------------------------

// Reads the body while holding an upload permit; the JSON, the name and the
// save run on the blocking pool, since the body may be 180 MiB.
asio::awaitable<Response> save_upload(const Router& router, Request& request, const Identity& identity,
                                      bool audio) {
  auto permit = try_permit(router.core.upload_permits());
  if (!permit) co_return Response::error(permit.error());
  auto body = co_await read_json_text(request, kUploadBodyLimit);
  if (!body) co_return Response::error(body.error());
  std::optional<std::string> query;
  if (auto q = request.query()) query.emplace(*q);
  // The permit goes with the work: it is released when the save returns.
  auto held = std::make_shared<runtime::Permit>(std::move(*permit));
  auto run = run_blocking(router, request,
                          [core = router.core, origin = identity.origin, hash = identity.token_hash.value_or(""),
                           audio, query = std::move(query), body = std::move(*body), held]() mutable {
                            return uploads::save(core, origin, hash, audio, query, std::move(body));
                          });
  auto saved = co_await std::move(run);
  co_return answer(saved);
}

asio::awaitable<Response> save_audio(const Router& s, Request& r, const Identity& i, std::string_view) {
  return save_upload(s, r, i, true);
}

asio::awaitable<Response> save_asset(const Router& s, Request& r, const Identity& i, std::string_view) {
  return save_upload(s, r, i, false);
}

// --- the rows' own handlers -----------------------------------------------

asio::awaitable<Response> clip_tags(const Router& router, Request& request, const Identity& identity,
                                    std::string_view) {
  auto raw = single_key_query(request.query(), "file");
  if (!raw) co_return Response::error(raw.error());
  auto name = media::decode_file(*raw);
  if (!name) co_return Response::error(name.error());
  co_return answer(router.core.tags(identity.origin, identity.token_hash.value_or(""), *name));
}

asio::awaitable<Response> convert_recording(const Router& router, Request& request, const Identity& identity,
                                            std::string_view) {
  const auto query = request.query();
  conversion::Upload upload{query ? std::optional<std::string>(*query) : std::nullopt,
                            security::single_header(request.head(), "content-type"),
                            [&request](int fd, std::size_t limit) { return request.read_body_into(fd, limit); },
                            request.cancel};
  auto run = conversion::convert(router.core, identity.origin, identity.token_hash.value_or(""), std::move(upload),
                                 blocking_executor(router));
  auto converted = co_await std::move(run);
  co_return answer(converted);
}

Response player_status_now(const Router& router, Request&, const Identity&) {
  return answer(Result<Json>(router.core.player().status()));
}

asio::awaitable<Response> render_start(const Router& router, Request& request, const Identity& identity,
                                       std::string_view) {
  auto body = co_await read_json(request);
  if (!body) co_return Response::error(body.error());
  const auto executor = co_await asio::this_coro::executor;
  co_return answer(router.core.renders().start(router.core, identity.origin, identity.token_hash.value_or(""), *body,
                                               executor, run_render_session));
}

asio::awaitable<Response> render_status(const Router& router, Request& request, const Identity& identity,
                                        std::string_view id) {
  co_return answer(router.core.renders().status(identity.origin, identity.token_hash.value_or(""), id,
                                                request.method_string() == "DELETE"));
}

// --- one handler a row, and its adapters -----------------------------------

using Shared = std::shared_ptr<const Router>;

// A row's one handler: the answer where it has one within this turn of the
// loop, or the rest of its work. The adapters below make it from the forms
// the routes are written in; `rest` is what the path has past a row's prefix.
using RowHandler = asio::awaitable<Step> (*)(const Shared& router, Request& request, std::string_view rest);

const Identity& identity_of(const Request& request) {
  static const Identity kNobody;
  return request.identity ? *request.identity : kNobody;
}

// A route that waits (on the pool, a body, the window), with or without the
// path's rest. It may outlive the gate (a time-out leaves it to end on its
// own), so it holds the router.
template <auto F>
asio::awaitable<Response> run_waiting(Shared router, Request& request, std::string_view rest) {
  const Identity& identity = identity_of(request);
  if constexpr (std::is_invocable_v<decltype(F), const Router&, Request&, const Identity&, std::string_view>) {
    auto run = F(*router, request, identity, rest);
    co_return co_await std::move(run);
  } else {
    auto run = F(*router, request, identity);
    co_return co_await std::move(run);
  }
}

template <auto F>
asio::awaitable<Step> waits(const Shared& router, Request&, std::string_view rest) {
  co_return Handler([router, rest](Request& request) { return run_waiting<F>(router, request, rest); });
}

// A route that computes its answer without waiting for anything.
template <auto F>
asio::awaitable<Step> at_once(const Shared& router, Request& request, std::string_view) {
  co_return F(*router, request, identity_of(request));
}

// One that needs no more than the programs as this turn of the loop finds them.
template <auto F>
asio::awaitable<Step> with_programs(const Shared& router, Request& request, std::string_view) {
  const ProgramFacts programs = co_await programs_this_turn(router->core);
  co_return F(*router, request, identity_of(request), programs);
}

// A socket: a GET is answered with its upgrade at once, any other method is 405.
template <auto Open>
asio::awaitable<Step> upgrade(const Shared& router, Request& request, std::string_view) {
  if (request.method_string() != "GET") co_return Response::method_not_allowed();
  co_return Open(*router, request);
}

// A file on a local disk is opened and answered on the connection's own
// thread: the hop to the pool and back costs more than the open. Any other
// goes on to the pool with its admission already made.
asio::awaitable<Step> video(const Shared& router, Request& request, std::string_view rest) {
  co_return serve_media(router->core, identity_of(request), request, rest, blocking_executor(*router));
}

// --- the table -------------------------------------------------------------

struct SocketRow {
  std::string_view path;
  RowHandler handle;
};

struct PrefixRow {
  std::array<std::string_view, 2> methods;  // both empty: every method
  std::string_view prefix;
  RowHandler handle;
};

struct ExactRow {
  std::string_view method;
  std::string_view path;
  RowHandler handle;
};

// Each router's sockets, looked at before any other row: "/audio/" below
// would take the audio socket's path too.
constexpr std::array<SocketRow, 1> kApiSockets{{{"/audio/ws", upgrade<websocket>}}};
constexpr std::array<SocketRow, 1> kPlayerSockets{{{"/", upgrade<player_websocket>}}};

// The API router's REST rows 1 to 11, tried in order; a row whose method does
// not fit does not end the search.
constexpr std::array<PrefixRow, 11> kPrefixRows{{
    {{}, "/pictures/", waits<picture_routes::route>},
    {{}, "/audio/", waits<audio_http::route>},
    {{}, "/sounds/", waits<audio_http::route>},
    {{"GET", "DELETE"}, "/render/", waits<render_status>},
    {{"GET", ""}, "/frame-cache/", waits<tool_routes::frame_cache>},
    {{"POST", ""}, "/frames/", waits<tool_routes::frames>},
    {{"POST", ""}, "/transcribe/", waits<transcribe::route>},
    {{"GET", "HEAD"}, "/video/", video},
    {{"GET", ""}, "/audio-extract/", waits<tool_routes::audio_extract>},
    {{"GET", ""}, "/waveform/", waits<tool_routes::waveform>},
    {{"GET", ""}, "/thumbnail/", waits<tool_routes::thumbnail>},
}};

// Rows 12 to 30: method and whole path equal.
constexpr std::array<ExactRow, 20> kExactRows{{
    {"POST", "/save-audio", waits<save_audio>},
    {"POST", "/save-asset", waits<save_asset>},
    {"GET", "/files", waits<file_listing::files>},
    {"GET", "/status", with_programs<status_now>},
    {"GET", "/clip-tags", waits<clip_tags>},
    {"GET", "/proxy-status", waits<tool_routes::proxy_status>},
    {"GET", "/proxy-cache-info", waits<tool_routes::proxy_cache_info>},
    {"GET", "/strandel-player/status", at_once<player_status_now>},
    {"POST", "/render", waits<render_start>},
    {"POST", "/clip-tags", waits<edit_tags>},
    {"POST", "/sync-clips", waits<tool_routes::sync_clips>},
    {"POST", "/proxy-start", waits<tool_routes::proxy_start>},
    {"POST", "/api/configure", waits<configure>},
    {"POST", "/pairing/result", waits<pairing_result>},
    {"POST", "/api/pick-files", waits<pick_files>},
    {"POST", "/pairing/request", waits<pairing_request>},
    {"POST", "/api/pick-folder", waits<pick_folder>},
    {"POST", "/convert-recording", waits<convert_recording>},
    {"POST", "/proxy-cache-clear", waits<tool_routes::proxy_cache_clear>},
    {"POST", "/strandel-player/start", at_once<player_status_now>},
}};

}  // namespace

Result<std::string> single_key_query(std::optional<std::string_view> query, std::string_view key) {
  constexpr Error kExpected = Error::invalid("Expected filename");
  if (!query || query->size() <= key.size() || !query->starts_with(key) || (*query)[key.size()] != '=')
    return fail(kExpected);
  const std::string_view value = query->substr(key.size() + 1);
  if (value.find('&') != std::string_view::npos) return fail(kExpected);
  return std::string(value);
}

namespace {

// A wait that ends without its answer (its page went away, the gate gave up)
// takes its request back, so that the window stops asking a question nobody
// hears and the origin's next request is taken. After an answer was
// collected the request is gone already and this does nothing.
template <auto Withdraw>
struct Withdrawal {
  const Core& core;
  const std::string& request_id;
  const std::string& origin;
  const std::string& token_hash;
  ~Withdrawal() { Withdraw(core, request_id, origin, token_hash); }
};

}  // namespace

asio::awaitable<Result<Json>> await_file_pick(Core core, std::string request_id, std::string origin,
                                              std::string token_hash) {
  const Withdrawal<&withdraw_file_request> withdrawal{core, request_id, origin, token_hash};
  auto seen = core.changes().subscribe();
  for (;;) {
    auto look = core.take_file_outcome(request_id, origin, token_hash);
    if (!look) co_return std::unexpected(look.error());
    if (*look) co_return std::move(**look);
    if (!co_await next_change(core, seen, core.recheck_interval())) co_return fail(Error::timeout());
  }
}

asio::awaitable<Result<Json>> await_folder(Core core, std::string request_id, std::string origin,
                                           std::string token_hash) {
  const Withdrawal<&withdraw_folder_request> withdrawal{core, request_id, origin, token_hash};
  // Subscribed before the first look, so no answer after it goes unnoticed.
  auto seen = core.changes().subscribe();
  for (;;) {
    // Each look re-checks the caller's token as well.
    auto look = core.look_folder(request_id, origin, token_hash);
    if (!look) co_return std::unexpected(look.error());
    if (*look) co_return std::move(**look);
    if (!co_await next_change(core, seen, core.recheck_interval())) co_return fail(Error::timeout());
  }
}

asio::awaitable<Result<Json>> ask_for_folder(const Core& core, const Identity& identity,
                                             std::optional<FolderKind> kind) {
  if (!identity.token_hash) co_return fail(Error::access_denied());
  auto id = core.request_folder(identity.origin, *identity.token_hash);
  if (!id) co_return fail(id.error());
  if (kind) {
    if (auto marked = core.mark_folder_request(*id, *kind); !marked) co_return fail(marked.error());
  }
  // Made before it is awaited: the argument copies must not live across the co_await.
  auto wait = await_folder(core, *id, identity.origin, *identity.token_hash);
  co_return co_await std::move(wait);
}

namespace {

std::span<const SocketRow> sockets_of(const Router& router) {
  if (router.player) return kPlayerSockets;
  return kApiSockets;
}

const SocketRow* socket_row(const Router& router, std::string_view path) {
  for (const SocketRow& row : sockets_of(router))
    if (path == row.path) return &row;
  return nullptr;
}

const PrefixRow* prefix_row(std::string_view method, std::string_view path) {
  for (const PrefixRow& row : kPrefixRows) {
    const bool any = row.methods[0].empty() && row.methods[1].empty();
    const bool fits = any || (method == row.methods[0] || (!row.methods[1].empty() && method == row.methods[1]));
    if (fits && path.starts_with(row.prefix)) return &row;
  }
  return nullptr;
}

const ExactRow* exact_row(std::string_view method, std::string_view path) {
  for (const ExactRow& row : kExactRows)
    if (method == row.method && path == row.path) return &row;
  return nullptr;
}

asio::awaitable<Step> answer_now(Response response) { co_return response; }

}  // namespace

bool is_socket(const Router& router, std::string_view path) { return socket_row(router, path) != nullptr; }

asio::awaitable<Step> route(const Shared& router, Request& request) {
  const std::string_view method = request.method_string();
  const std::string_view path = request.path();
  if (const SocketRow* row = socket_row(*router, path)) return row->handle(router, request, {});
  // The player router has its socket and nothing else.
  if (router->player) return answer_now(Response::not_found());
  if (const PrefixRow* row = prefix_row(method, path))
    return row->handle(router, request, path.substr(row->prefix.size()));
  if (const ExactRow* row = exact_row(method, path)) return row->handle(router, request, {});
  return answer_now(not_available());
}

}  // namespace quillmoor::http
