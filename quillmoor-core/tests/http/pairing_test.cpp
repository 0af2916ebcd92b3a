/*
 * Sends pairing requests over HTTP with curl and checks status, body and headers of what comes
 * back. The first test follows one pairing to its end: the page asks, polls with the secret and id
 * it was given, the decision is made directly in the core, and the next poll carries the token.
 * The order matters, because each step uses values from the one before. The second test sends
 * bodies that must be refused and then shows that a good request still succeeds.
 */
#include <gtest/gtest.h>

#include "support/http_fixture.h"

namespace quillmoor::http::testing {
namespace {

const std::string kJson = "-H 'content-type: application/json' ";
// Asking and polling use the same header: its value is "1" to ask, and the poll secret to poll.
const std::string kAsk = "-X POST -H 'x-tarnwick-pairing: 1' " + kJson;

std::string poll_args(const std::string& secret, const std::string& request_id) {
  return "-X POST -H 'x-tarnwick-pairing: " + secret + "' " + kJson + "-d '{\"requestId\":\"" + request_id + "\"}'";
}

TEST(HttpPairing, FullPairingOverHttp) {
  TestServer server;
  auto asked = server.curl(kAsk + "-d '{}'", "/pairing/request");
  ASSERT_EQ(asked.status, 200) << asked.body;
  expect_five_headers(asked, kOrigin);
  const auto started = nlohmann::json::parse(asked.body);
  ASSERT_TRUE(started["code"].is_string());
  EXPECT_EQ(started["code"].get<std::string>().size(), 6u);
  EXPECT_TRUE(started["expiresAt"].is_number_unsigned());
  const std::string secret = started["pollSecret"];
  const std::string request_id = started["requestId"];
  EXPECT_EQ(secret.size(), 64u);

  EXPECT_EQ(server.curl(poll_args(secret, request_id), "/pairing/result").body, R"({"state":"pending"})");
  // The user's decision goes straight to the core, not over HTTP; a poll before it can only answer
  // "pending".
  ASSERT_TRUE(server.core().decide_pairing(request_id, true).has_value());

  auto approved = server.curl(poll_args(secret, request_id), "/pairing/result");
  ASSERT_EQ(approved.status, 200);
  const auto result = nlohmann::json::parse(approved.body);
  EXPECT_EQ(result["state"], "approved");
  const std::string token = result["token"];

  auto status = server.get("/status", token);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("content-type"), "application/json");
  EXPECT_NE(status.body.find("\"version\":\"0.2.1\""), std::string::npos) << status.body;
  expect_five_headers(status, kOrigin);

  // Same secret and id as the poll that succeeded: the token is handed out once, and a repeat gets
  // the same answer as an unknown request.
  auto again = server.curl(poll_args(secret, request_id), "/pairing/result");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, R"({"code":"access_denied","error":"Access denied"})");
}

TEST(HttpPairing, BodiesAreCheckedBeforeTheCore) {
  TestServer server;
  struct Case {
    std::string what, args, path, body;
    int status;
  };
  // The made-up secret has the 64 characters of a real one, so its length is not what gets these
  // polls refused.
  const std::string poll = "-X POST -H 'x-tarnwick-pairing: " + std::string(64, 'p') + "' " + kJson;
  const std::vector<Case> cases{
      {"another key", kAsk + "-d '{\"name\":\"x\"}'", "/pairing/request",
       R"({"code":"invalid_request","error":"Invalid pairing request"})", 400},
      {"name of 81 bytes", kAsk + "-d '{\"clientName\":\"" + std::string(81, 'n') + "\"}'", "/pairing/request",
       R"({"code":"invalid_request","error":"Client name too long"})", 400},
      {"no content type", "-X POST -H 'x-tarnwick-pairing: 1' -H 'content-type:' -d '{}'", "/pairing/request",
       R"({"code":"invalid_request","error":"JSON content type required"})", 400},
      {"body one byte over 2 MiB",
       kAsk + "--data-binary @" + (server.home() / "big.json").string(), "/pairing/request",
       R"({"code":"body_too_large","error":"Request body too large"})", 413},
      {"poll without request id", poll + "-d '{}'", "/pairing/result",
       R"({"code":"invalid_request","error":"Invalid pairing result request"})", 400},
      {"poll of an unknown request", poll + "-d '{\"requestId\":\"nope\"}'", "/pairing/result",
       R"({"code":"access_denied","error":"Access denied"})", 403},
  };
  // Two bytes of JSON and 2,097,151 spaces make 2,097,153 bytes, one more than 2 MiB (2,097,152).
  // The table above holds only the path, so the file need only exist before curl runs.
  quillmoor::test::write_file(server.home() / "big.json", "{}" + std::string(2'097'151, ' '));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = server.curl(c.args, c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    expect_five_headers(a, kOrigin);
  }
  // None of the refused bodies reached the core: a pairing can still be asked for.
  auto name80 = server.curl(kAsk + "-d '{\"clientName\":\"" + std::string(80, 'n') + "\"}'", "/pairing/request");
  // 80 bytes is the longest name accepted; the table has 81 refused.
  EXPECT_EQ(name80.status, 200) << name80.body;
}

}  // namespace
}  // namespace quillmoor::http::testing
