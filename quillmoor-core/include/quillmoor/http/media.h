#pragma once

// Media answers over plain HTTP: file names taken from URLs, MIME types by
// extension, the one "Range" form the server understands, and the streamed
// "/video/" answer that keeps re-checking access while it sends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillmoor/core/core.h"
#include "quillmoor/core/error.h"
#include "quillmoor/http/server.h"
#include "quillmoor/media/file_name.h"

namespace quillmoor::media {

// Bytes sent per chunk of a streamed answer.
inline constexpr std::size_t kChunkSize = 65'536;
// Longest a single chunk read may take before the stream breaks off.
inline constexpr std::chrono::seconds kReadTimeout{30};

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
// serve_at_once answers on the calling thread where the open cannot wait on
// more than a local disk, and gives nothing where it must go through serve.
std::optional<http::Response> serve_at_once(const Core& core, const http::Identity& identity,
                                            http::beast::http::verb method, std::string_view raw,
                                            const http::RequestHead& head,
                                            const http::asio::any_io_executor& blocking);
http::asio::awaitable<http::Response> serve(Core core, http::Identity identity, http::beast::http::verb method,
                                            std::string raw, const http::RequestHead& head,
                                            http::asio::any_io_executor blocking);

}  // namespace quillmoor::media
