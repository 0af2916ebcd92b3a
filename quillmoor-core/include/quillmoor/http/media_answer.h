#pragma once

// The "/video/" answer over plain HTTP: MIME types by extension, the one
// "Range" form the server understands, the admission and the open of the
// file. Its streamed body is http/media_stream.h's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillmoor/core/core.h"
#include "quillmoor/core/error.h"
#include "quillmoor/http/server.h"

namespace quillmoor::http {

// The MIME type of a file name by its extension (ASCII case ignored).
Result<std::string_view> content_type(std::string_view name);

struct NoRange {};
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};
struct Unsatisfiable {};
using RangeOutcome = std::variant<NoRange, ByteRange, Unsatisfiable>;

// Reads a single "bytes=A-B" / "bytes=A-" / "bytes=-N" value against a file of `size` bytes.
Result<RangeOutcome> byte_range(std::optional<std::string_view> value, std::uint64_t size);

// GET or HEAD "/video/<raw>": opening and the size query run on `blocking`.
// serve_media_at_once answers on the calling thread where the open cannot
// wait on more than a local disk, and gives nothing where it must go through
// serve_media.
std::optional<Response> serve_media_at_once(const Core& core, const Identity& identity, beast::http::verb method,
                                            std::string_view raw, const RequestHead& head,
                                            const asio::any_io_executor& blocking);
asio::awaitable<Response> serve_media(Core core, Identity identity, beast::http::verb method, std::string raw,
                                      const RequestHead& head, asio::any_io_executor blocking);

}  // namespace quillmoor::http
