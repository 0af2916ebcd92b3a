#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "quillmoor/audio/mixer/types.h"
#include "quillmoor/base/error.h"

// The requests a page sends on the audio socket and the readers of their
// values; the command table (commands.h) checks each type with them.
// Stateless; safe on any thread.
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

// The value as a double when it is a JSON number within [lowest, highest].
Result<double> number(const nlohmann::ordered_json& value, double lowest, double highest);
// "eq", "compressor", "delay" or "reverb".
Status effect(const nlohmann::ordered_json& value);
// One of the six synthesizer kinds.
Status synth(const nlohmann::ordered_json& value);
// A member that is a string and an identifier; null is a missing member.
Status identifier_value(const nlohmann::ordered_json* value);
// A non-negative integer written without a fraction part.
std::optional<std::uint64_t> plain_unsigned(const nlohmann::ordered_json& value);
// The parameter object of "fx.patch" and "synth.params", name by name in
// sorted order.
Result<std::map<std::string, double>> params(const nlohmann::ordered_json& value);
// An engine result written for the page.
Result<nlohmann::json> value(const audio::TrackInfo& info);

// 1 to 128 bytes of letters, digits, '-', '.', ':' and '_'.
bool identifier(std::string_view text);

}  // namespace quillmoor::audio_protocol
