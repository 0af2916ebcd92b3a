#pragma once

// A page's WebM recording converted to an MP4 file in its active folder grant.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillmoor/base/error.h"
#include "quillmoor/media/ffmpeg.h"

namespace quillmoor {
class Core;
}
namespace quillmoor::runtime {
class CancelFlag;
}

namespace quillmoor::conversion {

inline constexpr std::uint64_t kRecordingLimit = 134'217'728;
// New conversions wait while earlier work holds more than this.
inline constexpr std::uint64_t kWorkBytesLimit = 536'870'912;
inline constexpr std::uint32_t kMaxSide = 4096;
inline constexpr std::uint64_t kMaxPixels = 8'847'360;
inline constexpr double kMaxSeconds = 600;

// The ffmpeg arguments of the conversion for the chosen encoder.
std::vector<std::string> arguments(H264Encoder encoder);

// The request's query: "out" and "dir" decoded.
struct Query {
  std::optional<std::string> out;
  std::optional<std::string> dir;
};
// Reads the raw text after "?" (absent when there is none): one "out", a
// plain MP4 file name, and at most one relative "dir", nothing else.
Result<Query> read_query(const std::optional<std::string>& raw);
// The recording comes as exactly "application/octet-stream".
Status check_recording_type(const Result<std::string>& type);
// The recording's first bytes (up to four) must be WebM's EBML mark.
Status check_recording_head(std::string_view head);

struct Picture {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};
// What the recording's probe (ffprobe's JSON) must show: a first video
// stream of at most kMaxSide a side and kMaxPixels.
Result<Picture> recording_picture(const nlohmann::json& probe);
// The converted file's duration by its probe: known, and at most kMaxSeconds.
Result<double> converted_duration(const nlohmann::json& probe);

// What the route hands over of its request.
struct Upload {
  // The raw text after "?", absent when there is none.
  std::optional<std::string> query;
  // The request's one "Content-Type" value.
  Result<std::string> content_type;
  // Writes the body into the file `fd` as it arrives, refusing it past
  // `limit` bytes; gives its length.
  std::function<boost::asio::awaitable<Result<std::uint64_t>>(int fd, std::size_t limit)> read_body_into;
  // The request's time-out mark: once it is answered 408, nothing commits.
  std::shared_ptr<runtime::CancelFlag> cancel;
};

// Checks the request (query "out" and "dir", content type, body), converts
// the recording in "conversion-temp" and commits the MP4 into the origin's
// active grant without overwriting. File work runs on `blocking` (the app's
// blocking pool when empty). Whatever `read_body_into` reads from must outlive the
// conversion.
boost::asio::awaitable<Result<nlohmann::json>> convert(Core core, std::string origin, std::string token_hash,
                                                       Upload request, boost::asio::any_io_executor blocking = {});

}  // namespace quillmoor::conversion
