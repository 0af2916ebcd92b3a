#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "quillmoor/audio/mixer/types.h"
#include "quillmoor/core/error.h"

// The requests a page sends on the audio socket and the checks every one of
// them passes before it reaches the engine. Stateless; safe on any thread.
namespace quillmoor::audio_protocol {

// Ids at or above this cannot round-trip through a page's numbers.
inline constexpr std::uint64_t kMaxRequestId = 9007199254740992ull;  // 2^53

// One request: {"id", "type", "payload"} or [id, type, payload?].
struct Request {
  std::uint64_t id = 0;
  std::string type;
  nlohmann::ordered_json payload;  // null when absent

  // Reads one socket message. The text's own reason is for diagnostics only:
  // the socket loop answers every failure by closing the socket.
  static std::expected<Request, std::string> deserialize(std::string_view text);
};

// Nothing when the request may be executed; else "invalid_request" with the
// message of the first check that failed.
Status validate(const Request& request);

// The value as a double when it is a JSON number within [lowest, highest].
Result<double> number(const nlohmann::ordered_json& value, double lowest, double highest);
// "eq", "compressor", "delay" or "reverb".
Status effect(const nlohmann::ordered_json& value);
// The parameter object of "fx.patch" and "synth.params", name by name in
// sorted order.
Result<std::map<std::string, double>> params(const nlohmann::ordered_json& value);
// An engine result written for the page.
Result<nlohmann::json> value(const audio::TrackInfo& info);

// 1 to 128 bytes of letters, digits, '-', '.', ':' and '_'.
bool identifier(std::string_view text);

}  // namespace quillmoor::audio_protocol
