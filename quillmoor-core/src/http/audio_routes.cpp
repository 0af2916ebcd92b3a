/*
 * Serves the audio HTTP routes: a device probe, WAV uploads and their playback, and listing,
 * linking and sampling a drum library. route picks a handler by method and path; the handlers
 * check the request, move much of the slow work to a pool, and answer with JSON or through stream.
 * stream fixes size and headers once, then next_chunk reads the file piece by piece, asking again
 * before each read whether access still holds. Permits limit uploads, scans and streams running at
 * once, and each is held until its work is done.
 */
#include "quillmoor/http/audio_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/json_body.h"
#include "http/media_stream.h"
#include "http/route_support.h"
#include "quillmoor/audio/mixer/mixer.h"
#include "quillmoor/audio_service/files.h"
#include "quillmoor/audio_service/service.h"
#include "quillmoor/grants/grants.h"
#include "quillmoor/media/file_name.h"
#include "quillmoor/runtime/blocking.h"
#include "quillmoor/runtime/watched.h"
#include "strandel/text/encoding.h"

namespace quillmoor::http::audio_http {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The extension after the last dot of the last component, ASCII lower-cased; empty when none.
std::string extension(std::string_view path) {
  // Cutting at the slash first keeps dots in folder names out: "kits.v2/kick" gives an empty
  // extension, not "v2/kick".
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return strandel::text::ascii_lower(last.substr(dot + 1));
}

// Only the text is lower-cased, so the suffix must be passed in lower case. The size test keeps
// the start iterator inside the text.
bool ascii_iends_with(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char s, char t) { return s == strandel::text::ascii_lower(t); });
}

// The state of one streamed answer, owned by its body.
struct AudioStream {
  Core core;
  std::string origin;
  std::string token_hash;
  std::optional<std::string> grant_id;
  confined::File file;
  // offset plus remaining stays equal to the size measured when the stream began, so bytes
  // appended to the file later are not sent.
  std::uint64_t offset = 0;
  std::uint64_t remaining = 0;
  std::optional<runtime::Permit> permit;
  // Shares ownership of the stored upload while it plays; null for a library sample.
  std::shared_ptr<const File> stored;
  asio::any_io_executor pool;
  std::string buffer;  // one a stream, reused

  // Asks the core afresh on each call, so a withdrawn token ends a stream already running. The
  // grant is checked as well when there is one: library samples carry a grant id, stored uploads
  // do not.
  bool allowed() const {
    if (!core.authorized_hash(origin, token_hash)) return false;
    return !grant_id || core.media_authorized(origin, token_hash, *grant_id);
  }
  // What the stream holds goes as soon as the last byte is out.
  void release() {
    permit.reset();
    file = confined::File();
    stored.reset();
  }
};

// The next chunk, or nothing to break the answer off.
asio::awaitable<std::optional<std::string_view>> next_chunk(std::shared_ptr<AudioStream> s) {
  if (s->remaining == 0) co_return std::nullopt;
  if (!s->allowed()) co_return std::nullopt;  // "Audio access revoked"
  // The minimum is taken in 64 bits and narrowed afterwards, when the value is no larger than one
  // chunk.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(s->remaining, kMediaChunkSize));
  // The closure holds its own share of the stream, so the descriptor and buffer outlive a read
  // still running on the pool.
  auto read = [s, want]() -> asio::awaitable<long> {
    s->buffer.assign(want, '\0');
    ssize_t n;
    do {
      // pread takes its position from offset and leaves the descriptor's own position alone. A
      // read interrupted by a signal is simply repeated.
      n = ::pread(s->file.fd(), s->buffer.data(), want, static_cast<off_t>(s->offset));
    } while (n < 0 && errno == EINTR);
    co_return n < 0 ? -1L : static_cast<long>(n);
  };
  long n = -1;
  try {
    n = co_await asio::co_spawn(s->pool, std::move(read), runtime::uncancelled_await());
  } catch (...) {
    co_return std::nullopt;
  }
  // Zero bytes with some still owed means the file got shorter. Content-Length is already
  // promised, so the answer can only be broken off.
  if (n <= 0) co_return std::nullopt;  // the read's error, or "Audio source changed"
  // A short read is no error: with 10 bytes remaining and 4 read, the next call asks for 6 from
  // the new offset.
  s->offset += static_cast<std::uint64_t>(n);
  s->remaining -= static_cast<std::uint64_t>(n);
  // release leaves the buffer alone, because the view returned below points into it. That view
  // holds until the next call refills the buffer.
  if (s->remaining == 0) s->release();
  co_return std::string_view(s->buffer.data(), static_cast<std::size_t>(n));
}

Response storage_failure() { return Response::error(Error::storage()); }

asio::awaitable<Response> no_route() { co_return Response::error(Error::audio_route_not_available()); }

asio::awaitable<Response> health(const Router& router, Request& request) {
  // Opening a mixer may block or throw, so it runs on the pool. A throw, a failed job and an
  // unavailable device all become available=false in an ordinary JSON answer.
  auto probe = run_blocking(router, request, [make = router.seams.make_mixer]() -> Result<bool> {
    try {
      auto mixer = make ? make() : std::make_unique<audio::AudioMixer>();
      return mixer->available();
    } catch (...) {
      return false;
    }
  });
  auto probed = co_await std::move(probe);
  const bool available = probed && *probed;
  Json body = {{"available", available},
               {"capabilities",
                {{"nativeMicApproval", true}, {"pitch", true}, {"recording", true}, {"reverse", true}, {"synths", true}}},
               {"error", available ? Json(nullptr) : Json("No usable output device")},
               {"version", std::string(Core::kVersion)}};
  co_return Response::json(body.dump());
}

asio::awaitable<Response> stored_file(const Router& router, Request& request, const Identity& identity) {
  auto id = query(request, "path");
  if (!id) co_return Response::error(id.error());
  const std::string hash = identity.token_hash.value_or("");
  // The "path" value is an id looked up under this origin and token hash, not a file system path.
  // The path opened below comes from the stored entry.
  auto stored = router.core.audio().files.get(identity.origin, hash, *id);
  if (!stored) co_return Response::error(stored.error());
  confined::File file(::open((*stored)->path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) co_return storage_failure();
  co_return stream(router.core, identity, std::move(file), std::nullopt, "audio/wav", *stored,
                   blocking_executor(router));
}

asio::awaitable<Response> upload(const Router& router, Request& request, const Identity& identity) {
  // Taken before the body is read, so the permits also bound how many uploads sit in memory. An
  // early return gives it back.
  auto permit = try_permit(router.core.upload_permits());
  if (!permit) co_return Response::error(permit.error());
  auto label = query(request, "name");
  if (!label) co_return Response::error(label.error());
  if (label->size() > kLabelMax || !ascii_iends_with(*label, ".wav"))
    co_return Response::error(Error::invalid("Expected WAV label"));
  const auto& head = request.head();
  auto type = head.find(beast::http::field::content_type);
  const std::string_view value = type == head.end() ? std::string_view() : std::string_view(type->value());
  // The match is exact: a header with parameters, such as "audio/wav; x=1", is refused.
  if (value != "audio/wav" && value != "application/octet-stream")
    co_return Response::error(Error::invalid("Expected WAV content type"));
  auto body = co_await request.read_body(kUploadLimit);
  if (!body) co_return Response::error(Error::invalid("Audio upload exceeds limit"));
  // Shared with the pool job, so the permit stays taken until the insert has finished, even if
  // this coroutine is gone by then.
  auto held = std::make_shared<runtime::Permit>(std::move(*permit));
  auto insert = run_blocking(router, request,
                             [core = router.core, origin = identity.origin, hash = identity.token_hash.value_or(""),
                              label = std::move(*label), bytes = std::move(*body), held] {
                               return core.audio().files.insert(core, origin, hash, label, bytes);
                             });
  auto inserted = co_await std::move(insert);
  co_return answer(inserted);
}

asio::awaitable<Response> library_files(const Router& router, Request& request, const Identity& identity) {
  if (auto q = request.query(); q && *q != "rescan=1")
    co_return Response::error(Error::invalid("Invalid library query"));
  auto permit = try_permit(router.core.heavy_permits());
  if (!permit) co_return Response::error(permit.error());
  auto grant = router.core.drum_grant(identity.origin);
  if (!grant) co_return Response::error(grant.error());
  auto run = run_blocking(router, request, [g = *grant] { return g.scan(); });
  auto scanned = co_await std::move(run);
  if (!scanned) co_return Response::error(scanned.error());
  // Access can be withdrawn while the scan runs, so it is checked again before any file name
  // leaves.
  if (!router.core.media_authorized(identity.origin, identity.token_hash.value_or(""), grant->id()))
    co_return Response::error(Error::access_denied());
  Json files = Json::array();
  for (const Json& entry : *scanned) {
    // contains must come first: reading a missing key of a const JSON object with [] is undefined
    // behaviour.
    if (!entry.contains("name") || !entry["name"].is_string() || entry.contains("metadataError")) continue;
    const std::string& rel = entry["name"].get_ref<const std::string&>();
    if (!audio_name(rel)) continue;
    // For "kits/Kick.WAV" the name is "Kick.WAV", ext is "WAV" with its case kept, and relPath is
    // the whole text.
    const auto slash = rel.rfind('/');
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const auto dot = name.rfind('.');
    files.push_back({{"ext", dot == std::string::npos ? Json(nullptr) : Json(name.substr(dot + 1))},
                     {"mtime", 0},
                     {"name", name.empty() ? Json(nullptr) : Json(name)},
                     {"relPath", rel},
                     {"size", entry.contains("size") ? entry["size"] : Json(nullptr)}});
  }
  const std::string last = grant->path().filename().native();
  Json listing = {{"dir", grant->path().native()},
                  {"files", std::move(files)},
                  {"name", last.empty() || !strandel::text::valid_utf8(last) ? Json(nullptr) : Json(last)},
                  {"scannedAt", 0}};
  co_return answer(Result<Json>(std::move(listing)));
}

asio::awaitable<Response> sample(const Router& router, Request& request, const Identity& identity) {
  auto rel = query(request, "relPath");
  if (!rel) co_return Response::error(rel.error());
  // The path is checked before the grant is even looked up, and the file is then opened through
  // the grant, not by a joined path.
  if (auto valid = grants::validate_relative(*rel); !valid) co_return Response::error(valid.error());
  if (!audio_name(*rel)) co_return Response::error(Error::invalid("Unsupported drum sample"));
  auto grant = router.core.drum_grant(identity.origin);
  if (!grant) co_return Response::error(grant.error());
  auto file = grant->open_read(*rel);
  if (!file) co_return Response::error(file.error());
  // Passing the grant id makes the stream stop when the grant is withdrawn, not just when the
  // token is.
  co_return stream(router.core, identity, std::move(*file), grant->id(), mime(*rel), nullptr,
                   blocking_executor(router));
}

// Linking writes "state.json" and syncs it: blocking work, kept off the event loop.
asio::awaitable<Response> link_on_pool(const Router& router, Request& request, const Identity& identity,
                                       std::string folder) {
  // The job gets copies of the core, origin and hash, so it does not depend on the request's
  // objects while on another thread.
  auto run = run_blocking(router, request,
                          [core = router.core, origin = identity.origin, hash = identity.token_hash.value_or(""),
                           folder = std::move(folder)] { return core.link_drums(origin, hash, folder); });
  auto linked = co_await std::move(run);
  co_return answer(linked);
}

asio::awaitable<Response> pick_library(const Router& router, Request& request, const Identity& identity) {
  auto picked = co_await ask_for_folder(router.core, identity, FolderKind::drum);
  if (!picked) co_return Response::error(picked.error());
  const Json& path = (*picked)["path"];
  // No path string means no folder was chosen, which is answered with ok=false and a null library
  // instead of an error.
  if (!path.is_string()) co_return Response::json(R"({"library":null,"ok":false})");
  co_return co_await link_on_pool(router, request, identity, path.get_ref<const std::string&>());
}

asio::awaitable<Response> link_library(const Router& router, Request& request, const Identity& identity) {
  auto body = co_await read_json_limit(request, 2'097'152);
  if (!body) co_return Response::error(body.error());
  static constexpr std::array<std::string_view, 1> kNames{"dir"};
  auto fields = record_fields(*body, kNames, 1);
  if (!fields || !(*fields)[0]->is_string()) co_return Response::error(Error::invalid("Invalid library request"));
  co_return co_await link_on_pool(router, request, identity, (*fields)[0]->get_ref<const std::string&>());
}

}  // namespace

Result<std::string> query(const Request& request, std::string_view key) {
  constexpr Error kInvalid = Error::invalid("Invalid audio query");
  const std::string_view text = request.query().value_or("");
  // The whole query must be one pair. For key "name", "name=Kick.wav" passes and "name=a&x=1" is
  // refused below. The size test comes first so that the index stays in range; "name=" passes with
  // an empty value.
  if (text.size() <= key.size() || !text.starts_with(key) || text[key.size()] != '=') return fail(kInvalid);
  const std::string_view value = text.substr(key.size() + 1);
  if (value.find('&') != std::string_view::npos) return fail(kInvalid);
  return media::decode_file(value);
}

bool audio_name(std::string_view path) {
  static constexpr std::array<std::string_view, 8> kAudio{"wav", "mp3", "m4a", "aac", "ogg", "aif", "flac", "aiff"};
  const std::string ext = extension(path);
  // The list is lower case, as extension returns it, so "Kick.AIFF" matches. A name without a dot
  // gives an empty extension and does not.
  return std::find(kAudio.begin(), kAudio.end(), ext) != kAudio.end();
}

std::string_view mime(std::string_view path) {
  const std::string ext = extension(path);
  if (ext == "flac") return "audio/flac";
  if (ext == "aiff" || ext == "aif") return "audio/aiff";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "m4a") return "audio/mp4";
  if (ext == "ogg") return "audio/ogg";
  if (ext == "aac") return "audio/aac";
  // Also the answer for an unknown extension, so callers screen names with audio_name first, as
  // sample does.
  return "audio/wav";
}

Response stream(const Core& core, const Identity& identity, confined::File file, std::optional<std::string> grant_id,
                std::string_view type, std::shared_ptr<const File> stored, asio::any_io_executor blocking) {
  auto permit = try_permit(core.stream_permits());
  if (!permit) return Response::error(permit.error());
  struct stat st {};
  // Measured on the open descriptor, not the path, so size and time belong to the very file that
  // will be read.
  if (::fstat(file.fd(), &st) != 0 || st.st_size < 0) return storage_failure();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kStreamLimit) return Response::error(Error::invalid("Audio file exceeds limit"));
  std::uint64_t mtime_ns = 0;
  // A time before 1970 stays 0, since the cast to unsigned would wrap a negative value.
  if (st.st_mtim.tv_sec >= 0)
    mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  try {
    Response response;
    response.status = 200;
    response.set("Content-Type", type);
    response.set("Content-Length", std::to_string(size));
    // A file of 2048 bytes changed at 5 s and 7 ns gets the tag "2048-5000000007", so a new size
    // or time gives a new tag.
    response.set("ETag", "\"" + std::to_string(size) + "-" + std::to_string(mtime_ns) + "\"");
    // The values follow the field order of AudioStream; a field added or moved there must be
    // matched here.
    auto s = std::make_shared<AudioStream>(AudioStream{core, identity.origin, identity.token_hash.value_or(""),
                                                       std::move(grant_id), std::move(file), 0, size,
                                                       std::move(*permit), std::move(stored), std::move(blocking), {}});
    // next_chunk returns at once when nothing remains and never reaches its own release, so an
    // empty file has to let go here.
    if (size == 0) s->release();
    StreamBody body;
    body.length = size;
    // Both callbacks share the one stream, which lives as long as either of them does.
    body.next = [s] { return next_chunk(s); };
    body.changes = core.changes();
    body.allowed = [s] { return s->allowed(); };
    response.body = std::move(body);
    return response;
  } catch (...) {
    return storage_failure();
  }
}

// Not a coroutine itself: it hands back the handler's awaitable, which holds references, so
// router, request and identity must live until that has finished. A known path with the wrong
// method ends in no_route too.
asio::awaitable<Response> route(const Router& router, Request& request, const Identity& identity) {
  const std::string_view path = request.path();
  const auto method = request.method();
  using beast::http::verb;
  if (method == verb::get) {
    if (path == "/audio/health") return health(router, request);
    if (path == "/audio/file") return stored_file(router, request, identity);
    if (path == "/sounds/drum-library/files") return library_files(router, request, identity);
    if (path == "/sounds/drum-library/sample") return sample(router, request, identity);
  } else if (method == verb::post) {
    if (path == "/audio/upload") return upload(router, request, identity);
    if (path == "/sounds/pick-drum-library") return pick_library(router, request, identity);
    if (path == "/sounds/link-drum-library") return link_library(router, request, identity);
  }
  return no_route();
}

}  // namespace quillmoor::http::audio_http
