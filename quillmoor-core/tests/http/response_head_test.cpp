// The hand-written head of a whole-text answer against the bytes Beast's own
// serializer writes for the same answer: the server takes either road, and a
// page must not be able to tell which.

#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "http/response_head.h"

namespace quillmoor::http {
namespace {

namespace bhttp = beast::http;

// Runs table rows through two writers and compares the bytes: write_head plus the body on one
// side, Beast's serializer on the other, both fed from the Response that answer() builds.
// plain_head is the gate between them. The first test asserts that it accepts a row before it
// calls write_head, and the second asserts that it refuses rows with framing headers, a repeated
// name or a version other than 10 and 11.
struct Case {
  const char* name;
  unsigned status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  unsigned version = 11;
  bool keep_alive = true;
};

Response answer(const Case& c) {
  Response r;
  r.status = c.status;
  for (const auto& [name, value] : c.headers) r.headers.insert(name, value);
  r.body = c.body;
  return r;
}

// Beast's bytes: the message filled as the server fills it, framed by Beast.
std::string by_beast(const Response& r, const Case& c) {
  bhttp::response<bhttp::string_body> message;
  fill(message, r, c.version, c.keep_alive);
  message.body() = c.body;
  // Takes Content-Length from the body as it stands, so the body must be set first: "hello" gives
  // 5, while the call one line earlier would give 0.
  message.prepare_payload();
  std::ostringstream out;
  out << message;
  return out.str();
}

// The rows cross version with keep-alive because the defaults differ: 1.1 stays open unless the
// head says close, and 1.0 closes unless it says keep-alive.
TEST(ResponseHead, IsTheHeadBeastWritesForTheSameAnswer) {
  const std::vector<Case> cases{
      {"json, kept alive", 200, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, R"({"ok":true})"},
      {"closed after the answer", 400, {{"Content-Type", "application/json"}}, R"({"code":"invalid_request"})", 11,
       false},
      {"1.0 kept alive", 200, {{"Content-Type", "text/plain"}}, "hello", 10, true},
      {"1.0 closed", 200, {{"Content-Type", "text/plain"}}, "hello", 10, false},
      {"names keep their case and order",
       403,
       {{"x-tarnwick-thing", "1"}, {"Access-Control-Allow-Origin", "https://tarnwick.app"}, {"Vary", "Origin"},
        {"X-Content-Type-Options", "nosniff"}, {"aNy-CaSe", "b"}},
       "denied"},
      {"no headers, empty body", 200, {}, ""},
      {"range refused", 416, {{"Content-Range", "bytes */1000"}, {"Accept-Ranges", "bytes"}}, ""},
      {"busy with a retry", 503, {{"Retry-After", "1"}}, "busy"},
      {"a status without a reason of its own", 299, {}, "x"},
      {"a long body", 201, {{"Content-Type", "application/octet-stream"}}, std::string(70'000, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = answer(c);
    ASSERT_TRUE(plain_head(r, c.version));
    // The old text shows that write_head replaces the string's contents; if it appended, the
    // comparison below would fail on the first bytes.
    std::string head = "left over from the answer before";
    write_head(head, r, c.version, c.keep_alive, c.body.size());
    EXPECT_EQ(head + c.body, by_beast(r, c));
  }
}

// Heads whose framing Beast decides are left to Beast.
TEST(ResponseHead, FramingHeadersRepeatsAndOtherVersionsGoToBeast) {
  const std::vector<Case> cases{
      {"its own length", 200, {{"Content-Length", "3"}}, "abc"},
      {"its own connection", 200, {{"Connection", "close"}}, "abc"},
      {"chunked", 200, {{"Transfer-Encoding", "chunked"}}, "abc"},
      {"a name twice", 200, {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}, "abc"},
      {"HTTP/0.9", 200, {}, "abc", 9},
      {"HTTP/2", 200, {}, "abc", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the gate is asked here; write_head is not called for a head it refuses.
    EXPECT_FALSE(plain_head(answer(c), c.version));
  }
}

}  // namespace
}  // namespace quillmoor::http
