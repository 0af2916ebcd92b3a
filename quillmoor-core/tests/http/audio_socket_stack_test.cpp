// Audio sockets and health checks of several pages at once, on a real
// PulseAudio started by the test: the engine's device layer is shared by all
// of them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "../../../quillmoor-audio/tests/sound_servers.h"
#include "support/http_fixture.h"
#include "support/audio_page.h"

namespace quillmoor::http::testing {
namespace {

namespace st = quillmoor::audio::sound_testing;

TEST(HttpAudioSocketStack, PagesOpeningSessionsTogetherWhileHealthIsPolledAreAllAnswered) {
  st::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  TestServer server;
  const std::string token = server.pair(kOrigin);
  const auto script = server.home() / "pages.py";
  // Four pages create and destroy a session ten times each, all at the same
  // moment; one of them keeps a note playing between its cycles. Two pollers
  // ask for the health meanwhile. The one session of the app goes to one page
  // at a time, the others are told "busy".
  std::ofstream(script) << "import asyncio, json, urllib.request, websockets\n"
                           "URL = 'ws://127.0.0.1:" << server.port() << "/audio/ws'\n"
                           "HEALTH = 'http://127.0.0.1:" << server.port() << "/audio/health'\n"
                           "TOKEN = '" << token << "'\n"
                           "ORIGIN = '" << kOrigin << "'\n"
                           R"(WAIT = 120
odd = []
async def recv(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), WAIT))
async def reply(ws):
    while True:
        m = await recv(ws)
        if 'id' in m: return m
async def page(n):
    answered = 0
    created = 0
    async with websockets.connect(URL, origin=ORIGIN, extra_headers={'x-tarnwick-token': TOKEN},
                                  ping_interval=None) as ws:
        await recv(ws)
        for c in range(10):
            await ws.send(json.dumps({'id': 10 * c + 1, 'type': 'session.create', 'payload': {}}))
            r = await reply(ws)
            answered += 1
            if r['ok']:
                created += 1
                if n == 0:
                    for i, (t, p) in enumerate([('synth.track.create', {'trackId': 'lead', 'synthType': 'fm'}),
                                                ('synth.noteOn', {'trackId': 'lead', 'midiNote': 69, 'velocity': 0.8}),
                                                ('transport.play', {})]):
                        await ws.send(json.dumps({'id': 10 * c + 2 + i, 'type': t, 'payload': p}))
                        s = await reply(ws)
                        answered += 1
                        if not s['ok']: odd.append((n, t, s))
                    await asyncio.sleep(0.05)
            elif r.get('code') != 'busy':
                odd.append((n, 'session.create', r))
            await ws.send(json.dumps({'id': 10 * c + 9, 'type': 'session.destroy'}))
            r = await reply(ws)
            answered += 1
            if not r['ok']: odd.append((n, 'session.destroy', r))
    return answered, created
def health():
    request = urllib.request.Request(HEALTH, headers={'x-tarnwick-token': TOKEN, 'Origin': ORIGIN})
    return json.loads(urllib.request.urlopen(request, timeout=WAIT).read())['available']
async def poll(done):
    calls = 0
    while not done.is_set() or calls == 0:
        if not await asyncio.to_thread(health): odd.append(('health', calls))
        calls += 1
    return calls
async def main():
    done = asyncio.Event()
    pollers = [asyncio.create_task(poll(done)) for _ in range(2)]
    pages = await asyncio.gather(*(page(n) for n in range(4)))
    done.set()
    await asyncio.gather(*pollers)
    print('replies', sum(a for a, _ in pages) - sum(3 for a, c in pages[:1] for _ in range(c)))
    print('some session', sum(c for _, c in pages) > 0)
    print('odd', odd)
asyncio.run(main())
)";
  const auto result = quillmoor::testing::run_command("/usr/bin/python3 '" + script.string() + "' 2>&1");
  EXPECT_EQ(result.out, "replies 80\nsome session True\nodd []\n");
  // The app still serves, and the device is still there for the next page.
  const auto health = server.curl("-H 'x-tarnwick-token: " + token + "' ", "/audio/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find(R"("available":true)"), std::string::npos) << health.body;
}

// A music page reloads: its socket closes with a session playing and no
// "session.destroy", and the reloaded page's socket asks for a session
// right after that close (well within 200 ms). It gets one, every time.
TEST(HttpAudioSocketStack, AReloadedPageGetsTheSessionOfItsClosedSocketAtOnce) {
  st::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  TestServer server;
  const std::string token = server.pair(kOrigin);
  const auto script = server.home() / "reload.py";
  std::ofstream(script) << "import asyncio, json, sys, time, websockets\n"
                           "URL = 'ws://127.0.0.1:" << server.port() << "/audio/ws'\n"
                           "TOKEN = '" << token << "'\n"
                           "ORIGIN = '" << kOrigin << "'\n"
                           R"(async def reply(ws):
    while True:
        m = json.loads(await asyncio.wait_for(ws.recv(), 60))
        if 'id' in m: return m
def connect():
    return websockets.connect(URL, origin=ORIGIN, extra_headers={'x-tarnwick-token': TOKEN}, ping_interval=None)
async def main():
    old = await connect().__aenter__()
    await old.recv()
    for reload in range(5):
        for i, (t, p) in enumerate([('session.create', {}), ('synth.track.create', {'trackId': 'lead', 'synthType': 'fm'}),
                                    ('synth.noteOn', {'trackId': 'lead', 'midiNote': 69, 'velocity': 0.8}),
                                    ('transport.play', {})]):
            await old.send(json.dumps({'id': i + 1, 'type': t, 'payload': p}))
            r = await reply(old)
            if not r['ok']: print(reload, t, r)
        await old.close()
        closed = time.monotonic()
        new = await connect().__aenter__()
        await new.recv()
        await new.send(json.dumps({'id': 1, 'type': 'session.create', 'payload': {}}))
        asked = time.monotonic() - closed
        r = await reply(new)
        print('created' if r['ok'] else r)
        if asked >= 0.2: print('asked %.3f s after the close' % asked, file=sys.stderr)
        await new.send(json.dumps({'id': 2, 'type': 'session.destroy'}))
        await reply(new)
        old = new
    await old.close()
asyncio.run(main())
)";
  // Its timing goes to the log: a machine too busy to ask within 200 ms
  // makes the case weaker, not different.
  const auto result = quillmoor::testing::run_command("/usr/bin/python3 '" + script.string() + "'");
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "created\n";
  EXPECT_EQ(result.out, expected);
}

// The app ends while a page plays through its audio socket: the socket's
// worker is stopped and joined on the way out, so its engine has let go of
// the sound server's stream by the time the server is gone.
TEST(HttpAudioSocketStack, EndingTheServerWithASessionPlayingJoinsItsWorker) {
  st::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  std::optional<TestServer> server(std::in_place);
  const std::string token = server->pair(kOrigin);
  const std::string url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/audio/ws";
  quillmoor::test::AudioPage page(server->home(), url, kOrigin, token, quillmoor::test::AudioPage::kPlayNote);
  ASSERT_TRUE(page.started());
  ASSERT_EQ(page.line(), "playing\n");
  EXPECT_GE(quillmoor::test::audio_worker_threads(), 1);  // the engine's own threads take the name too
  EXPECT_NE(quillmoor::testing::run_command("pactl list short sink-inputs").out, "");

  server.reset();
  EXPECT_EQ(quillmoor::test::audio_worker_threads(), 0);
  EXPECT_EQ(quillmoor::testing::run_command("pactl list short sink-inputs").out, "");
  EXPECT_EQ(page.line(), "close none\n");
  EXPECT_EQ(page.wait(), 0);
}

}  // namespace
}  // namespace quillmoor::http::testing
