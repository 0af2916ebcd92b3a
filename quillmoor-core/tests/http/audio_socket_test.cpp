/*
 * Tests the "/audio/ws" socket by running short Python WebSocket clients against a server in the
 * test process and comparing what they print. Sound goes to a virtual host, so no device is needed
 * and the output can be pumped and measured. run_client() wraps a piece of Python in a full
 * script, and the other helpers run it on a thread while the test acts on the server. The two
 * sides keep in step through files: the client creates a marker when it is ready, and the test
 * creates another when the client may go on. Tests about rates move the sockets' clock by hand, so
 * real time does not decide them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/audio_service.h"
#include "support/http_fixture.h"
#include "quillmoor/audio/host/virtual_host.h"
#include "quillmoor/audio/mixer/mixer.h"
#include "quillmoor/audio_service/service.h"
#include "quillmoor/http/audio_socket.h"

namespace quillmoor::http::testing {
namespace {

using namespace std::chrono_literals;

const std::string kDenied = "close 1008 Access denied\n";
const std::string kAuthOk = R"({"protocol":1,"type":"auth-ok"})";

// The authentication time-out is long unless a test waits it out, so that
// what a client sends, not how fast a busy machine runs it, decides.
RouterSeams socket_seams(std::chrono::milliseconds auth_timeout = 60s) {
  RouterSeams seams;
  seams.socket_auth_timeout = auth_timeout;
  auto host = audio::host::VirtualHost::create();
  // The lambda keeps its own copy of the handle, so mixers made from these seams share one host,
  // which stays alive as long as they may be made.
  seams.make_mixer = [host] { return std::make_unique<audio::AudioMixer>(host); };
  return seams;
}

// The socket permits a server holds, once its ended sessions have let go of
// theirs (a session ends a moment after its client saw the close).
std::size_t free_socket_permits(const TestServer& server) {
  // Waits at least 30 seconds before giving up, then returns the count as it is. A permit that is
  // never returned therefore shows as 7 instead of 8, not as a hanging test.
  const auto& permits = server.core().socket_permits();
  for (int i = 0; i < 30000 && permits.available() < permits.capacity(); ++i) std::this_thread::sleep_for(1ms);
  return permits.available();
}

struct Client {
  std::string token;          // the page's token, as TOKEN in the script
  bool header = false;        // sent as the token header of the upgrade
  std::filesystem::path marker;  // mark() creates it
};

// Runs a WebSocket client on "/audio/ws": `body` runs with `ws` open and may
// use the helpers; a close prints "close <code> <reason>", or "close none"
// when the connection ended without a close frame.
std::string run_client(const TestServer& server, const Client& c, const std::string& body) {
  // Gives each script its own file name. It is atomic because run_client() is also called from
  // page threads.
  static std::atomic<int> counter{0};
  const auto script = server.home() / ("client-" + std::to_string(++counter) + ".py");
  // Without a marker, mark() opens /dev/null, so a body may call it at no cost.
  const std::string marker = c.marker.empty() ? "/dev/null" : c.marker.string();
  std::ofstream out(script);
  out << "import asyncio, json, os, websockets\n"
         "TOKEN = os.environ['TOKEN']\n"
         "def show_close(e):\n"
         "    print('close', e.rcvd.code, e.rcvd.reason) if e.rcvd else print('close none')\n"
         "async def recv(ws):\n"
         "    return json.loads(await asyncio.wait_for(ws.recv(), 10))\n"
         "async def reply(ws):\n"
         "    while True:\n"
         "        m = await recv(ws)\n"
         "        if 'id' in m: return m\n"
         "async def event(ws, kind):\n"
         "    while True:\n"
         "        m = await recv(ws)\n"
         "        if m.get('type') == kind: return m\n"
         "async def until_close(ws):\n"
         "    while True: await asyncio.wait_for(ws.recv(), 10)\n"
         "def mark():\n"
         "    open('" << marker << "', 'w').close()\n"
         "async def body(ws):\n";
  // Indents the body by four spaces to make it the content of `body(ws)`. The lines keep their
  // indentation relative to each other, so loops and nested functions in it still work.
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) out << "    " << line << "\n";
  // `pass` keeps the function valid when the body is empty. Automatic pings are turned off because
  // the server counts a ping as a message: one sent before authentication closes the socket, and
  // later ones would upset the message counts. A receive may take 10 seconds and the whole client
  // 30, so a silent server ends in an error, not a hang.
  out << "    pass\n"
         "async def main():\n"
         "    headers = {'x-tarnwick-token': TOKEN} if " << (c.header ? "True" : "False") << " else {}\n"
         "    async with websockets.connect('ws://127.0.0.1:" << server.port() << "/audio/ws', origin='" << kOrigin
      << "', extra_headers=headers, max_size=None, ping_interval=None) as ws:\n"
         "        try:\n"
         "            await body(ws)\n"
         "        except websockets.ConnectionClosed as e:\n"
         "            show_close(e)\n"
         "asyncio.run(asyncio.wait_for(main(), 30))\n";
  // Flushes the script to disk before Python reads it.
  out.close();
  // Error output is merged in, so a Python traceback or a failed assert in the body appears in the
  // comparison of the calling test.
  auto result =
      quillmoor::testing::run_command("TOKEN='" + c.token + "' /usr/bin/python3 '" + script.string() + "' 2>&1");
  std::filesystem::remove(script);
  return result.out;
}

TEST(HttpAudioSocket, FirstMessageMustAuthenticateWithinTheTimeOut) {
  {
    TestServer server(false, socket_seams(300ms));
    const std::string token = server.pair(kOrigin);
    // The 300 ms time-out is far below the client's 10 second wait for a message, so it is the
    // server that ends this socket.
    EXPECT_EQ(run_client(server, Client{token, false, {}}, "await until_close(ws)"), kDenied) << "nothing sent";
    EXPECT_EQ(free_socket_permits(server), 8u);
  }
  // Refused at once: the client gives up on an answer after 10 s, long before the time-out.
  TestServer server(false, socket_seams());
  const std::string token = server.pair(kOrigin);
  struct Case {
    std::string what, body, expected;
  };
  // The outer parentheses let a case append .ljust(n), which pads the message with spaces. JSON
  // allows trailing white space, so the 4,096 and 4,097 byte cases differ in length alone: the
  // first is accepted, the second refused.
  const std::string auth = "(json.dumps({'type': 'auth', 'token': TOKEN}))";
  const std::vector<Case> cases{
      {"binary", "await ws.send(b'x')\nawait until_close(ws)", kDenied},
      {"ping", "await ws.ping()\nawait until_close(ws)", kDenied},
      {"4,097 bytes", "await ws.send(" + auth + ".ljust(4097))\nawait until_close(ws)", kDenied},
      {"extra key", "await ws.send(json.dumps({'type': 'auth', 'token': TOKEN, 'x': 1}))\nawait until_close(ws)",
       kDenied},
      {"type in capitals", "await ws.send(json.dumps({'type': 'Auth', 'token': TOKEN}))\nawait until_close(ws)",
       kDenied},
      {"wrong token", "await ws.send(json.dumps({'type': 'auth', 'token': 'a' * 64}))\nawait until_close(ws)",
       kDenied},
      {"not JSON", "await ws.send('auth')\nawait until_close(ws)", kDenied},
      {"exactly 4,096 bytes", "await ws.send(" + auth + ".ljust(4096))\nprint(await ws.recv())",
       kAuthOk + "\n"},
      {"array form", "await ws.send(json.dumps(['auth', TOKEN]))\nprint(await ws.recv())", kAuthOk + "\n"},
  };
  // The nine cases run one after another on a server with eight permits, so the last would be
  // turned away if closed sockets kept theirs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_client(server, Client{token, false, {}}, c.body), c.expected);
  }
  EXPECT_EQ(free_socket_permits(server), 8u);
}

TEST(HttpAudioSocket, TokenHeaderRequestsRepliesAndEvents) {
  TestServer server(false, socket_seams());
  const std::string token = server.pair(kOrigin);
  // With the token in the upgrade header, auth-ok arrives without an auth message being sent. An
  // unknown type gets an error reply and leaves the socket open, while text that is not JSON
  // closes it. The replies to 1, 2 and 4 are read with reply(), which skips events that may come
  // in between.
  const std::string body = R"(print(await ws.recv())
await ws.send(json.dumps({'id': 1, 'type': 'session.create', 'payload': {'sampleRate': 48000}}))
r = await reply(ws)
print(r['id'], r['ok'], 'sessionId' in r['result'])
await ws.send(json.dumps({'id': 2, 'type': 'no.such.type'}))
r = await reply(ws)
print(r['id'], r['ok'], r['code'])
await ws.send(json.dumps({'id': 3, 'type': 'subscribe.state'}))
print(await ws.recv())
e = await event(ws, 'state')
print('state', e['payload']['sampleRate'])
await ws.send(json.dumps({'id': 4, 'type': 'subscribe.meters', 'payload': {}}))
print(await reply(ws))
await event(ws, 'meters')
print('meters')
await ws.send('not json')
await until_close(ws))";
  // Reply 3 is printed as it came over the wire, hence the JSON spelling; reply 4 was parsed first
  // and appears as a Python dict.
  EXPECT_EQ(run_client(server, Client{token, true, {}}, body), kAuthOk +
                                                          "\n1 True True\n"
                                                          "2 False invalid_request\n"
                                                          R"({"id":3,"ok":true})"
                                                          "\nstate 48000\n{'id': 4, 'ok': True}\nmeters\n" +
                                                          kDenied);
}

// The test side acts once the page's loop runs, then the client waits for the end.
std::string act_during_session(const TestServer& server, const std::string& token, const std::function<void()>& act) {
  // The name is fixed, so a test that calls this twice has to remove the file in between.
  // Otherwise the second wait would end at once, before the new page is connected.
  const auto marker = server.home() / "running";
  std::string output;
  std::thread page([&] {
    output = run_client(server, {token, true, marker}, R"(await ws.recv()
await ws.send(json.dumps({'id': 1, 'type': 'subscribe.state'}))
await reply(ws)
mark()
await until_close(ws))");
  });
  for (int i = 0; i < 30000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(1ms);
  act();
  // `output` is written on the page thread and may be read only after this join.
  page.join();
  return output;
}

TEST(HttpAudioSocket, StopAndRevocationEndTheSession) {
  TestServer server(false, socket_seams());
  const std::string token = server.pair(kOrigin);
  // The user's stop is a normal close, told apart from a failure.
  EXPECT_EQ(act_during_session(server, token, [&] { server.core().stop_audio(); }), "close 1000 \n");
  std::filesystem::remove(server.home() / "running");
  // Comes last because the token was paired for this origin: once it is revoked, no further page
  // can use it.
  EXPECT_EQ(act_during_session(server, token, [&] { ASSERT_TRUE(server.core().revoke_origin(kOrigin)); }), kDenied);
  EXPECT_EQ(free_socket_permits(server), 8u);
}

TEST(HttpAudioSocket, StopWhileTheMicrophonePromptWaitsAnswersTheRecordingThenCloses) {
  TestServer server(false, socket_seams());
  const std::string token = server.pair(kOrigin);
  std::string output;
  std::thread page([&] {
    // The reply to recording.start is held back while the prompt is open, so the client sits in
    // reply() until the test stops the audio.
    output = run_client(server, {token, true, {}}, R"(await ws.recv()
await ws.send(json.dumps({'id': 1, 'type': 'session.create', 'payload': {'sampleRate': 48000}}))
print((await reply(ws))['ok'])
await ws.send(json.dumps({'id': 2, 'type': 'recording.start', 'payload': {'trackId': 'mic'}}))
r = await reply(ws)
print(r['id'], r['ok'], r['code'], r['error'])
await until_close(ws))");
  });
  // The prompt the window would show.
  auto prompt = [&] { return server.core().snapshot()["audio"]["request"]; };
  // Stopping before the prompt exists would test a different case, so the test first waits for it
  // to show up in the snapshot.
  for (int i = 0; i < 30000 && prompt().is_null(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(prompt().is_object());
  server.core().stop_audio();
  page.join();
  // The order of the lines is part of the check: the pending recording is answered with a denial
  // before the close frame is sent.
  EXPECT_EQ(output, "True\n2 False invalid_request Microphone request denied\nclose 1000 \n");
  EXPECT_TRUE(prompt().is_null());
  EXPECT_EQ(server.core().snapshot()["audio"]["running"], false);
  EXPECT_EQ(free_socket_permits(server), 8u);
}

// A page that opens a session, sends `calls` (awaits of `call(i, type,
// payload)`, which prints each reply) and then waits while the test pumps
// 40 buffers of the session's output.
struct Heard {
  std::string replies;
  // Interleaved samples of two channels; the tests read every second one, which is the first
  // channel.
  std::vector<float> out;
};

// `prepare` runs once the server is up and the page paired, so it can store a file for that token
// first. It returns the Python lines that make the calls.
template <class Prepare>
Heard play_over_socket(Prepare prepare) {
  auto host = audio::host::VirtualHost::create();
  RouterSeams seams = socket_seams();
  // Replaces the mixer factory of socket_seams() with one on a host this function also holds, as
  // pump() below must reach the host the session plays to.
  seams.make_mixer = [host] { return std::make_unique<audio::AudioMixer>(host); };
  TestServer server(false, seams);
  const std::string token = server.pair(kOrigin);
  const std::string calls = prepare(server, token);
  const auto marker = server.home() / "noted";
  const auto done = server.home() / "heard";
  Heard heard;
  std::thread page([&] {
    // mark() comes after the last reply, so the notes are in place when the test starts to pump.
    // The client then stays in its body until the second file appears, because leaving it would
    // close the socket and end the session.
    heard.replies = run_client(server, {token, true, marker}, R"(await ws.recv()
async def call(i, kind, payload):
    await ws.send(json.dumps({'id': i, 'type': kind, 'payload': payload}))
    r = await reply(ws)
    print(kind, r['ok'], r.get('result'))
await call(1, 'session.create', {'sampleRate': 48000})
)" + calls + R"(
mark()
while not os.path.exists(')" + done.string() + R"('): await asyncio.sleep(0.01))");
  });
  for (int i = 0; i < 30000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(1ms);
  // 40 buffers of 256 frames are 10,240 frames, or 0.213 seconds at 48 kHz.
  heard.out = host->pump(40);
  std::ofstream(done).close();
  page.join();
  return heard;
}

TEST(HttpAudioSocket, ASamplerNoteSentOverTheSocketSounds) {
  // The file is stored under the hash of the token the page connects with, so the session can load
  // it by the wavPath that insert() returns.
  const Heard heard = play_over_socket([](TestServer& server, const std::string& token) {
    auto stored = server.core().audio().files.insert(server.core(), kOrigin, security::hash(token), "tone.wav",
                                                     test::sox_wav(server.home(), "-r 48000 -c 1 -b 16", "synth 1 sine 440"));
    EXPECT_TRUE(stored);
    const std::string wav = stored ? std::string((*stored)["wavPath"]) : "";
    return R"(await call(2, 'synth.track.create', {'trackId': 's', 'synthType': 'sampler'})
await call(3, 'sampler.sample.load', {'trackId': 's', 'wavPath': ')" + wav + R"('})
await call(4, 'synth.params', {'trackId': 's', 'params': {'volume': 1.2, 'root_note': 60}})
await call(5, 'synth.noteOn', {'trackId': 's', 'midiNote': 72, 'velocity': 1}))";
  });
  // `matched` counts the parameters the synth knows: volume and root_note make 2.
  EXPECT_EQ(heard.replies,
            "session.create True {'sessionId': 'sess-1'}\n"
            "synth.track.create True None\n"
            "sampler.sample.load True None\n"
            "synth.params True {'matched': 2}\n"
            "synth.noteOn True None\n");
  const auto& out = heard.out;
  float peak = 0;
  std::size_t crossings = 0;
  // Starts at 2 because each step looks back one frame, which is two samples. A crossing is a
  // negative sample followed by one at or above zero, so a sine gives one for each period.
  for (std::size_t i = 2; i < out.size(); i += 2) {
    peak = std::max(peak, std::fabs(out[i]));
    crossings += out[i - 2] < 0 && out[i] >= 0;
  }
  EXPECT_GT(peak, 0.3f);
  // Root 60 played as note 72: the 440 Hz tone an octave up, 880 rises in 40 buffers (0.213 s).
  EXPECT_NEAR(double(crossings), 880 * 40 * 256 / 48000.0, 4);
}

TEST(HttpAudioSocket, AWarmBassPresetAndNoteSentOverTheSocketSound) {
  const Heard heard = play_over_socket([](TestServer&, const std::string&) {
    return std::string(R"(await call(2, 'synth.track.create', {'trackId': 'b', 'synthType': 'warmbass'})
await call(3, 'synth.params', {'trackId': 'b', 'params': {'preset': 3}})
await call(4, 'synth.noteOn', {'trackId': 'b', 'midiNote': 45, 'velocity': 1}))");
  });
  EXPECT_EQ(heard.replies,
            "session.create True {'sessionId': 'sess-1'}\n"
            "synth.track.create True None\n"
            "synth.params True {'matched': 1}\n"
            "synth.noteOn True None\n");
  float peak = 0;
  // Loudness alone is checked here, unlike the sampler test, which also measures the pitch.
  for (std::size_t i = 0; i < heard.out.size(); i += 2) peak = std::max(peak, std::fabs(heard.out[i]));
  EXPECT_GT(peak, 0.1f);
}

TEST(HttpAudioSocket, UpgradeRefusals) {
  TestServer server(false, socket_seams());
  const std::string token = server.pair(kOrigin);
  // --max-time ends curl in case the upgrade is accepted, since the connection would then stay
  // open.
  const std::string upgrade =
      "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' --max-time 20";
  // Takes permits until none is left, so the loop needs no knowledge of how many there are. They
  // stay taken as long as the vector holds them.
  std::vector<runtime::Permit> taken;
  while (auto permit = server.core().socket_permits().try_acquire()) taken.push_back(std::move(*permit));
  auto busy = server.curl(upgrade, "/audio/ws");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, R"({"code":"busy","error":"Too many requests"})");
  expect_five_headers(busy, kOrigin);
  // Gives the permits back; the requests below have to fail for reasons of their own, and the last
  // check expects all eight to be free.
  taken.clear();

  // Not an upgrade: the framework's own refusal, no permit taken.
  auto plain = server.curl("", "/audio/ws");
  EXPECT_EQ(plain.status, 400);
  expect_five_headers(plain, kOrigin);
  // A version other than 13 is answered with 426, Upgrade Required, and takes no permit either.
  auto old_version = server.curl("-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 8' "
                                 "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='",
                                 "/audio/ws");
  EXPECT_EQ(old_version.status, 426);
  EXPECT_EQ(server.core().socket_permits().available(), 8u);
}

// Advances the sockets' clock by `step`, `times` times, waiting each time
// until the loop has taken the tick.
void tick(SocketTicks& ticks, std::chrono::steady_clock::duration step, int times = 1) {
  // Subscribed before the first advance, so a tick that is taken quickly still wakes the wait.
  auto taken = ticks.taken().subscribe();
  for (int i = 0; i < times; ++i) {
    // Read before the clock moves: were it read afterwards, a tick already taken would be missed
    // and the wait would not end. The steps go one at a time because the loop has to see each of
    // them, not one large jump.
    const auto before = ticks.taken().value();
    ticks.advance(step);
    while (ticks.taken().value() == before) taken.wait();
  }
}

// Runs the page's `body` on a thread; once it calls mark(), `act` runs and
// then the file `go` appears, which the body may wait for. A client that
// ends without marking skips `act`.
std::string with_page(const TestServer& server, const std::string& token, const std::string& body,
                      const std::function<void()>& act) {
  // A fresh marker name for each call, so a file left by an earlier page is not mistaken for this
  // one's.
  static std::atomic<int> counter{0};
  const auto marker = server.home() / ("marked-" + std::to_string(++counter));
  // Lets the wait below end when the client fails before it marks; the output then shows what went
  // wrong.
  std::atomic<bool> ended{false};
  std::string output;
  std::thread page([&] {
    output = run_client(server, {token, true, marker}, body);
    ended = true;
  });
  while (!ended && !std::filesystem::exists(marker)) std::this_thread::sleep_for(1ms);
  // tick() waits for a socket's loop to take the tick, so running `act` after the client has gone
  // could wait for something that no longer happens.
  if (!ended) act();
  // Created even when `act` was skipped. The name is fixed, so a body that waits for it works once
  // per server.
  std::ofstream(server.home() / "go").close();
  page.join();
  return output;
}

// The test and the server share one clock object, so advancing it here moves the time the sockets
// see.
RouterSeams ticked_seams(const std::shared_ptr<SocketTicks>& ticks) {
  RouterSeams seams = socket_seams();
  seams.audio_ticks = ticks;
  return seams;
}

TEST(HttpAudioSocket, TicksPaceStateAndMetersEvents) {
  auto ticks = std::make_shared<SocketTicks>();
  TestServer server(false, ticked_seams(ticks));
  const std::string token = server.pair(kOrigin);
  // The page counts after the ticks are over: the events wait in its connection, and the reply to
  // request 4 marks the end of them. Three ticks make 99 ms, just short of the 100 ms that state
  // needs, which is why it comes with the fourth.
  const std::string body = R"(await ws.recv()
for i, kind, payload in [(1, 'session.create', {'sampleRate': 48000}), (2, 'subscribe.state', {}),
                         (3, 'subscribe.meters', {})]:
    await ws.send(json.dumps({'id': i, 'type': kind, 'payload': payload}))
    r = await reply(ws)
    assert r['ok'], r
mark()
while not os.path.exists(')" + (server.home() / "go").string() + R"('): await asyncio.sleep(0.01)
await ws.send(json.dumps({'id': 4, 'type': 'transport.stop'}))
counts = {}
while True:
    m = await recv(ws)
    if m.get('id') == 4: break
    counts[m['type']] = counts.get(m['type'], 0) + 1
print(counts.get('state', 0), counts.get('meters', 0)))";
  // Twelve ticks of 33 ms: state needs 100 ms since the last (ticks 4, 8, 12),
  // meters at 30 a second need 1/30 s (every second tick).
  EXPECT_EQ(with_page(server, token, body, [&] { tick(*ticks, kAudioTick, 12); }), "3 6\n");
}

TEST(HttpAudioSocket, TheMessageAfterTheTwoHundredFortiethInAWindowIsRefused) {
  auto ticks = std::make_shared<SocketTicks>();
  TestServer server(false, ticked_seams(ticks));
  const std::string token = server.pair(kOrigin);
  // Pings count like any message; the 240th is still answered. The clock
  // stands still, so the whole exchange lies in one window.
  const std::string body = R"(await ws.recv()
for i in range(239): await ws.ping()
await ws.send(json.dumps({'id': 1, 'type': 'subscribe.state'}))
print(await reply(ws))
await ws.ping()
await until_close(ws))";
  // This body does not call mark(), so with_page() returns when the client ends and the empty
  // `act` is not run.
  EXPECT_EQ(with_page(server, token, body, [] {}), "{'id': 1, 'ok': True}\n" + kDenied);
}

TEST(HttpAudioSocket, TheCountingWindowRestartsAtTheFirstTickASecondOn) {
  auto ticks = std::make_shared<SocketTicks>();
  TestServer server(false, ticked_seams(ticks));
  const std::string token = server.pair(kOrigin);
  // Each request is answered before the next is sent, so all 240 are known to be counted when the
  // page marks. It sends nothing more until the clock has moved.
  const std::string body = R"(await ws.recv()
async def requests(n):
    for i in range(n):
        await ws.send(json.dumps({'id': i, 'type': 'unsubscribe.state'}))
        assert (await reply(ws))['ok']
await requests(240)
mark()
while not os.path.exists(')" + (server.home() / "go").string() + R"('): await asyncio.sleep(0.01)
await requests(240)
print('second window full')
await ws.send(json.dumps({'id': 0, 'type': 'unsubscribe.state'}))
await until_close(ws))";
  // After the second step the window is 1.033 seconds old and starts afresh.
  const auto next_window = [&] {
    tick(*ticks, kAudioTick);  // not a second old yet: the count stays
    tick(*ticks, std::chrono::seconds(1));
  };
  // Without the restart, the first request after the pause would be the 241st and close the
  // socket. With it another 240 are answered, and the one after them is refused.
  EXPECT_EQ(with_page(server, token, body, next_window), "second window full\n" + kDenied);
}

// Does not use run_client(), which opens a single connection.
TEST(HttpAudioSocket, EightSocketsAreAdmittedAndTheNinthRefused) {
  TestServer server(false, socket_seams());
  const std::string token = server.pair(kOrigin);
  const auto script = server.home() / "nine.py";
  // The sockets are kept in a list so that they stay open and hold their permits. The ninth is
  // refused during the HTTP upgrade, so the client raises InvalidStatusCode and there is no close
  // frame to print.
  std::ofstream(script) << "import asyncio, websockets\n"
                           "async def main():\n"
                           "    url = 'ws://127.0.0.1:" << server.port() << "/audio/ws'\n"
                           "    headers = {'x-tarnwick-token': '" << token << "'}\n"
                           "    open_ = []\n"
                           "    for i in range(8):\n"
                           "        ws = await websockets.connect(url, origin='" << kOrigin << "', extra_headers=headers)\n"
                           "        print(await asyncio.wait_for(ws.recv(), 10))\n"
                           "        open_.append(ws)\n"
                           "    try:\n"
                           "        await websockets.connect(url, origin='" << kOrigin << "', extra_headers=headers)\n"
                           "        print('ninth admitted')\n"
                           "    except websockets.InvalidStatusCode as e:\n"
                           "        print('ninth', e.status_code)\n"
                           "    for ws in open_: await ws.close()\n"
                           "asyncio.run(asyncio.wait_for(main(), 30))\n";
  const auto result = quillmoor::testing::run_command("/usr/bin/python3 '" + script.string() + "' 2>&1");
  std::string expected;
  // One auth-ok line for each admitted socket; the status of the ninth follows.
  for (int i = 0; i < 8; ++i) expected += kAuthOk + "\n";
  EXPECT_EQ(result.out, expected + "ninth 429\n");
}

}  // namespace
}  // namespace quillmoor::http::testing
