/*
 * Drives a running test server with curl and judges by status, exact body and headers how far each
 * request got. A refused Host or Origin gives 403 without CORS headers; later refusals carry the
 * five common headers; a 400, 404 or 405 shows that the request passed the gate and reached the
 * router. Tests that need a token first call pair() for an origin and then send the token it
 * returned. Larger sets of cases are tables, where SCOPED_TRACE names the failing row.
 */
#include <gtest/gtest.h>

#include "http/gate.h"
#include "support/http_fixture.h"

namespace quillmoor::http::testing {
namespace {

// Bodies are compared as whole strings, so key order and spacing count. This refusal and the
// pairing one both come with 403, so only the body tells them apart.
const std::string kAccessDenied = R"({"code":"access_denied","error":"Access denied"})";
const std::string kPairingRequired = R"({"code":"pairing_required","error":"Pairing required"})";
const std::string kNotAvailable = R"({"code":"route_not_available","error":"Route not available in this version"})";

TEST(HttpGate, RefusalsBeforeTheOriginIsAcceptedCarryNoCorsHeaders) {
  TestServer server;
  // The Host rows need the real port, so that only the padding or the name sets them apart from a
  // Host that is accepted.
  const std::string port = std::to_string(server.port());
  struct Case {
    // `args` are extra curl arguments. The origin is passed separately, so the "two origins" row
    // adds a second Origin header to the usual one.
    std::string what, args, origin;
  };
  const std::vector<Case> cases{
      {"foreign origin", "", "https://evil.example"},
      {"no origin", "", "-"},
      {"two origins", "-H 'Origin: https://tarnwick.app'", kOrigin},
      {"host with a padded port", "-H 'Host: 127.0.0.1:0" + port + "'", kOrigin},
      {"host naming another name", "-H 'Host: example.com:" + port + "'", kOrigin},
      {"preflight of a foreign origin",
       "-X OPTIONS -H 'Access-Control-Request-Method: GET' -H 'Access-Control-Request-Headers: x-tarnwick-token'",
       "https://evil.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = server.curl(c.args, "/status", c.origin);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, kAccessDenied);
    expect_no_cors(a);
  }
}

// Every request here has an accepted origin, so even the refusals must carry the five headers.
TEST(HttpGate, TokenCheckAndThePairingHeader) {
  TestServer server;
  const std::string token = server.pair(kOrigin);
  std::string upper = token;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string what, args, path;
    int status;
    std::string body;
  };
  // The path picks the refusal: the two pairing routes answer "access denied", other paths
  // "pairing required". The query is cut off before that choice, so "/pairing/request?x=1" is
  // still a pairing route, while "/pairing/request/" is not. Header values are matched as text:
  // "01" is refused although it equals 1 as a number. In the last row the token is good, so the
  // 404 comes from behind the gate.
  const std::vector<Case> cases{
      {"no token", "", "/strandel-player/status", 403, kPairingRequired},
      {"wrong token", "-H 'x-tarnwick-token: " + std::string(64, 'a') + "'", "/strandel-player/status", 403,
       kPairingRequired},
      {"token in capitals", "-H 'x-tarnwick-token: " + upper + "'", "/strandel-player/status", 403, kPairingRequired},
      {"token given twice", "-H 'x-tarnwick-token: " + token + "' -H 'x-tarnwick-token: " + token + "'",
       "/strandel-player/status", 403, kPairingRequired},
      {"pairing route by GET", "-H 'x-tarnwick-pairing: 1'", "/pairing/request", 403, kAccessDenied},
      {"pairing header true", "-X POST -H 'x-tarnwick-pairing: true'", "/pairing/request", 403, kAccessDenied},
      {"pairing header 01", "-X POST -H 'x-tarnwick-pairing: 01'", "/pairing/request", 403, kAccessDenied},
      {"pairing query still a pairing route", "-X POST -H 'x-tarnwick-pairing: 01'", "/pairing/request?x=1", 403,
       kAccessDenied},
      {"poll secret of 63 bytes", "-X POST -H 'x-tarnwick-pairing: " + std::string(63, 'a') + "'", "/pairing/result",
       403, kAccessDenied},
      {"pairing token is no pairing header", "-X POST -H 'x-tarnwick-token: " + token + "'", "/pairing/request", 403,
       kAccessDenied},
      {"trailing slash is an ordinary path", "-X POST -H 'x-tarnwick-pairing: 1'", "/pairing/request/", 403,
       kPairingRequired},
      {"valid token", "-H 'x-tarnwick-token: " + token + "'", "/nowhere", 404, kNotAvailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = server.curl(c.args, c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    expect_five_headers(a, kOrigin);
  }
  // The token is the origin's own: another paired origin cannot use it.
  server.pair("https://www.tarnwick.app");
  // This origin was paired just above, so the refusal can only come from the token belonging to
  // kOrigin.
  EXPECT_EQ(server.get("/strandel-player/status", token, "https://www.tarnwick.app").body, kPairingRequired);
}

// A browser's WebSocket API lets a page set no headers of its own, so a GET of this path must get
// through without the token header. The exemption ends as soon as the header is present or the
// method differs.
TEST(HttpGate, AudioSocketPathIsAdmittedWithoutTokenHeaderOnly) {
  TestServer server;
  const std::string token = server.pair(kOrigin);
  // Admitted: the socket route answers a request that is no upgrade with the framework's refusal.
  EXPECT_EQ(server.curl("", "/audio/ws").status, 400);
  // A good token does no harm: the answer is still the socket route's 400, not the gate's 403.
  EXPECT_EQ(server.get("/audio/ws", token).status, 400);
  // With a trailing semicolon curl sends the header with an empty value. That counts as a wrong
  // token, not as a missing one.
  EXPECT_EQ(server.curl("-H 'x-tarnwick-token;'", "/audio/ws").body, kPairingRequired);
  EXPECT_EQ(server.get("/audio/ws", "nope").body, kPairingRequired);
  EXPECT_EQ(server.curl("-X POST", "/audio/ws").body, kPairingRequired);
  // With a token the POST passes the gate, and the router then refuses the method. Its answer must
  // still get the five headers.
  auto wrong_method = server.curl("-X POST -H 'x-tarnwick-token: " + token + "'", "/audio/ws");
  EXPECT_EQ(wrong_method.status, 405);
  expect_five_headers(wrong_method, kOrigin);
}

TEST(HttpGate, PlayerRouterHasOneSocketRouteAndNoPairingRoutes) {
  TestServer server(/*player=*/true);
  const std::string token = server.pair(kOrigin);
  // A Host naming another port (the API server's) is refused without headers.
  auto other_port = server.curl("-H 'Host: 127.0.0.1:3466'", "/");
  EXPECT_EQ(other_port.status, 403);
  expect_no_cors(other_port);

  // GET / without a token header passes the gate; not being an upgrade, it
  // gets the framework's refusal.
  auto socket = server.curl("", "/");
  EXPECT_EQ(socket.status, 400);
  expect_five_headers(socket, kOrigin);
  auto post_root = server.curl("-X POST -H 'x-tarnwick-token: " + token + "'", "/");
  EXPECT_EQ(post_root.status, 405);
  expect_five_headers(post_root, kOrigin);
  // On this server the path is an ordinary one: the pairing header counts for nothing and the
  // missing token decides.
  EXPECT_EQ(server.curl("-X POST -H 'x-tarnwick-pairing: 1'", "/pairing/request").body, kPairingRequired);
  auto unknown = server.curl("-X POST -H 'x-tarnwick-token: " + token + "'", "/pairing/request");
  EXPECT_EQ(unknown.status, 404);
  // The 404 has an empty body here, unlike the JSON that the other router gives for an unknown
  // path.
  EXPECT_EQ(unknown.body, "");
  expect_five_headers(unknown, kOrigin);
}

// Nothing is paired in this test: a browser's preflight names the headers to come but never
// carries their values, so it must be answered without a token.
TEST(HttpPreflight, AllowsExactlyTheMethodsAndHeadersOfTheRoutes) {
  TestServer server;
  struct Case {
    // `methods` and `allowed` are the expected values of the two Access-Control-Allow headers.
    // They stay empty in the 403 rows, where they are not compared.
    std::string what, path, method, headers, extra;
    int status;
    std::string methods, allowed;
  };
  // The lists are fixed for each kind of route and do not echo the question: asking for GET alone
  // still returns all five methods.
  const std::string kAll = "GET, HEAD, POST, DELETE, PATCH";
  const std::string kTokenHeaders = "Content-Type, Range, x-tarnwick-token";
  const std::string kPairingHeaders = "Content-Type, Range, x-tarnwick-pairing";
  // Requested header names are compared without regard to case, spaces or repeats, but an empty or
  // unknown name refuses the whole preflight. The token header, or on pairing routes the pairing
  // header, must be among them, so "content-type" alone gets 403. Methods are case-sensitive:
  // "get" is not GET.
  const std::vector<Case> cases{
      {"token alone", "/status", "GET", "x-tarnwick-token", "", 204, kAll, kTokenHeaders},
      {"capitals and spaces", "/status", "GET", "X-Tarnwick-Token , range", "", 204, kAll, kTokenHeaders},
      {"repeated names", "/files", "PATCH", "range,x-tarnwick-token,range", "", 204, kAll, kTokenHeaders},
      {"trailing comma", "/status", "GET", "x-tarnwick-token,", "", 403, "", ""},
      {"content type alone", "/status", "GET", "content-type", "", 403, "", ""},
      {"another name", "/status", "GET", "x-tarnwick-token, x-other", "", 403, "", ""},
      {"method in small letters", "/status", "get", "x-tarnwick-token", "", 403, "", ""},
      {"PUT", "/status", "PUT", "x-tarnwick-token", "", 403, "", ""},
      {"no requested headers", "/status", "GET", "", "", 403, "", ""},
      {"pairing route", "/pairing/request", "POST", "x-tarnwick-pairing, content-type", "", 204, "POST",
       kPairingHeaders},
      {"pairing route with the token header", "/pairing/request", "POST", "x-tarnwick-token", "", 403, "", ""},
      {"pairing route by GET", "/pairing/result", "GET", "x-tarnwick-pairing", "", 403, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string args = "-X OPTIONS -H 'Access-Control-Request-Method: " + c.method + "'";
    // An empty list leaves the header out, so that row tests a missing header rather than an empty
    // one.
    if (!c.headers.empty()) args += " -H 'Access-Control-Request-Headers: " + c.headers + "'";
    auto a = server.curl(args, c.path);
    EXPECT_EQ(a.status, c.status);
    expect_five_headers(a, kOrigin);
    if (c.status == 204) {
      EXPECT_EQ(a.header("access-control-allow-methods"), c.methods);
      EXPECT_EQ(a.header("access-control-allow-headers"), c.allowed);
      EXPECT_EQ(a.body, "");
    } else {
      EXPECT_EQ(a.body, kAccessDenied);
    }
    // Without max-age a browser falls back to its own short default for caching the preflight. The
    // private network header is absent because these rows do not ask for it.
    EXPECT_FALSE(a.has("access-control-max-age"));
    EXPECT_FALSE(a.has("access-control-allow-private-network"));
  }
  const std::string ask = "-X OPTIONS -H 'Access-Control-Request-Method: GET' "
                          "-H 'Access-Control-Request-Headers: x-tarnwick-token' ";
  auto granted = server.curl(ask + "-H 'Access-Control-Request-Private-Network: true'", "/status");
  EXPECT_EQ(granted.header("access-control-allow-private-network"), "true");
  // The value must be exactly "true". Any capitals cost only the extra header; the preflight
  // itself is still granted.
  auto capitals = server.curl(ask + "-H 'Access-Control-Request-Private-Network: TRUE'", "/status");
  EXPECT_EQ(capitals.status, 204);
  EXPECT_FALSE(capitals.has("access-control-allow-private-network"));
}

}  // namespace
}  // namespace quillmoor::http::testing
