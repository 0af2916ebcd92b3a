/*
 * Sends link packets to a Compositions object and compares the returned message and the held byte
 * count with what is expected. The suite encodes four PNGs once with ffmpeg; each test then names
 * a project and passes begin, frame and end packets through accept. The project has to come first,
 * because a begin is matched against its clips and frame rate, and naming another project discards
 * the sets gathered so far. Packets within a test build on each other, so moving one changes what
 * the later ones should return.
 */
#include "quillmoor/player/compositions.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "quillmoor/link/message.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

namespace quillmoor::player_comps {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// PNG files made once by ffmpeg for the whole suite.
class CompositionsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The PNG bytes are kept in static strings, so the
  // tests work from memory and not from the folder.
  static void SetUpTestSuite() {
    folder = new testing::TempFolder();
    // The size equals the 4x2 that project() uses by default, so this is the picture that passes.
    small = make("small.png", {"-f", "lavfi", "-i", "color=c=red:s=4x2", "-frames:v", "1", "-pix_fmt", "rgba"});
    // Differs from the default project by one pixel of width only.
    wider = make("wider.png", {"-f", "lavfi", "-i", "color=c=red:s=4x2,scale=5:2", "-frames:v", "1", "-pix_fmt", "rgba"});
    // An APNG of two frames. Its size does match the project, so a refusal must come from the
    // animation.
    animated = make("animated.png", {"-f", "lavfi", "-i", "color=c=blue:s=4x2:r=2", "-frames:v", "2", "-plays",
                                     "0", "-f", "apng"});
    // Four channels of 16 bits take 8 bytes a pixel, twice what the other rgba pictures need.
    deep = make("deep.png", {"-f", "lavfi", "-i", "color=c=green:s=4096x2160", "-frames:v", "1", "-pix_fmt",
                             "rgba64be"});
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  // Each argument goes to the shell in single quotes, so it must not hold a single quote itself. A
  // failing ffmpeg is recorded with EXPECT, since ASSERT cannot be used in a function that returns
  // a value.
  static std::string make(const std::string& name, const std::vector<std::string>& args) {
    std::string cmd = "/usr/bin/ffmpeg -hide_banner -loglevel error -y";
    for (const auto& a : args) cmd += " '" + a + "'";
    const auto path = *folder / name;
    cmd += " '" + path.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return testing::read_file(path);
  }

  // A project of `width` x `height` at `fps` whose tracks hold the given clips.
  static OrderedJson project(const std::string& tracks, std::uint32_t width = 4, std::uint32_t height = 2,
                             std::string fps = "30.0") {
    // The rate is taken as text so that a test decides its exact spelling. std::to_string on a
    // double prints six decimals and would turn 29.970000001 into 29.970000.
    return OrderedJson::parse(R"({"settings":{"width":)" + std::to_string(width) + R"(,"height":)" +
                              std::to_string(height) + R"(,"fps":)" + fps + R"(},"timeline":{"tracks":)" + tracks +
                              "}}");
  }
  static std::string packet(const Json& header, std::string_view payload = {}) {
    return link::write_packet(header, payload);
  }
  // Writes the rate as a JSON double and includes every field. Tests that need an integer rate, a
  // missing field or a payload call packet() directly.
  static std::string begin(const std::string& key, const std::string& clip, std::uint64_t count, double fps = 30) {
    return packet({{"type", "comp-begin"}, {"key", key}, {"clipId", clip}, {"count", count}, {"fps", fps}});
  }
  // The index is a Json value, so a test can also send a negative, fractional, text or null index.
  static std::string frame(const std::string& key, Json index, std::string_view png) {
    return packet({{"type", "comp-frame"}, {"key", key}, {"index", index}}, png);
  }
  static std::string end(const std::string& key) { return packet({{"type", "comp-end"}, {"key", key}}); }

  // Success becomes "ok", so one comparison covers both outcomes and a failure prints the message
  // that came instead.
  static std::string message(const Status& s) { return s ? "ok" : std::string(s.error().message); }

  static inline testing::TempFolder* folder = nullptr;
  static inline std::string small, wider, animated, deep;

  // Only g1 can be begun here: v1 is a video, and g2 sits on a disabled track.
  const std::string one_graphic = R"([{"clips":[{"id":"g1","type":"graphics"},{"id":"v1","type":"video"}]},)"
                                  R"({"disabled":true,"clips":[{"id":"g2","type":"composition"}]}])";
  // GoogleTest builds a new fixture object for each test, so sets and held bytes do not carry
  // over.
  Compositions comps;
};

TEST_F(CompositionsTest, BeginsOnlyForClipsTheProjectNeeds) {
  EXPECT_EQ(message(comps.accept(begin("a", "g1", 1))), "Unexpected composition begin");  // no project yet
  comps.project(project(one_graphic));
  EXPECT_EQ(message(comps.accept(begin("a", "g2", 1))), "Unexpected composition begin");  // disabled track
  EXPECT_EQ(message(comps.accept(begin("a", "v1", 1))), "Unexpected composition begin");  // a video clip
  // Key, clip and count are fine here; only 29.97 against the project's 30.0 is wrong.
  EXPECT_EQ(message(comps.accept(begin("a", "g1", 1, 29.97))), "Unexpected composition begin");
  EXPECT_EQ(message(comps.accept(packet({{"type", "comp-begin"}, {"key", "a"}, {"clipId", "g1"}, {"count", 1}}))),
            "Unexpected composition begin");  // no fps
  EXPECT_EQ(message(comps.accept(packet({{"type", "comp-begin"}, {"key", "a"}, {"clipId", "g1"}, {"count", 1},
                                         {"fps", 30}}, "x"))),
            "Unexpected composition begin");  // a payload
  // "fps" 30 written as an integer equals the project's 30.0.
  EXPECT_EQ(message(comps.accept(packet({{"type", "comp-begin"}, {"key", "a"}, {"clipId", "g1"}, {"count", 1},
                                         {"fps", 30}}))),
            "ok");
  // The same clip under another key, while the first set is still empty.
  EXPECT_EQ(message(comps.accept(begin("b", "g1", 1))), "Unexpected composition begin");
  // Repeating the accepted begin word for word is refused as well, so a sender cannot restart a
  // set this way.
  EXPECT_EQ(message(comps.accept(begin("a", "g1", 1))), "Unexpected composition begin");

  // The rates differ by only 0.000000001, which is still a mismatch. Naming the project again also
  // drops the open set "a", so that set cannot be what causes the refusal.
  comps.project(project(R"([{"clips":[{"id":"g1","type":"graphics"}]}])", 4, 2, "29.970000001"));
  EXPECT_EQ(message(comps.accept(begin("a", "g1", 1, 29.97))), "Unexpected composition begin");
}

TEST_F(CompositionsTest, PacketHeaderAndBeginFieldErrors) {
  comps.project(project(one_graphic));
  // The length prefix is little-endian: bytes 01 10 00 00 are 0x1001 = 4097. The explicit count of
  // 4 keeps the zero bytes, which would otherwise end the string.
  std::string long_header = std::string("\x01\x10\x00\x00", 4) + std::string(4097, ' ');  // H = 4097
  std::string short_header = std::string("\x09\x00\x00\x00", 4) + "{}";              // H past the end
  // A packet reaches a later check only when it passes the earlier ones, so "comp-start" carries
  // the good key "a". The array header is valid JSON but has no key, and so fails as a bad key.
  struct Case {
    std::string packet;
    std::string want;
  } cases[] = {
      {"abc", "Invalid composition packet size"},
      {std::string(kMaxPacket + 1, '\0'), "Invalid composition packet size"},
      {long_header, "Invalid composition header"},
      {short_header, "Invalid composition header"},
      {std::string("\x03\x00\x00\x00", 4) + "{x}", "Invalid composition header"},
      {packet({{"type", "comp-begin"}, {"key", ""}}), "Invalid composition key"},
      {packet({{"type", "comp-begin"}, {"key", std::string(1025, 'k')}}), "Invalid composition key"},
      {packet(Json::array({1})), "Invalid composition key"},
      {packet({{"type", "comp-start"}, {"key", "a"}}), "Unknown binary command"},
      {packet({{"type", "comp-begin"}, {"key", "a"}, {"clipId", 7}, {"count", 1}}), "Invalid clip"},
      {begin("a", "g1", 0), "Composition frame limit exceeded"},
      {begin("a", "g1", 18'001), "Composition frame limit exceeded"},
      {packet({{"type", "comp-begin"}, {"key", "a"}, {"clipId", "g1"}, {"count", 1.5}, {"fps", 30}}),
       "Composition frame limit exceeded"},
  };
  // The cut to 40 bytes keeps a failure readable, as one of the packets is larger than kMaxPacket.
  for (const auto& c : cases) EXPECT_EQ(message(comps.accept(c.packet)), c.want) << c.packet.substr(0, 40);
  // None of them left a set behind.
  EXPECT_EQ(message(comps.accept(begin("a", "g1", 1))), "ok");
}

TEST_F(CompositionsTest, FrameCountsAddUpToTheSessionBudget) {
  comps.project(project(R"([{"clips":[{"id":"c1","type":"graphics"},{"id":"c2","type":"graphics"},)"
                        R"({"id":"c3","type":"graphics"},{"id":"c4","type":"composition"},)"
                        R"({"id":"c5","type":"composition"}]}])"));
  // The counts declared at begin are charged at once, before a frame arrives: 4 x 18,000 = 72,000
  // are accepted, and the single frame of k5 is one too many.
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(message(comps.accept(begin("k" + std::to_string(i), "c" + std::to_string(i), 18'000))), "ok");
  EXPECT_EQ(message(comps.accept(begin("k5", "c5", 1))), "Composition frame limit exceeded");
}

TEST_F(CompositionsTest, FramesMustBeWholePngsOfTheProjectSize) {
  comps.project(project(one_graphic));
  // A count of 3 allows the indexes 0 to 2, which makes 3 the first one out of range below.
  ASSERT_TRUE(comps.accept(begin("a", "g1", 3)));
  // Cutting 6 bytes after this position keeps the chunk name and two bytes of its data, so the
  // header is whole and the picture is not. The 20-byte cut ends earlier, after the width in the
  // PNG header and before the height.
  const std::size_t idat = small.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  struct Case {
    std::string png;
    std::string want;
  } cases[] = {
      {wider, "Composition dimensions do not match project"},
      {animated, "Composition dimensions do not match project"},
      {small.substr(0, idat + 6), "Invalid composition PNG"},
      {small.substr(0, 20), "Invalid composition PNG"},
      {"not a png", "Invalid composition PNG"},
  };
  // Every case uses index 0. A refused frame must not occupy its index, or the good frame 0
  // further down would fail.
  for (const auto& c : cases) EXPECT_EQ(message(comps.accept(frame("a", 0, c.png))), c.want);
  EXPECT_EQ(comps.held_bytes(), 0u);

  EXPECT_EQ(message(comps.accept(frame("b", 0, small))), "Unknown composition");
  for (Json index : {Json(3), Json(-1), Json(0.5), Json("0"), Json()})
    EXPECT_EQ(message(comps.accept(frame("a", index, small))), "Invalid composition index") << index;

  EXPECT_EQ(message(comps.accept(frame("a", 0, small))), "ok");
  EXPECT_EQ(comps.held_bytes(), small.size());
  // An index can be filled once. The second copy is refused, and its bytes are not added to the
  // held total.
  EXPECT_EQ(message(comps.accept(frame("a", 0, small))), "Composition quota or sequence exceeded");
  EXPECT_EQ(comps.held_bytes(), small.size());
}

TEST_F(CompositionsTest, DecodedSizeCountsTheFilesOwnFormat) {
  // 4096 x 2160 at 16 bits a channel decodes to 70,778,880 bytes.
  comps.project(project(R"([{"clips":[{"id":"g1","type":"graphics"}]}])", 4096, 2160));
  // The project has the same size as the picture, so the dimension check passes and the pixel
  // limit decides.
  ASSERT_TRUE(comps.accept(begin("a", "g1", 1)));
  EXPECT_EQ(message(comps.accept(frame("a", 0, deep))), "Composition pixel limit exceeded");
}

TEST_F(CompositionsTest, HeldBytesReachTheirLimitExactly) {
  comps.project(project(one_graphic));
  ASSERT_TRUE(comps.accept(begin("a", "g1", 10)));
  // Bytes after the PNG's end count as held but are not decoded.
  auto padded = [&](std::size_t size) { return small + std::string(size - small.size(), '\0'); };
  // Eight frames of 16,000,000 bytes make the 128,000,000 that the next frame's size subtracts.
  // padded() needs a size no smaller than the PNG, as the unsigned subtraction would wrap.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(message(comps.accept(frame("a", i, padded(16'000'000)))), "ok");
  ASSERT_EQ(message(comps.accept(frame("a", 8, padded(kMaxHeldBytes - 128'000'000)))), "ok");
  EXPECT_EQ(comps.held_bytes(), kMaxHeldBytes);
  // Refused before the payload is looked at as a PNG.
  EXPECT_EQ(message(comps.accept(frame("a", 9, "x"))), "Composition quota or sequence exceeded");
  // A new project starts from nothing.
  comps.project(project(one_graphic));
  EXPECT_EQ(comps.held_bytes(), 0u);
}

TEST_F(CompositionsTest, EndNeedsFrameZeroAndCompletesTheSet) {
  comps.project(project(R"([{"clips":[{"id":"g1","type":"graphics"},{"id":"g2","type":"graphics"}]}])"));
  EXPECT_FALSE(comps.complete());
  ASSERT_TRUE(comps.accept(begin("a", "g1", 5)));
  ASSERT_TRUE(comps.accept(begin("b", "g2", 2)));
  EXPECT_EQ(message(comps.accept(end("c"))), "Unknown composition");
  // Frames may arrive out of order: 1 is accepted before 0.
  ASSERT_TRUE(comps.accept(frame("a", 1, small)));
  EXPECT_EQ(message(comps.accept(end("a"))), "Incomplete composition");  // no frame 0
  ASSERT_TRUE(comps.accept(frame("a", 0, small)));
  EXPECT_EQ(message(comps.accept(packet({{"type", "comp-end"}, {"key", "a"}}, "x"))), "Incomplete composition");
  // Two of the five declared frames are enough, and the refused ends before this left the set
  // open.
  EXPECT_EQ(message(comps.accept(end("a"))), "ok");
  EXPECT_EQ(message(comps.accept(end("a"))), "Incomplete composition");
  // Index 2 is in range and was never sent, but an ended set takes no more frames.
  EXPECT_EQ(message(comps.accept(frame("a", 2, small))), "Composition quota or sequence exceeded");
  EXPECT_FALSE(comps.complete());  // g2 still open

  // Only frame 0 is enough.
  ASSERT_TRUE(comps.accept(frame("b", 0, small)));
  ASSERT_TRUE(comps.accept(end("b")));
  EXPECT_TRUE(comps.complete());

  // A project without graphics is complete at once; one with them starts over.
  comps.project(project(R"([{"clips":[{"id":"v1","type":"video"}]}])"));
  EXPECT_TRUE(comps.complete());
  comps.project(project(R"([{"clips":[{"id":"g1","type":"graphics"}]}])"));
  EXPECT_FALSE(comps.complete());
  EXPECT_EQ(message(comps.accept(frame("a", 0, small))), "Unknown composition");
}

}  // namespace
}  // namespace quillmoor::player_comps
