#pragma once

// The audio and drum-library routes: every path under "/audio/" and
// "/sounds/" apart from the socket "/audio/ws".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmoor/fs/dir.h"
#include "quillmoor/http/router.h"

namespace quillmoor {
struct File;
}

namespace quillmoor::http::audio_http {

inline constexpr std::uint64_t kUploadLimit = 67'108'864;
inline constexpr std::uint64_t kStreamLimit = 134'217'728;
inline constexpr std::size_t kLabelMax = 256;

asio::awaitable<Response> route(const Router& router, Request& request, const Identity& identity);

// The decoded value of a query that is exactly "key=" and one value.
Result<std::string> query(const Request& request, std::string_view key);
// Whether the path's extension marks an audio file a drum library lists.
bool audio_name(std::string_view path);
// The content type of a sample, by its extension; "audio/wav" otherwise.
std::string_view mime(std::string_view path);

// The whole file as a streamed answer under one stream permit: access is
// looked at again before every chunk; a drum sample's grant too.
Response stream(const Core& core, const Identity& identity, confined::File file, std::optional<std::string> grant_id,
                std::string_view mime, std::shared_ptr<const File> stored, asio::any_io_executor blocking);

}  // namespace quillmoor::http::audio_http
