#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The messages carried by link frames: text messages (kind 0, one JSON object
// with a string "type") and binary packets (kind 1: header length, JSON
// header, payload).
namespace quillmoor::link {

// Nesting past this many arrays/objects is refused by every reader here: a
// deeper document could exhaust the stack when it is written or destroyed.
inline constexpr std::size_t kMaxDepth = 128;

// What the player announces in its "hello".
inline constexpr std::string_view kPlayerBuild = "quillmoor-player-2";
inline constexpr std::string_view kPlayerVersion = "0.1.0";
// The version of the editor's commands, in both directions' "hello".
inline constexpr std::int64_t kProtocol = 3;

namespace type {
// App to player, text.
inline constexpr std::string_view hello = "hello";
inline constexpr std::string_view play = "play";
inline constexpr std::string_view pause = "pause";
inline constexpr std::string_view seek = "seek";
inline constexpr std::string_view stream = "stream";
inline constexpr std::string_view stream_key = "stream-key";
inline constexpr std::string_view project = "project";
inline constexpr std::string_view export_ = "export";
inline constexpr std::string_view export_cancel = "export-cancel";
inline constexpr std::string_view log = "log";
// App to player, packets.
inline constexpr std::string_view comp_begin = "comp-begin";
inline constexpr std::string_view comp_frame = "comp-frame";
inline constexpr std::string_view comp_end = "comp-end";
// Player to app, text ("hello" as above).
inline constexpr std::string_view state = "state";
inline constexpr std::string_view export_progress = "export-progress";
inline constexpr std::string_view export_done = "export-done";
inline constexpr std::string_view export_failed = "export-failed";
// Player to app, packet.
inline constexpr std::string_view frame = "frame";
}  // namespace type

// One JSON value, whitespace around it allowed, nothing else; nesting is
// bounded by kMaxDepth. Nothing for any other text (invalid UTF-8 included).
std::optional<nlohmann::json> parse_json(std::string_view text);

// Compact, keys of every object in ascending byte order: how the app writes
// every JSON text on the link. Invalid UTF-8 in a string becomes U+FFFD
// rather than failing.
std::string write_json(const nlohmann::json& value);
// The same for a value read in document order (such as a page's command):
// the page's key order and spacing do not survive.
std::string write_json(const nlohmann::ordered_json& value);

// A text message: the object and its "type".
struct Text {
  std::string type;
  nlohmann::json value;
};
// Reads a kind-0 body; nothing when it is not a JSON object with a string
// "type" (the reader skips such a message and the link goes on).
std::optional<Text> read_text(std::string_view body);

// A binary packet. The payload views the body it was read from.
struct Packet {
  nlohmann::json header;
  std::string_view payload;
};
// Reads a kind-1 body; nothing when it is shorter than 4 bytes or than the
// header length + 4, or when the header bytes are not one JSON value with
// only whitespace after it.
std::optional<Packet> read_packet(std::string_view body);
// The "type" of a packet header, when it is an object with a string "type".
std::optional<std::string_view> packet_type(const Packet& packet);
// A kind-1 body: header length (4 bytes little-endian), the header written
// compact and sorted, the payload.
std::string write_packet(const nlohmann::json& header, std::string_view payload);

}  // namespace quillmoor::link
