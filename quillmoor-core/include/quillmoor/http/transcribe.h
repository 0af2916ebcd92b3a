#pragma once

// The transcription relay: a clip's sound, extracted as a small WAV, sent to
// the calling page's own transcription service, and its answer relayed back.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillmoor/base/error.h"

namespace quillmoor::http::transcribe {

inline constexpr std::string_view kEndpointPath = "/api/transcribe-video";
inline constexpr std::string_view kCookieName = "tarnwick_token";
inline constexpr std::size_t kTokenMax = 8'192;
inline constexpr double kSecondsMax = 600;
inline constexpr std::size_t kAnswerLimit = 8'388'608;

// The page's request body: {"token", "seconds"} or [token, seconds].
struct Request {
  std::string token;               // the empty text when absent
  std::optional<double> seconds;   // none: the clip's whole duration
};

// 400 "Invalid transcription options" when the body is not a Request.
Result<Request> read_request(const nlohmann::ordered_json& body);

// The service endpoint of a production origin; any other origin is 403.
Result<std::string> target(std::string_view origin);

// A credential the cookie can carry as it is: at most kTokenMax unreserved
// characters. Anything else is 400 "Invalid server credential".
Status check_token(std::string_view token);

// How the relay reaches its service. Production leaves both empty: the
// system's trust store and the name's own address. Tests point the name at a
// loopback peer ("host:port:address:port", libcurl's connect-to form) whose
// certificate comes from their own CA file.
struct Transport {
  std::string ca_file;
  std::vector<std::string> connect_to;
};

}  // namespace quillmoor::http::transcribe
