/*
 * Answers the picture requests of a page: it lists linked libraries, scans their files, makes
 * thumbnails, reads metadata, links folders and starts exports. A request enters at the dispatcher
 * at the bottom, which insists on a token hash and then chooses by method and path. Library
 * requests first resolve the library for the caller's origin and then run one action on it, while
 * folder requests end in one shared linking step. Slow work is awaited, on the blocking pool or in
 * the picture helper. Nothing is kept here between requests: grants, permits, jobs and
 * configuration are all reached through the router's core.
 */
#include "http/picture_routes.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "http/json_body.h"
#include "http/route_support.h"
#include "quillmoor/core/config.h"
#include "quillmoor/grants/picture_ext.h"
#include "quillmoor/media/file_name.h"
#include "quillmoor/pictures/export.h"
#include "quillmoor/pictures/library.h"
#include "quillmoor/pictures/service.h"
#include "quillmoor/runtime/watched.h"
#include "strandel/strict_json.h"

namespace quillmoor::http::picture_routes {

namespace {

using pictures::extension;
using pictures::file_entry;
using pictures::is_raw;
using pictures::kRawExtensions;
using pictures::library;
using pictures::start_export;
using Json = nlohmann::json;

constexpr Error kUnknownRoute = Error::invalid("Unknown picture route");
constexpr Error kExpectedPicture = Error::invalid("Expected picture");
// One answer for two causes: a size outside the limits and a file name whose extension is not
// supported.
constexpr Error kUnsupportedThumbnail = Error::invalid("Unsupported thumbnail");
// Edge used when the query has no "size"; it must lie within the two limits below, as it passes
// the same range check.
constexpr std::uint32_t kDefaultThumb = 512;
constexpr std::uint32_t kMinThumb = 16;
constexpr std::uint32_t kMaxThumb = 2048;

Response error(const Error& e) { return Response::error(e); }

// The error_code overload makes a path that cannot be examined count as absent instead of throwing
// out of the status answer.
bool present(const std::optional<std::filesystem::path>& path) {
  std::error_code ec;
  return path && std::filesystem::is_regular_file(*path, ec);
}

// "/pictures/status": the caller's libraries in linking order and what the
// helper programs of this build can do.
Json status(const Core& core, const std::string& origin) {
  Json libraries = Json::array();
  for (const Grant& grant : core.picture_libraries(origin)) libraries.push_back(library(grant));
  // Both "ok" and "sharpError" derive from this one test, so the message is null exactly when "ok"
  // is true.
  const bool helper = present(core.config().pictures_helper);
  Json extensions = Json::array();
  for (auto ext : kRawExtensions) extensions.push_back(ext);
  return {{"libraries", std::move(libraries)},
          {"ok", helper},
          {"raw", {{"available", present(core.config().raw_binary)}, {"extensions", std::move(extensions)}}},
          {"sharpError", helper ? Json(nullptr) : Json("Pictures helper is not installed in this build")}};
}

// Looks the job up by its id together with the caller's origin and token hash. The hash is
// dereferenced untested, which relies on the check made before dispatch.
Response export_status(const Router& router, const Request& request, const Identity& identity) {
  auto pairs = query(request.query(), {"id"});
  if (!pairs) return error(pairs.error());
  auto id = pairs->find("id");
  if (id == pairs->end()) return error(Error::invalid("Expected job id"));
  return answer(router.core.pictures().job_status(id->second, identity.origin, *identity.token_hash));
}

// A decimal unsigned 32-bit number with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // Only one sign is dropped: "+512" gives 512, a lone "+" leaves nothing and is refused, and
  // "++5" fails the digit test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  // The digits are known to be good by now, so what can still fail is the range: "4294967295"
  // passes and "4294967296" gives an error code.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

asio::awaitable<Response> list_files(const Router& router, const Request& request, const Identity& identity,
                                     const Grant& grant) {
  auto pairs = query(request.query(), {"rescan"});
  if (!pairs) co_return error(pairs.error());
  // Every listing scans anew; the key is only checked.
  if (auto rescan = pairs->find("rescan"); rescan != pairs->end() && rescan->second != "1")
    co_return error(Error::invalid("Invalid rescan"));
  // Not awaited: a listing that gets no permit is refused at once instead of queueing. The local
  // holds the permit through the scan and the building of the answer.
  auto permit = try_permit(router.core.heavy_permits());
  if (!permit) co_return error(permit.error());
  // The job captures its own copy of the grant, so it does not depend on this coroutine's
  // references while it runs elsewhere.
  auto scan = run_blocking(router, request, [grant] { return grant.scan_pictures(); });
  auto scanned = co_await std::move(scan);
  if (!scanned) co_return error(scanned.error());
  // Access may have been withdrawn while the scan was awaited, so it is checked again before any
  // file name goes out.
  if (!router.core.media_authorized(identity.origin, *identity.token_hash, grant.id()))
    co_return error(Error::access_denied());
  Json files = Json::array();
  for (const auto& entry : *scanned) files.push_back(file_entry(entry));
  const auto since_epoch = router.core.clock().wall().time_since_epoch();
  // A wall clock set before 1970 would give a negative count; it is reported as 0.
  const auto millis = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  Json lib = library(grant);
  co_return answer(Result<Json>(Json{{"dir", lib["dir"]},
                                     {"files", std::move(files)},
                                     {"libraryId", grant.id()},
                                     {"name", lib["name"]},
                                     {"scannedAt", millis}}));
}

// One helper run on a picture of the library: thumbnails and metadata.
asio::awaitable<Result<std::string>> run_helper(const Router& router, const Identity& identity, const Grant& grant,
                                                const std::string& file, Json request, bool raw) {
  // The picture is opened through the grant before the helper is involved, and the open source is
  // handed over. A file that cannot be opened therefore ends the request without a helper run.
  auto source = grant.open_read(file);
  if (!source) co_return fail(source.error());
  picture_process::Access access{identity.origin, *identity.token_hash, {grant.id()}};
  auto run = router.core.pictures().processor().run(router.core, std::move(request), std::move(*source), raw,
                                                    std::move(access));
  auto output = co_await std::move(run);
  co_return output;
}

asio::awaitable<Response> thumb(const Router& router, const Request& request, const Identity& identity,
                                const Grant& grant) {
  auto pairs = query(request.query(), {"file", "size"});
  if (!pairs) co_return error(pairs.error());
  auto file = pairs->find("file");
  if (file == pairs->end()) co_return error(kExpectedPicture);
  std::uint32_t size = kDefaultThumb;
  if (auto given = pairs->find("size"); given != pairs->end()) {
    auto parsed = parse_u32(given->second);
    if (!parsed) co_return error(Error::invalid("Invalid thumbnail size"));
    size = *parsed;
  }
  // Checked before the file is opened. Both limits are inclusive: "16" and "2048" pass, while "15"
  // parses well and is refused here. Text such as "big" has already failed above with its own
  // message.
  if (size < kMinThumb || size > kMaxThumb || !extension(file->second)) co_return error(kUnsupportedThumbnail);
  auto run = run_helper(router, identity, grant, file->second, Json{{"kind", "thumb"}, {"size", size}},
                        is_raw(file->second));
  auto output = co_await std::move(run);
  if (!output) co_return error(output.error());
  Response response = Response::bytes("image/jpeg", std::move(*output));
  // Keeps browsers from storing the image, so showing it again means a new request that passes the
  // access checks again.
  response.set("Cache-Control", "no-store");
  co_return response;
}

asio::awaitable<Response> metadata(const Router& router, const Request& request, const Identity& identity,
                                   const Grant& grant) {
  auto pairs = query(request.query(), {"file"});
  if (!pairs) co_return error(pairs.error());
  auto file = pairs->find("file");
  if (file == pairs->end()) co_return error(kExpectedPicture);
  if (!extension(file->second)) co_return error(Error::invalid("Unsupported picture"));
  // RAW files go to the helper as they are.
  auto run = run_helper(router, identity, grant, file->second, Json{{"kind", "metadata"}}, false);
  auto output = co_await std::move(run);
  if (!output) co_return error(output.error());
  // The helper's output is parsed before it is passed on, so malformed text becomes an error
  // answer and not a broken reply.
  auto parsed = strandel::json::parse_strict(*output);
  if (!parsed) co_return error(Error::invalid("Invalid picture metadata"));
  co_return answer(Result<Json>(Json(*parsed)));
}

// "/pictures/library/<id>/<action>": the library check comes before the action.
asio::awaitable<Response> library_route(const Router& router, const Request& request, const Identity& identity,
                                        std::string_view path) {
  // The path starts with a slash, so the first piece is empty: "/pictures/library/7/files" gives
  // "", "pictures", "library", "7" and "files".
  std::array<std::string_view, 5> pieces;
  std::size_t count = 0;
  for (std::size_t start = 0;; ++count) {
    const auto slash = path.find('/', start);
    // Pieces beyond the fifth are counted but not stored, which keeps the index in range. For the
    // last piece the length is huge, and substr cuts it at the end of the path.
    if (count < pieces.size()) pieces[count] = path.substr(start, slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The count is that of the slashes, one less than the pieces. A trailing slash, as in
  // "/pictures/library/7/files/", makes it 5 and the path is refused.
  if (count + 1 != pieces.size() || pieces[1] != "pictures" || pieces[2] != "library") co_return error(kUnknownRoute);
  auto grant = router.core.picture_grant(identity.origin, pieces[3]);
  if (!grant) co_return error(grant.error());
  const std::string_view action = pieces[4];
  // Awaited here and not returned as an awaitable, because the action holds a reference to the
  // grant that lives in this coroutine.
  if (action == "files") co_return co_await list_files(router, request, identity, *grant);
  if (action == "thumb") co_return co_await thumb(router, request, identity, *grant);
  if (action == "metadata") co_return co_await metadata(router, request, identity, *grant);
  co_return error(kUnknownRoute);
}

// The linking step shared by the folder picker and the request that names a folder itself. A
// failure stays an error result, which both callers turn into the answer.
asio::awaitable<Result<Json>> link(const Router& router, const Request& request, const Identity& identity,
                                   std::string dir) {
  // Core, origin, hash and folder are copied or moved into the job, so it owns all it uses on the
  // other thread.
  auto work = [core = router.core, origin = identity.origin, hash = *identity.token_hash, dir = std::move(dir)] {
    return core.link_picture(origin, hash, dir);
  };
  // It writes "state.json" and syncs it: blocking work, kept off the event loop.
  auto run = run_blocking(router, request, std::move(work));
  auto linked = co_await std::move(run);
  if (!linked) co_return fail(linked.error());
  co_return Json{{"library", std::move(*linked)}, {"ok", true}};
}

asio::awaitable<Response> pick_folder(const Router& router, const Request& request, const Identity& identity) {
  auto picked = co_await ask_for_folder(router.core, identity, FolderKind::picture);
  if (!picked) co_return error(picked.error());
  // A reply without a text path is no error: the page gets "ok" false and a null library, and
  // nothing is linked.
  if (!(*picked)["path"].is_string()) co_return answer(Result<Json>(Json{{"library", nullptr}, {"ok", false}}));
  auto linked = co_await link(router, request, identity, (*picked)["path"].get<std::string>());
  co_return answer(linked);
}

// Unlike the library picker this links nothing: the chosen path only goes back to the page, with
// "ok" telling whether it is text.
asio::awaitable<Response> pick_export_dir(const Router& router, const Identity& identity) {
  auto picked = co_await ask_for_folder(router.core, identity, FolderKind::export_destination);
  if (!picked) co_return error(picked.error());
  const Json& path = (*picked)["path"];
  co_return answer(Result<Json>(Json{{"dir", path}, {"ok", path.is_string()}}));
}

asio::awaitable<Response> link_folder(const Router& router, Request& request, const Identity& identity) {
  auto body = co_await read_json_limit(request, kJsonBodyLimit);
  if (!body) co_return error(body.error());
  static constexpr std::array<std::string_view, 1> kNames{"dir"};
  auto fields = record_fields(*body, kNames, 1);
  // The order matters: the field may be dereferenced only once the record is known to have been
  // accepted.
  if (!fields || !(*fields)[0]->is_string()) co_return error(Error::invalid("Invalid library"));
  auto linked = co_await link(router, request, identity, (*fields)[0]->get<std::string>());
  co_return answer(linked);
}

asio::awaitable<Response> start(const Router& router, Request& request, const Identity& identity) {
  auto body = co_await read_json_limit(request, kJsonBodyLimit);
  if (!body) co_return error(body.error());
  // The export is given this coroutine's executor. Its start is not awaited, so the answer carries
  // the result of starting.
  const auto executor = co_await asio::this_coro::executor;
  co_return answer(start_export(router.core, identity.origin, *identity.token_hash, *body, executor));
}

}  // namespace

// A missing query and an empty one both give an empty map, which is a success; each caller tests
// for the keys it needs. "file=a.jpg&&size=256" gives two pairs, the empty piece being skipped.
Result<std::map<std::string, std::string>> query(std::optional<std::string_view> raw,
                                                 std::initializer_list<std::string_view> keys) {
  std::map<std::string, std::string> pairs;
  std::string_view rest = raw.value_or(std::string_view());
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    // The last piece needs its own case: npos + 1 wraps to 0, so the same text would be read again
    // and refused as a repeated key.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    // Splits at the first "=" only, so "file=a=b.jpg" has the key "file" and "a=b.jpg" as the
    // value to decode.
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return fail(Error::invalid("Invalid picture query"));
    const std::string key(piece.substr(0, eq));
    // The key is compared before any decoding, so an escaped spelling of an allowed key is
    // unknown. A repeat such as "size=64&size=128" fails on the second piece, so neither value
    // silently wins.
    if (std::find(keys.begin(), keys.end(), key) == keys.end() || pairs.contains(key))
      return fail(Error::invalid("Unknown picture query"));
    auto value = media::decode_file(piece.substr(eq + 1));
    if (!value) return fail(value.error());
    pairs.emplace(key, std::move(*value));
  }
  return pairs;
}

namespace {

// Wraps a ready error as an awaitable, since the dispatcher below is a plain function and cannot
// use co_return.
asio::awaitable<Response> refuse(Error e) { co_return error(e); }

// Paths other than the two fixed ones go to the library route, which also refuses those it does
// not know.
asio::awaitable<Response> get_route(const Router& router, const Request& request, const Identity& identity) {
  const std::string_view path = request.path();
  if (path == "/pictures/status") co_return answer(Result<Json>(status(router.core, identity.origin)));
  if (path == "/pictures/export-status") co_return export_status(router, request, identity);
  co_return co_await library_route(router, request, identity, path);
}

// Takes the request as mutable because two of its handlers read the body from it.
asio::awaitable<Response> post_route(const Router& router, Request& request, const Identity& identity) {
  const std::string_view path = request.path();
  if (path == "/pictures/pick-folder") co_return co_await pick_folder(router, request, identity);
  if (path == "/pictures/pick-export-dir") co_return co_await pick_export_dir(router, identity);
  if (path == "/pictures/link-folder") co_return co_await link_folder(router, request, identity);
  if (path == "/pictures/export") co_return co_await start(router, request, identity);
  co_return error(kUnknownRoute);
}

}  // namespace

// Not a coroutine itself: it picks a handler and returns that handler's awaitable. The handlers
// keep references to router, request and identity, so the caller must keep all three alive until
// the awaitable has finished. The token test has to come first, as handlers dereference the hash
// without looking. Methods other than GET and POST get the unknown-route error.
asio::awaitable<Response> route(const Router& router, Request& request, const Identity& identity, std::string_view) {
  // The gate admits nothing here without a verified token.
  if (!identity.token_hash) return refuse(Error::access_denied());
  const std::string_view method = request.method_string();
  if (method == "GET") return get_route(router, request, identity);
  if (method == "POST") return post_route(router, request, identity);
  return refuse(kUnknownRoute);
}

}  // namespace quillmoor::http::picture_routes
