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
#include "quillmoor/base/error.h"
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

// GET or HEAD "/video/<raw>" of a request the gate admitted. Its admission
// (the name, its type, a stream permit) is made once, here. A file on a local
// disk is then opened and answered on the calling thread; any other open may
// wait on its disk, so what is given instead is the rest of the work, with the
// admission handed on: the open and the size query on `blocking`, then the
// answer.
std::variant<Response, Handler> serve_media(const Core& core, const Identity& identity, const Request& request,
                                            std::string_view raw, const asio::any_io_executor& blocking);

}  // namespace quillmoor::http
