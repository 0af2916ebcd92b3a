/*
 * Turns messages into length-prefixed frames and back, for byte streams that may cut them
 * anywhere. On the reading side feed() fills the decoder and next() empties it. A finished frame
 * blocks further feeding until next() has taken it, so callers alternate the two. read_frame()
 * runs that loop over a descriptor with a new decoder for each call, and write_frame() sends the
 * same bytes encode_frame() would build.
 */
#include "quillmoor/link/frame.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/uio.h>
#include <unistd.h>

#include <boost/endian/conversion.hpp>

namespace quillmoor::link {

std::string encode_frame(Kind kind, std::string_view body) {
  // The length counts the kind byte too: "{}" as text gives 03 00 00 00, then 00, then the two
  // body bytes.
  const auto n = static_cast<std::uint32_t>(body.size() + 1);
  std::string out;
  out.reserve(5 + body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.push_back(static_cast<char>(kind));
  out.append(body);
  return out;
}

std::size_t FrameDecoder::wanted() const {
  if (end_ || ready_) return 0;
  if (have_length_ < 4) return 4 - have_length_;
  return length_ - have_frame_;
}

std::size_t FrameDecoder::feed(std::string_view bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const std::size_t want = wanted();
    if (want == 0) break;
    const std::size_t n = std::min(want, bytes.size() - taken);
    if (have_length_ < 4) {
      std::memcpy(length_bytes_ + have_length_, bytes.data() + taken, n);
      have_length_ += n;
      taken += n;
      if (have_length_ == 4) {
        length_ = boost::endian::load_little_u32(length_bytes_);
        // Checked before the buffer is sized, so a huge length from the stream never turns into an
        // allocation.
        if (length_ < 1 || length_ > max_frame(side_)) {
          end_ = End::bad_length;
          break;
        }
        frame_.assign(length_, '\0');
        have_frame_ = 0;
      }
    } else {
      std::memcpy(frame_.data() + have_frame_, bytes.data() + taken, n);
      have_frame_ += n;
      taken += n;
      if (have_frame_ == length_) ready_ = true;
    }
  }
  return taken;
}

std::expected<std::optional<Frame>, End> FrameDecoder::next() {
  if (end_) return std::unexpected(*end_);
  if (!ready_) return std::optional<Frame>{};
  Frame frame;
  frame.kind = static_cast<std::uint8_t>(frame_[0]);
  frame_.erase(0, 1);
  frame.body = std::move(frame_);
  // The state is reset before the kind is looked at, so a skipped frame leaves the decoder ready
  // for the next length.
  frame_.clear();
  ready_ = false;
  have_length_ = 0;
  have_frame_ = 0;
  length_ = 0;
  if (frame.kind > static_cast<std::uint8_t>(Kind::packet)) {
    if (side_ == Side::app) {
      end_ = End::bad_kind;
      return std::unexpected(End::bad_kind);
    }
    return std::optional<Frame>{};  // the player skips it and reads on
  }
  return std::optional<Frame>{std::move(frame)};
}

std::expected<Frame, End> read_frame(int fd, Side side) {
  FrameDecoder decoder(side);
  std::string chunk;
  for (;;) {
    auto got = decoder.next();
    if (!got) return std::unexpected(got.error());
    if (*got) return std::move(**got);
    // Asking for no more than wanted() leaves the next frame's bytes in the descriptor; they would
    // be lost with this call's decoder. Large bodies arrive in chunks of at most 65,536 bytes.
    const std::size_t want = std::min<std::size_t>(decoder.wanted(), 1 << 16);
    chunk.resize(want);
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(End::read_error);
    }
    if (n == 0) return std::unexpected(End::closed);
    decoder.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
}

bool write_frame(int fd, Kind kind, std::string_view body) {
  // The length and kind go out with the body in one gathered write, so a
  // large packet is not copied first.
  const auto n = static_cast<std::uint32_t>(body.size() + 1);
  char head[5];
  for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  head[4] = static_cast<char>(kind);
  std::string_view parts[2] = {std::string_view(head, 5), body};
  std::size_t first = 0;
  while (first < 2) {
    iovec io[2];
    int count = 0;
    for (std::size_t i = first; i < 2; ++i) {
      io[count].iov_base = const_cast<char*>(parts[i].data());
      io[count].iov_len = parts[i].size();
      ++count;
    }
    const ssize_t written = ::writev(fd, io, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    auto left = static_cast<std::size_t>(written);
    // Drops the parts that went out whole and trims the one cut short: with a 10-byte body and 8
    // bytes written, the head uses 5 and the body loses its first 3. An empty body counts as sent
    // once the head is.
    while (first < 2 && left >= parts[first].size()) {
      left -= parts[first].size();
      ++first;
    }
    if (first < 2) parts[first].remove_prefix(left);
  }
  return true;
}

}  // namespace quillmoor::link
