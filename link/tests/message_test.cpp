/*
 * Tests the JSON and packet layer on strings alone, without frames or descriptors. Texts go
 * through read_text() and parse_json() to show what is accepted, skipped or too deep, and through
 * write_json() to pin the exact bytes written. Packets are built by packet_body() where the header
 * must be malformed, and by write_packet() for the round trip.
 */
#include "quillmoor/link/message.h"

#include <string>

#include <gtest/gtest.h>

namespace quillmoor::link {
namespace {

// Arrays inside one another, so nested(2) is [[]] and the argument is the exact depth.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Takes the header as raw text, so it can hold broken JSON, which write_packet() cannot produce
// from a parsed value.
std::string packet_body(std::string_view header, std::string_view payload) {
  std::string out;
  const auto h = static_cast<std::uint32_t>(header.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((h >> (8 * i)) & 0xff));
  out.append(header);
  out.append(payload);
  return out;
}

TEST(Message, WritesCompactWithSortedKeys) {
  // A player "state" reaches the page with its keys sorted.
  auto state = read_text(R"({"type":"state", "t": 1.5, "playing": true})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->type, "state");
  // "t" sorts before "type" because a prefix comes before the longer key.
  EXPECT_EQ(write_json(state->value), R"({"playing":true,"t":1.5,"type":"state"})");

  // A page's command read in document order loses its order and spacing, but
  // keeps a whole number written as a float in that form.
  nlohmann::ordered_json command = nlohmann::ordered_json::parse(
      R"({"type":"stream","width":1920.0,"on":true,"height":1080,"x":{"b":[1,{"d":0,"c":null}],"a":"é"}})");
  // Sorting reaches the objects inside "x" and its array, while the array's own elements stay in
  // place.
  EXPECT_EQ(write_json(command),
            R"({"height":1080,"on":true,"type":"stream","width":1920.0,"x":{"a":"é","b":[1,{"c":null,"d":0}]}})");
  // Keys sort by bytes, so upper case and non-ASCII come where their bytes say.
  EXPECT_EQ(write_json(nlohmann::json{{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"a", 4}}),
            "{\"B\":2,\"a\":4,\"b\":1,\"\xc3\xa9\":3}");
}

TEST(Message, TextsThatAreSkipped) {
  const char* skipped[] = {
      "",                          // N = 1: an empty body
      "{\"type\":3}",              // "type" not a string
      "{\"t\":1}",                 // no "type"
      "[\"state\"]",               // not an object
      "{\"type\":\"state\"} x",    // trailing text
      "{\"type\":\"st\xff\"}",     // not UTF-8
      "{\"type\":\"state\",}",
  };
  for (const char* text : skipped) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_text(text));
  }
  // Whitespace around the object is allowed, and a type no one knows is still read: read_text()
  // checks that "type" is a string, not which one.
  EXPECT_TRUE(read_text(" {\"type\":\"unknown-kind\"}\n"));
}

TEST(Message, NestingIsBoundedAt128Levels) {
  EXPECT_TRUE(parse_json(nested(128)));
  EXPECT_FALSE(parse_json(nested(129)));
  // Far past the limit: refused before anything is built, without overflow.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')));
  // The object around the arrays is a level too, so 128 arrays inside it make 129 and both readers
  // refuse the text.
  const std::string deep_text = "{\"type\":\"state\",\"x\":" + nested(128) + "}";
  EXPECT_FALSE(read_text(deep_text));
  EXPECT_FALSE(read_packet(packet_body("{\"type\":\"frame\",\"x\":" + nested(128) + "}", "")));
}

TEST(Message, PacketBodies) {
  struct Case {
    const char* what;
    std::string body;
    bool valid;
    std::string payload;
  };
  // In the case cut to 10 bytes the header claims 12 and only 6 follow the length. The empty
  // header fails because no text at all is not a JSON value.
  const Case cases[] = {
      {"header and payload", packet_body(R"({"type":"comp-frame","index":0})", "PNG\x01"), true, "PNG\x01"},
      {"trailing whitespace in header", packet_body("{\"type\":\"comp-end\"} \t\r\n", "p"), true, "p"},
      {"empty payload", packet_body(R"({"type":"comp-end"})", ""), true, ""},
      {"trailing comma", packet_body(R"({"type":"comp-end"},)", "p"), false, ""},
      {"trailing text", packet_body(R"({"type":"comp-end"}x)", ""), false, ""},
      {"empty header", packet_body("", "payload"), false, ""},
      {"shorter than 4 bytes", std::string("\x01\x00\x00", 3), false, ""},
      {"shorter than H + 4", packet_body(R"({"type":"x"})", "").substr(0, 10), false, ""},
      {"H beyond the body", std::string("\xff\xff\xff\xff{}", 6), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto packet = read_packet(c.body);
    // Stops the test on a mismatch; a refused packet has no payload to compare.
    ASSERT_EQ(packet.has_value(), c.valid);
    if (packet) {
      EXPECT_EQ(packet->payload, c.payload);
    }
  }
}

TEST(Message, PacketRoundTrip) {
  // The size is given because the payload starts with NUL bytes.
  const std::string payload("\x00\x00\x00\x01\x67", 5);
  // The keys are listed out of order on purpose of the check below, which expects them sorted in
  // the written header.
  const nlohmann::json header = {{"type", "frame"}, {"key", true},    {"t", 0.5},
                                 {"codec", "avc1"}, {"width", 1280}, {"height", 720},
                                 {"encodeMs", 2.25}};
  const std::string body = write_packet(header, payload);
  const std::string text =
      R"({"codec":"avc1","encodeMs":2.25,"height":720,"key":true,"t":0.5,"type":"frame","width":1280})";
  EXPECT_EQ(body.substr(4, text.size()), text);
  // The header text is 92 bytes long, below 256, so the lowest length byte holds the whole number.
  EXPECT_EQ(static_cast<unsigned char>(body[0]), text.size());
  auto packet = read_packet(body);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->header, header);
  EXPECT_EQ(packet->payload, payload);
  EXPECT_EQ(packet_type(*packet), "frame");

  // An array is a valid header for read_packet(), which asks only for one JSON value;
  // packet_type() is where the missing object shows.
  auto untyped = read_packet(packet_body("[1]", ""));
  ASSERT_TRUE(untyped);
  EXPECT_FALSE(packet_type(*untyped));
}

}  // namespace
}  // namespace quillmoor::link
