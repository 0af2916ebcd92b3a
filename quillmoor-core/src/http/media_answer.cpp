/*
 * Answers a request for one media file. serve_media first admits it by name, type and stream
 * permit, then has the file opened and measured, either on the spot or in a handler that uses the
 * blocking pool. Both ways meet in answer, which confirms access before it looks at the size, and
 * then in answer_opened, which settles the range, the headers and the body. The permit travels
 * along with the admission and ends up in the streamed body, unless the request is refused or is a
 * HEAD.
 */
#include "quillmoor/http/media_answer.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <memory>
#include <utility>

#include "http/media_stream.h"
#include "quillmoor/grants/open_media.h"
#include "quillmoor/media/file_name.h"
#include "quillmoor/runtime/blocking.h"
#include "quillmoor/runtime/semaphore.h"

namespace quillmoor::http {
namespace {

namespace bhttp = beast::http;

struct TypeRow {
  std::string_view extension;
  std::string_view type;
};

// Extensions stand in lower case because content_type lowers the name's before comparing. The
// count must follow the rows: one row too many does not compile, one too few leaves an empty
// entry.
constexpr std::array<TypeRow, 24> kTypes{{
    {"mp4", "video/mp4"},        {"m4v", "video/mp4"},        {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},  {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},        {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},        {"ogg", "audio/ogg"},        {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},       {"flac", "audio/flac"},      {"png", "image/png"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
    {"tif", "image/tiff"},       {"tiff", "image/tiff"},      {"webp", "image/webp"},
    {"avif", "image/avif"},      {"heic", "image/heic"},      {"heif", "image/heif"},
}};

// Empty text stays absent; otherwise digits only, within 64 bits.
std::optional<std::optional<std::uint64_t>> range_number(std::string_view text) {
  // The two layers of optional differ: an empty outer one means malformed text, an empty inner one
  // a number left out, as the end is in "bytes=5-".
  if (text.empty()) return std::optional<std::uint64_t>{};
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number past 64 bits, such as 18446744073709551616, makes from_chars report an error, so it
  // is refused and never wraps.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::optional<std::uint64_t>{value};
}

Response storage_failure() { return Response::error(Error::storage()); }

// Steps after the file is open and measured: the range, the headers and the body.
Response answer_opened(const Core& core, const Identity& identity, const std::string& token_hash,
                       bhttp::verb method, const RequestHead& head, std::string_view type, OpenedMedia& opened,
                       std::shared_ptr<confined::File> file, std::uint64_t size, runtime::Permit& permit,
                       const asio::any_io_executor& blocking) {
  Response response;
  std::uint64_t start = 0;
  std::uint64_t length = size;
  if (method == bhttp::verb::head) {
    // The "Range" header is not looked at; the permit goes with this scope.
    response.status = 200;
  } else {
    auto [begin, end] = head.equal_range(bhttp::field::range);
    // Two Range lines are refused even when they are equal, so there is no choosing between them.
    if (std::distance(begin, end) > 1) return Response::error(Error::invalid("Duplicate range"));
    std::optional<std::string_view> value;
    if (begin != end) {
      std::string_view text(begin->value().data(), begin->value().size());
      // Holds whether char is signed or not: a byte above 0x7f is either negative or too large,
      // and fails both ways.
      if (!std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }))
        return Response::error(Error::invalid("Invalid range"));
      value = text;
    }
    auto range = byte_range(value, size);
    if (!range) return Response::error(range.error());
    if (std::holds_alternative<Unsatisfiable>(*range)) {
      // The refusal names the full size, so the client can ask again with a range that fits.
      Response refused;
      refused.status = 416;
      refused.set("Content-Range", "bytes */" + std::to_string(size));
      refused.set("Accept-Ranges", "bytes");
      refused.body = std::string();
      return refused;
    }
    if (const auto* r = std::get_if<ByteRange>(&*range)) {
      response.status = 206;
      start = r->start;
      // Both ends are inclusive: 500-999 has length 500, and Content-Range below gets 999 back as
      // start + length - 1. byte_range never gives an end before the start, so the length is at
      // least 1.
      length = r->end - r->start + 1;
    } else {
      response.status = 200;
    }
  }

  try {
    response.set("Content-Type", type);
    response.set("Accept-Ranges", "bytes");
    response.set("Content-Length", std::to_string(length));
    if (response.status == 206)
      response.set("Content-Range",
                   "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
                       std::to_string(size));
    // A HEAD answer announces the length and sends no body.
    if (method == bhttp::verb::head) {
      StreamBody announced;
      announced.length = length;
      response.body = std::move(announced);
    } else {
      // From here the stream owns the file, the permit and the asset until the body ends; `opened`
      // and `permit` are left moved from.
      response.body = media_body(MediaSource{.core = core,
                                             .origin = identity.origin,
                                             .token_hash = token_hash,
                                             .grant_id = opened.grant_id,
                                             .file = std::move(file),
                                             .offset = start,
                                             .length = length,
                                             .permit = std::move(permit),
                                             .asset = std::move(opened.asset),
                                             .pool = blocking});
    }
  } catch (...) {
    return storage_failure();
  }
  return response;
}

}  // namespace

Result<std::string_view> content_type(std::string_view name) {
  constexpr Error kUnsupported = Error::invalid("Unsupported media type");
  auto slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  // Only the last path part counts, so a dot in a folder name is no extension. A name like ".mp4"
  // or "clip." has none either.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return fail(kUnsupported);
  std::string extension(last.substr(dot + 1));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The type returned views a string literal of the table, so it stays valid after `name` and the
  // lowered copy are gone.
  for (const auto& row : kTypes)
    if (row.extension == extension) return row.type;
  return fail(kUnsupported);
}

// Reads a single range into inclusive offsets inside the file. Malformed text is an error, while a
// well-formed range that selects nothing is Unsatisfiable, which becomes a 416. A list such as
// "bytes=0-1,5-6" is malformed here, since what follows the first dash is not all digits.
Result<RangeOutcome> byte_range(std::optional<std::string_view> value, std::uint64_t size) {
  if (!value) return NoRange{};
  constexpr std::string_view kUnit = "bytes=";
  if (!value->starts_with(kUnit)) return fail(Error::invalid("Invalid range unit"));
  std::string_view rest = value->substr(kUnit.size());
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return fail(Error::invalid("Invalid range"));
  auto first = range_number(rest.substr(0, dash));
  auto last = range_number(rest.substr(dash + 1));
  if (!first || !last || (!*first && !*last)) return fail(Error::invalid("Invalid range number"));
  if (!*first) {
    const std::uint64_t n = **last;
    // An empty file must stop here, because size - 1 below would wrap.
    if (n == 0 || size == 0) return Unsatisfiable{};
    // A suffix counts from the end and is capped at the whole file: of 1000 bytes, "-500" gives
    // 500-999 and "-5000" gives 0-999.
    return ByteRange{size - std::min(n, size), size - 1};
  }
  const std::uint64_t a = **first;
  // With size 0 this holds for every start, so size - 1 cannot wrap further down.
  if (a >= size) return Unsatisfiable{};
  if (!*last) return ByteRange{a, size - 1};
  const std::uint64_t b = **last;
  if (b < a) return Unsatisfiable{};
  // An end past the file is cut to the last byte: "900-5000" of 1000 bytes gives 900-999.
  return ByteRange{a, std::min(b, size - 1)};
}

namespace {

// The file opened for an answer, with its size once it proved a regular file.
struct Opened {
  OpenedMedia media;
  std::optional<std::uint64_t> size;
};

Result<Opened> measured(Result<OpenedMedia> media) {
  if (!media) return fail(media.error());
  struct stat st {};
  std::optional<std::uint64_t> size;
  // A folder, pipe or device leaves the size empty instead of failing here, so that answer can
  // check access first.
  if (::fstat(media->file.fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0)
    size = static_cast<std::uint64_t>(st.st_size);
  return Opened{std::move(*media), size};
}

// What comes before any opening: the name, its type and the stream permit,
// or the answer that refuses the request.
struct Admitted {
  std::string name;
  std::string_view type;
  runtime::Permit permit;
};

// A bad name or an unsupported type is refused before it takes up a stream permit.
std::variant<Response, Admitted> admit(const Core& core, std::string_view raw) {
  auto name = media::decode_file(raw);
  if (!name) return Response::error(name.error());
  auto type = content_type(*name);
  if (!type) return Response::error(type.error());
  // Taken before anything is opened; held by the body until it ends.
  auto permit = try_permit(core.stream_permits());
  if (!permit) return Response::error(permit.error());
  return Admitted{std::move(*name), *type, std::move(*permit)};
}

// Steps after the open: access confirmed first, the size looked at only then.
Response answer(const Core& core, const Identity& identity, bhttp::verb method, const RequestHead& head,
                Admitted& admitted, Result<Opened>& opened, const asio::any_io_executor& blocking) {
  if (!opened) return Response::error(opened.error());
  const std::string token_hash = identity.token_hash.value_or("");
  // Access may be withdrawn while the file is being opened, so it is confirmed now, against the
  // grant the file was opened under.
  if (!core.media_authorized(identity.origin, token_hash, opened->media.grant_id))
    return Response::error(Error::access_denied());
  if (!opened->size) return Response::error(Error::access_denied());

  // Shared because a pool read still outstanding keeps the file open after its stream has ended.
  auto file = std::make_shared<confined::File>(std::move(opened->media.file));
  return answer_opened(core, identity, token_hash, method, head, admitted.type, opened->media, file, *opened->size,
                       admitted.permit, blocking);
}

}  // namespace

namespace {

// Takes all but the request by value, since the coroutine may outlive its caller's frame while it
// waits; the request itself must live until it finishes.
asio::awaitable<Response> open_on_pool(Core core, Identity identity, Request& request,
                                       std::shared_ptr<Admitted> admitted, asio::any_io_executor blocking) {
  // One trip to the pool opens the file and measures it.
  auto open = runtime::on_pool(blocking, [core, origin = identity.origin, name = admitted->name]() -> Result<Opened> {
    return measured(core.open_media(origin, name));
  });
  auto opened = co_await std::move(open);
  co_return answer(core, identity, request.method(), request.head(), *admitted, opened, blocking);
}

}  // namespace

std::variant<Response, Handler> serve_media(const Core& core, const Identity& identity, const Request& request,
                                            std::string_view raw, const asio::any_io_executor& blocking) {
  auto admitted = admit(core, raw);
  if (auto* refused = std::get_if<Response>(&admitted)) return std::move(*refused);
  auto& ready = std::get<Admitted>(admitted);
  // Media opened here is answered in the first step, without a trip to the pool or a Handler for
  // the gate to run under its time-out.
  if (auto media = core.open_local_media(identity.origin, ready.name)) {
    auto opened = measured(std::move(*media));
    return answer(core, identity, request.method(), request.head(), ready, opened, blocking);
  }
  // The work's copies share the admission; its permit goes back with the last
  // of them, unless the answer's body took it.
  auto handed = std::make_shared<Admitted>(std::move(ready));
  // Runs after serve_media has returned, so it captures copies and is given the request again as
  // `later`.
  return Handler([core, identity, handed, blocking](Request& later) {
    return open_on_pool(core, identity, later, handed, blocking);
  });
}

}  // namespace quillmoor::http
