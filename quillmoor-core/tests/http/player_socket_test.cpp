/*
 * Checks who may open a player or audio socket, how many may be open at once, and what a page
 * receives when it is admitted or refused. Most checks run a short Python script against a test
 * server and compare its printed lines with the expected text, so the strings here must match that
 * output exactly. Refusals come in two forms: an HTTP status while the socket is being opened, or
 * a close code once it is open.
 */
#include <gtest/gtest.h>


#include "support/ws_client.h"
#include "quillmoor/audio/host/virtual_host.h"
#include "quillmoor/audio/mixer/mixer.h"

namespace quillmoor::http::testing {
namespace {

using namespace std::chrono_literals;

const std::string kAuthOk = R"({"protocol":1,"type":"auth-ok"})";
const std::string kDenied = "close 1008 Player access denied";
// What an admitted page gets from a core without a player program.
const std::string kUnavailable =
    R"({"code":"player_unavailable","error":"Quillmoor player helper is not installed","type":"error"})"
    "\nclose none\n";

// Each test picks its own authentication time-out: long where silent sockets must stay open, short
// where the time-out is what is tested. The mixers run on a virtual host, which the lambda
// captures, so every mixer made from these seams shares that one host.
RouterSeams seams(std::chrono::steady_clock::duration auth_timeout) {
  RouterSeams s;
  s.socket_auth_timeout = auth_timeout;
  auto host = audio::host::VirtualHost::create();
  s.make_mixer = [host] { return std::make_unique<audio::AudioMixer>(host); };
  return s;
}

std::string run_script(const TestServer& server, const std::string& token, const std::string& body) {
  return run_ws_script(server, token, body);
}

TEST(HttpPlayerSocket, EightSocketsOfBothKindsFillTheLimit) {
  // Player sockets without a token wait for their first message meanwhile.
  TestServer server(/*player=*/true, seams(60s), {}, /*with_api=*/true);
  const std::string token = server.pair(kOrigin);
  // Four rounds of one audio and one player socket make eight. They are entered without "async
  // with", so they stay open until the last line closes them. A ninth of either kind must then be
  // refused with 429 during the handshake, with the headers that let the page read the answer.
  const std::string out = run_script(server, token,
                                     "open = []\n"
                                     "for i in range(4):\n"
                                     "    a = await connect(AUDIO, True).__aenter__()\n"
                                     "    await a.recv()\n"
                                     "    open.append(a)\n"
                                     "    open.append(await connect(PLAYER, False).__aenter__())\n"
                                     "for url in (PLAYER, AUDIO):\n"
                                     "    try:\n"
                                     "        await connect(url, True).__aenter__()\n"
                                     "        print('admitted')\n"
                                     "    except websockets.InvalidStatusCode as e:\n"
                                     "        print(e.status_code, e.headers.get('access-control-allow-origin'),\n"
                                     "              e.headers.get('cache-control'))\n"
                                     "for ws in open: await ws.close()\n");
  EXPECT_EQ(out, "429 https://tarnwick.app no-store\n429 https://tarnwick.app no-store\n");
}

TEST(HttpPlayerSocket, AuthenticationThenAuthOk) {
  TestServer server(/*player=*/true, seams(300ms), {}, /*with_api=*/true);
  const std::string token = server.pair(kOrigin);
  // A Python expression, evaluated in the script. Padding it with spaces to 4,097 characters
  // leaves valid JSON with the right token, so only its size can be the reason for refusal;
  // encode() turns the same text into a binary message.
  const std::string auth = "json.dumps({'type': 'auth', 'token': TOKEN})";
  struct Case {
    std::string what;
    bool header;
    std::string send;
    std::string want;
  } cases[] = {
      {"token header", true, "", kAuthOk + "\n" + kUnavailable},
      {"auth message", false, "await ws.send(" + auth + ")", kAuthOk + "\n" + kUnavailable},
      {"nothing sent", false, "", kDenied + "\n"},
      {"4,097 bytes", false, "await ws.send(" + auth + ".ljust(4097))", kDenied + "\n"},
      {"binary", false, "await ws.send(" + auth + ".encode())", kDenied + "\n"},
      {"wrong token", false, "await ws.send(json.dumps({'type': 'auth', 'token': 'a' * 64}))", kDenied + "\n"},
  };
  for (const auto& c : cases) {
    // The case's statement becomes the indented body of "async with"; "pass" stands in when
    // nothing is sent, and the 300 ms time-out then closes the socket.
    const std::string body = std::string("async with connect(PLAYER, ") + (c.header ? "True" : "False") +
                             ") as ws:\n    " + (c.send.empty() ? "pass" : c.send) + "\n    await closed(ws)\n";
    EXPECT_EQ(run_script(server, token, body), c.want) << c.what;
  }
  // A token header that no longer names a pairing gets no "auth-ok".
  ASSERT_TRUE(server.core().revoke_origin(kOrigin));
  EXPECT_EQ(run_script(server, token,
                       "try:\n"
                       "    async with connect(PLAYER, True) as ws: await closed(ws)\n"
                       "except websockets.InvalidStatusCode as e:\n"
                       "    print(e.status_code)\n"),
            "403\n");
}

TEST(HttpPlayerSocket, RequestThatIsNoUpgradeGetsTheFrameworksRefusal) {
  TestServer server(/*player=*/true);
  const std::string token = server.pair(kOrigin);
  auto plain = server.get("/", token);
  EXPECT_EQ(plain.status, 400);
  expect_five_headers(plain, kOrigin);
  // The refused request gives its place back: all eight permits are free.
  EXPECT_EQ(server.core().socket_permits().available(), 8u);
}

}  // namespace
}  // namespace quillmoor::http::testing
