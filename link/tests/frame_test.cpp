/*
 * Tests the framing in memory and over real pipes. The in-memory cases push hand-made or encoded
 * bytes through decode(), which drives a FrameDecoder in pieces of a chosen size until the bytes
 * run out or a stop appears. The pipe cases run read_frame() and write_frame() on the two ends of
 * a Pipe, with a writer thread where the data may exceed what the pipe holds.
 */
#include "quillmoor/link/frame.h"

#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace quillmoor::link {
namespace {

// Builds a bare length field, so a test can claim lengths that have no matching body, such as 0 or
// 0xffffffff.
std::string le32(std::uint32_t n) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out;
}

// Feeds `bytes` in pieces of `step` and collects what the decoder gives.
struct Decoded {
  std::vector<Frame> frames;
  std::optional<End> end;
};
Decoded decode(Side side, std::string_view bytes, std::size_t step) {
  FrameDecoder decoder(side);
  Decoded out;
  while (true) {
    // The decoder is drained before it is fed: with a frame or a stop pending, feed() takes
    // nothing and the loop would not advance.
    auto got = decoder.next();
    if (!got) {
      out.end = got.error();
      return out;
    }
    if (*got) {
      out.frames.push_back(std::move(**got));
      continue;
    }
    if (bytes.empty()) return out;
    // feed() stops at the end of a frame and may take less than it was offered, so only the bytes
    // it took are dropped and the rest are offered again.
    const std::size_t n = decoder.feed(bytes.substr(0, std::min(step, bytes.size())));
    bytes.remove_prefix(n);
  }
}

// Owns both ends of a pipe. An end set to -1 counts as closed, which lets a test close one early
// without the destructor closing that number again.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    close_write();
  }
};

TEST(Frame, EncodesLengthKindAndBody) {
  // The explicit sizes keep the NUL bytes, where a plain C string would end at the first one.
  EXPECT_EQ(encode_frame(Kind::text, "{}"), std::string("\x03\x00\x00\x00\x00{}", 7));
  EXPECT_EQ(encode_frame(Kind::packet, ""), std::string("\x01\x00\x00\x00\x01", 5));
}

TEST(Frame, LengthAndKindTable) {
  struct Case {
    const char* what;
    Side side;
    std::string bytes;
    std::size_t frames;
    std::optional<End> end;
  };
  // The shortest legal frame: N = 1 covers the kind byte alone and the body is empty.
  const std::string empty_text = le32(1) + std::string(1, '\0');
  // N = 3 is the kind byte 2 and "hi". In the table a good frame follows it, which shows whether
  // the reader stopped there or went on.
  const std::string kind2 = le32(3) + std::string("\x02hi", 3);
  const Case cases[] = {
      {"N=0 app", Side::app, le32(0), 0, End::bad_length},
      {"N=0 player", Side::player, le32(0), 0, End::bad_length},
      {"N=1 app", Side::app, empty_text, 1, std::nullopt},
      {"N=1 player", Side::player, empty_text, 1, std::nullopt},
      {"kind 2 ends the app's reader", Side::app, kind2 + empty_text, 0, End::bad_kind},
      {"kind 2 is skipped by the player", Side::player, kind2 + empty_text, 1, std::nullopt},
      {"N=2^24+1 app", Side::app, le32(kAppMaxFrame + 1), 0, End::bad_length},
      {"N=2^24+2 player", Side::player, le32(kPlayerMaxFrame + 1), 0, End::bad_length},
      {"N=0xffffffff player", Side::player, le32(0xffffffffu), 0, End::bad_length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case fits in one piece of 1 MiB, so the table tests the rules for length and kind, not
    // reassembly.
    const auto got = decode(c.side, c.bytes, 1 << 20);
    EXPECT_EQ(got.frames.size(), c.frames);
    EXPECT_EQ(got.end, c.end);
    for (const auto& f : got.frames) {
      EXPECT_EQ(f.kind, 0);
      EXPECT_TRUE(f.body.empty());
    }
  }
}

TEST(Frame, LargestFramesOfEachSide) {
  // 16,777,216 is the app's last accepted length; the player takes one more.
  const std::string app_body(kAppMaxFrame - 1, 'a');
  // The kind byte makes up the difference: a body of 16,777,215 bytes gives N = 16,777,216.
  const std::string app_frame = encode_frame(Kind::packet, app_body);
  auto app = decode(Side::app, app_frame, 1 << 20);
  ASSERT_EQ(app.frames.size(), 1u);
  EXPECT_EQ(app.frames[0].body.size(), app_body.size());
  EXPECT_FALSE(app.end);

  // One body byte more gives N = 16,777,217, which the app refuses and the player still reads.
  const std::string player_frame = encode_frame(Kind::packet, std::string(kAppMaxFrame, 'p'));
  EXPECT_EQ(decode(Side::app, player_frame, 1 << 20).end, End::bad_length);
  auto player = decode(Side::player, player_frame, 1 << 20);
  ASSERT_EQ(player.frames.size(), 1u);
  EXPECT_EQ(player.frames[0].body.size(), kAppMaxFrame);
  EXPECT_EQ(player.frames[0].kind, 1);

  EXPECT_TRUE(player_may_send(kPlayerMaxBody - 1));
  EXPECT_FALSE(player_may_send(kPlayerMaxBody));
}

TEST(Frame, SplitOverSmallReadsIsReassembledExactly) {
  std::string body;
  // As 31 is odd, the bytes run through all 256 values before they repeat, so NUL and negative
  // chars are covered.
  for (int i = 0; i < 5000; ++i) body.push_back(static_cast<char>(i * 31 + 7));
  const std::string stream = encode_frame(Kind::text, "{\"type\":\"state\"}") +
                             encode_frame(Kind::packet, body) + encode_frame(Kind::text, "");
  // Steps 1 to 3 cut inside the 4-byte length itself. A step of 4096 holds the whole first frame
  // of 21 bytes and the start of the second, so one piece spans a frame boundary.
  for (std::size_t step : {1u, 2u, 3u, 5u, 7u, 4096u}) {
    SCOPED_TRACE(step);
    const auto got = decode(Side::app, stream, step);
    ASSERT_EQ(got.frames.size(), 3u);
    EXPECT_FALSE(got.end);
    EXPECT_EQ(got.frames[0].body, "{\"type\":\"state\"}");
    EXPECT_EQ(got.frames[1].kind, 1);
    EXPECT_EQ(got.frames[1].body, body);
    EXPECT_EQ(got.frames[2].body, "");
  }
}

TEST(Frame, ReadsFramesFromAPipeWrittenInTinyPieces) {
  Pipe pipe;
  // Larger than the 65,536 bytes read_frame() asks for at once, so the body needs more than one
  // read.
  std::string body(70'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  const std::string stream = encode_frame(Kind::packet, body) + encode_frame(Kind::text, "{}") +
                             std::string("\x09\x00\x00", 3);  // cut inside a length
  std::thread writer([&] {
    for (std::size_t at = 0; at < stream.size();) {
      // The offset picks the size: 1 byte at 0, 2 at 1, 1 at 3, 2 at 4, and so on, so the pieces
      // alternate between 1 and 2 bytes.
      const std::size_t n = std::min<std::size_t>(at % 3 + 1, stream.size() - at);
      ASSERT_EQ(::write(pipe.w, stream.data() + at, n), static_cast<ssize_t>(n));
      at += n;
    }
    // Without this the third read would wait forever for the fourth length byte.
    pipe.close_write();
  });
  auto first = read_frame(pipe.r, Side::app);
  auto second = read_frame(pipe.r, Side::app);
  auto third = read_frame(pipe.r, Side::app);
  writer.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, 1);
  EXPECT_EQ(first->body, body);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "{}");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), End::closed);
}

TEST(Frame, StreamEndsAtAndInsideFrames) {
  {
    Pipe pipe;
    pipe.close_write();
    EXPECT_EQ(read_frame(pipe.r, Side::player).error(), End::closed);
  }
  {
    Pipe pipe;
    // The whole frame is 12 bytes; the first 8 are the length, the kind and 3 of the 7 body bytes,
    // so the stream ends inside the body.
    const std::string cut = encode_frame(Kind::text, "{\"a\":1}").substr(0, 8);
    ASSERT_EQ(::write(pipe.w, cut.data(), cut.size()), 8);
    pipe.close_write();
    EXPECT_EQ(read_frame(pipe.r, Side::player).error(), End::closed);
  }
  {
    // The player reads past a frame of unknown kind to the next one.
    Pipe pipe;
    const std::string stream = le32(2) + std::string("\x07x", 2) + encode_frame(Kind::text, "{}");
    ASSERT_EQ(::write(pipe.w, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    pipe.close_write();
    auto got = read_frame(pipe.r, Side::player);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "{}");
  }
}

TEST(Frame, WriterSendsWholeFramesAndReportsABrokenPipe) {
  // Writing to a pipe with no reader raises SIGPIPE, which by default ends the process; ignored,
  // it lets the write fail with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  const std::string body(200'000, 'x');  // more than a pipe holds at once
  // The write blocks until the other end is drained, so it needs a thread of its own while this
  // one reads.
  std::thread writer([&] { EXPECT_TRUE(write_frame(pipe.w, Kind::packet, body)); });
  auto got = read_frame(pipe.r, Side::app);
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, body);

  // Five bytes fit in the emptied pipe, so this write and its read can share a thread. It also
  // covers the writer's empty body part.
  ASSERT_TRUE(write_frame(pipe.w, Kind::text, ""));
  auto empty = read_frame(pipe.r, Side::app);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, 0);
  EXPECT_EQ(empty->body, "");

  ::close(pipe.r);
  // Marks the read end as closed, so the destructor leaves it alone.
  pipe.r = -1;
  EXPECT_FALSE(write_frame(pipe.w, Kind::text, "{}"));
}

}  // namespace
}  // namespace quillmoor::link
