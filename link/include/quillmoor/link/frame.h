#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// The framing of the link between the app and the player: every frame is a
// 32-bit little-endian length N (the kind byte plus the body), the kind byte,
// then N - 1 body bytes. Shared by both programs; depends on neither.
namespace quillmoor::link {

enum class Kind : std::uint8_t { text = 0, packet = 1 };

// Which program reads: the two sides differ in their length limit and in what
// an unknown kind does.
enum class Side { app, player };

// The app reads frames of at most 16 MiB; the player one byte more, so that a
// page's packet of 16 MiB (plus the kind byte) still reaches it.
inline constexpr std::uint32_t kAppMaxFrame = 16'777'216;
inline constexpr std::uint32_t kPlayerMaxFrame = 16'777'217;
// The player never writes a body this long or longer; it drops the message.
inline constexpr std::size_t kPlayerMaxBody = 16'777'216;

constexpr std::uint32_t max_frame(Side side) {
  return side == Side::app ? kAppMaxFrame : kPlayerMaxFrame;
}

struct Frame {
  std::uint8_t kind = 0;
  std::string body;
};

// Why a reader stops. Any of these ends the reading side for good.
enum class End {
  closed,      // end of stream before or inside a frame
  read_error,  // the stream failed
  bad_length,  // N outside the reader's limits
  bad_kind,    // the app met a kind other than text or packet
};

// Writes the 4 length bytes, the kind byte and the body as one sequence.
std::string encode_frame(Kind kind, std::string_view body);

// True when the player may send a message with this body (smaller ones only).
constexpr bool player_may_send(std::size_t body_size) { return body_size < kPlayerMaxBody; }

// Reassembles frames from a stream that arrives in pieces of any size. It
// keeps at most one frame's bytes: a length is checked before its body is
// buffered. On the player side frames of an unknown kind are skipped; on the
// app side they stop the reader.
class FrameDecoder {
 public:
  explicit FrameDecoder(Side side) : side_(side) {}

  // How many more bytes complete the part of the frame being read (the
  // length, or the kind and body); never 0 unless a stop is pending.
  std::size_t wanted() const;
  // Consumes bytes of `bytes` until a frame is complete or a stop is found
  // (the length and then the body: possibly more than one wanted()), and
  // returns how many it took; the rest waits for the caller's next call.
  std::size_t feed(std::string_view bytes);
  // A complete frame, nothing when more bytes are needed, or the stop reason.
  std::expected<std::optional<Frame>, End> next();

 private:
  Side side_;
  unsigned char length_bytes_[4] = {};
  std::size_t have_length_ = 0;
  std::uint32_t length_ = 0;
  std::string frame_;  // kind byte then body, sized N once N is known
  std::size_t have_frame_ = 0;
  std::optional<End> end_;
  bool ready_ = false;
};

// Blocking reader over a file descriptor (the player's standard input, or a
// pipe). Reads exactly what the frame needs and nothing beyond it; when the
// stream ends at a frame boundary the answer is End::closed.
std::expected<Frame, End> read_frame(int fd, Side side);

// Blocking writer: the whole frame, retried on short writes and EINTR. False
// when any write fails or accepts no bytes.
bool write_frame(int fd, Kind kind, std::string_view body);

}  // namespace quillmoor::link
