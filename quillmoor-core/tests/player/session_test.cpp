#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <cstdlib>
#include <thread>

#include "quillmoor/fs/work_folder.h"
#include "quillmoor/player/state.h"
#include "quillmoor/runtime/inbox.h"
#include "support/sanitizer.h"
#include "support/ws_client.h"

namespace quillmoor::http::testing {
namespace {

using namespace std::chrono_literals;

const std::string kAuthOk = R"({"protocol":1,"type":"auth-ok"})";
const std::string kHello =
    R"({"build":"quillmoor-player-2","gpu":"fake gpu","protocol":3,"type":"hello","version":"0.1.0"})";
const std::string kStopped =
    R"({"code":"player_stopped","error":"Native player stopped. Enable it again to restart.","type":"error"})";
const std::string kDenied = "close 1008 Player access denied";
const std::string kEnd = kStopped + "\n" + kDenied + "\n";

std::string state(int t) { return R"({"playing":false,"t":)" + std::to_string(t) + R"(,"type":"state"})"; }

// Connects with the token header and shows auth-ok, hello and the first state.
const std::string kOpen =
    "async with connect(PLAYER, True) as ws:\n"
    "    for i in range(3): show(await ws.recv())\n";
const std::string kStarted = kAuthOk + "\n" + kHello + "\n" + state(0) + "\n";

const std::string kProject =
    R"({"type":"project","project":{"id":"p","name":"n","settings":{"width":320,"height":240,"fps":30},)"
    R"("timeline":{"tracks":[{"id":"t","clips":[{"id":"c","startTime":0,"duration":2}]}]}}})";

// The session's player is the fake; every test sets the fake's mode.
class NativeSession : public ::testing::Test {
 protected:
  // `on_chunk`, when set, runs on the staging thread after each copied chunk.
  // Sources are copied, chunk by chunk, while `copies` holds.
  static RouterSeams seams(const std::shared_ptr<std::function<void()>>& on_chunk,
                           const std::shared_ptr<bool>& copies) {
    RouterSeams s;
    s.socket_auth_timeout = 500ms;
    s.player.staging.after_chunk = [on_chunk](std::uint64_t) {
      if (*on_chunk) (*on_chunk)();
    };
    s.player.staging.copy_only = [copies] { return *copies; };
    return s;
  }
  void SetUp() override {
    // As in the app: a write to a player that closed its input must fail, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    mode("");
  }
  void TearDown() override { unsetenv("QUILLMOOR_FAKE_MODE"); }

  void mode(const std::string& m) {
    setenv("QUILLMOOR_FAKE_MODE", m.c_str(), 1);
    setenv("QUILLMOOR_FAKE_LOG", log_path().c_str(), 1);
  }
  std::filesystem::path log_path() const { return server.home() / "fake.log"; }
  std::string fake_log() const { return quillmoor::test::read_file(log_path()); }

  std::string script(const std::string& body) { return run_ws_script(server, token, body); }

  // Waits until the last session has let go of everything: its socket permit
  // is the last thing given back. Then nothing of it may be left; only
  // `kept`, when given, may stay in "player-temp".
  void expect_ended(const std::string& kept = {}) {
    for (int i = 0; i < 3000 && server.core().socket_permits().available() != 8; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.core().socket_permits().available(), 8u);
    EXPECT_FALSE(server.core().player().running());
    const auto temp = server.data_dir() / "player-temp";
    if (std::filesystem::exists(temp)) {
      for (const auto& e : std::filesystem::directory_iterator(temp)) EXPECT_EQ(e.path().filename(), kept) << e.path();
    }
  }

  // Opens a session, sends `first`, and once its answer arrived makes
  // `change`. Gives what the page saw after the start: to the session's end
  // when `ends`, else the answer to a seek sent after the change.
  std::string after_change(const std::string& first, const std::function<void()>& change, bool ends) {
    const auto ready = server.home() / "page-ready";
    const auto changed = server.home() / "changed";
    std::filesystem::remove(ready);
    std::filesystem::remove(changed);
    std::thread changer([&] {
      for (int i = 0; i < 9000 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(10ms);
      change();
      quillmoor::test::write_file(changed, "");
    });
    std::string out = script(kOpen +
                             "    await ws.send('" + first + "')\n"
                             "    show(await ws.recv())\n"
                             "    open('" + ready.string() + "', 'w').close()\n"
                             "    while not os.path.exists('" + changed.string() + "'): await asyncio.sleep(0.01)\n" +
                             (ends ? "    await closed(ws)\n"
                                   : "    await ws.send(json.dumps({'type': 'seek', 't': 1}))\n"
                                     "    show(await ws.recv())\n"));
    changer.join();
    EXPECT_TRUE(out.starts_with(kStarted)) << out;
    return out.substr(std::min(out.size(), kStarted.size()));
  }

  std::shared_ptr<std::function<void()>> on_chunk = std::make_shared<std::function<void()>>();
  std::shared_ptr<bool> copies = std::make_shared<bool>(true);
  TestServer server{/*player=*/true, seams(on_chunk, copies), {}, /*with_api=*/false,
                    std::filesystem::path(QUILLMOOR_FAKE_PLAYER)};
  std::string token = server.pair(kOrigin);
};

TEST_F(NativeSession, StartAuthenticatesAndAllowsOneSession) {
  EXPECT_EQ(script("async with connect(PLAYER, False) as ws: await closed(ws)\n"), kDenied + "\n");
  EXPECT_EQ(script("async with connect(PLAYER, False) as ws:\n"
                   "    await ws.send(json.dumps({'type': 'auth', 'token': TOKEN}).ljust(4097))\n"
                   "    await closed(ws)\n"),
            kDenied + "\n");
  expect_ended();
  // A second page is refused after "auth-ok"; the first goes on.
  EXPECT_EQ(script(kOpen +
                   "    async with connect(PLAYER, True) as other: await closed(other)\n"
                   "    await ws.send(json.dumps({'type': 'seek', 't': 1}))\n"
                   "    show(await ws.recv())\n"),
            kStarted + kAuthOk + "\n" + kDenied + "\n" + state(1) + "\n");
  expect_ended();
  // The same page starts again once the session is over.
  EXPECT_EQ(script(kOpen), kStarted);
  expect_ended();
}

// A reloading page opens its new socket while the old session still cleans
// up: the new one waits for that end and gets its session. A second page
// while that session lives is refused at once.
TEST_F(NativeSession, AReloadRightAfterTheCloseGetsItsSessionAndASecondLivePageIsRefused) {
  EXPECT_EQ(script("for reload in range(5):\n"
                   "    async with connect(PLAYER, True) as ws:\n"
                   "        for i in range(3): show(await ws.recv())\n"
                   "async with connect(PLAYER, True) as ws:\n"
                   "    for i in range(3): show(await ws.recv())\n"
                   "    async with connect(PLAYER, True) as other: await closed(other)\n"
                   "    await ws.send(json.dumps({'type': 'seek', 't': 1}))\n"
                   "    show(await ws.recv())\n"),
            kStarted + kStarted + kStarted + kStarted + kStarted + kStarted + kAuthOk + "\n" + kDenied + "\n" +
                state(1) + "\n");
  expect_ended();
}

// The process's resident set in KiB.
std::uint64_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  return 0;
}

// A text over the command limit is refused and leaves the app no larger; a
// message over the socket's limit ends the session with a close the page
// can read.
TEST_F(NativeSession, AMessageOverALimitCostsNoMemoryAndAnOversizedOneIsExplained) {
  const std::string kTooLarge =
      R"({"code":"invalid_request","error":"Player message too large","type":"error"})";
  // The same session once without the large messages, so that what a
  // session costs anyway is in the first figure.
  EXPECT_EQ(script(kOpen + "    await ws.send(json.dumps({'type': 'seek', 't': 1}))\n"
                           "    show(await ws.recv())\n"),
            kStarted + state(1) + "\n");
  expect_ended();
  const std::uint64_t before = rss_kib();
  EXPECT_EQ(script(kOpen + "    for i in range(3):\n"
                           "        await ws.send('x' * 10_000_000)\n"
                           "        show(await ws.recv())\n"
                           "    await ws.send(json.dumps({'type': 'seek', 't': 1}))\n"
                           "    show(await ws.recv())\n"),
            kStarted + kTooLarge + "\n" + kTooLarge + "\n" + kTooLarge + "\n" + state(1) + "\n");
  expect_ended();
  const std::uint64_t after = rss_kib();
  if (!quillmoor::test::kAddressSanitizer) {
    EXPECT_LE(after, before + 8 * 1024) << "KiB kept after three refused 10 MB messages: " << after - before;
  }

  // 50 MB in one frame, over the socket's 16 MiB.
  EXPECT_EQ(script(kOpen + "    try: await ws.send(b'x' * 50_000_000)\n"
                           "    except websockets.ConnectionClosed: pass\n"
                           "    await closed(ws)\n"),
            kStarted + kStopped + "\nclose 1009 Message too large\n");
  expect_ended();
}

TEST(NativeSessionStart, NoPlayerProgramIsUnavailableWithoutCloseFrame) {
  TestServer server(/*player=*/true);
  const std::string token = server.pair(kOrigin);
  EXPECT_EQ(run_ws_script(server, token, "async with connect(PLAYER, True) as ws: await closed(ws)\n"),
            kAuthOk + "\n" +
                R"({"code":"player_unavailable","error":"Quillmoor player helper is not installed","type":"error"})"
                "\nclose none\n");
  EXPECT_FALSE(std::filesystem::exists(server.data_dir() / "player-temp"));
}

TEST_F(NativeSession, RelaysThePlayerAndEndsWhenItMisbehaves) {
  // Preview packets pass byte for byte; an empty one as an empty message.
  EXPECT_EQ(script(kOpen +
                   "    await ws.send(json.dumps({'type': 'stream', 'on': True, 'width': 320, 'height': 240}))\n"
                   "    packet = await ws.recv()\n"
                   "    header = json.dumps({'codec': 'avc1.42E01E', 'encodeMs': 1.5, 'height': 240, 'key': True,\n"
                   "                         't': 0, 'type': 'frame', 'width': 320}, separators=(',', ':'))\n"
                   "    want = len(header).to_bytes(4, 'little') + header.encode() + bytes(i % 251 for i in range(1000))\n"
                   "    print(packet == want)\n"
                   "    show(await ws.recv())\n"
                   "    show(await ws.recv())\n"),
            kStarted + "True\nbinary 0\n" + state(1) + "\n");
  expect_ended();
  const std::string version =
      R"({"code":"player_version","error":"Rebuild the Quillmoor player helper with the build script for your platform","type":"error"})";
  struct Case {
    std::string mode, want;
  } cases[] = {
      {"bad-build", kAuthOk + "\n" + version + "\n" + kEnd},
      {"zero", kStarted + kEnd},
      {"kind2", kStarted + kEnd},
      {"exit", kAuthOk + "\n" + kEnd},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    EXPECT_EQ(script("async with connect(PLAYER, True) as ws: await closed(ws)\n"), c.want) << c.mode;
    expect_ended();
  }
}

TEST_F(NativeSession, CommandsAndTheirErrors) {
  mode("no-hello");
  const std::string log = "json.dumps({'type': 'log', 'text': 'hi'})";
  EXPECT_EQ(script("async with connect(PLAYER, True) as ws:\n"
                   "    show(await ws.recv())\n"
                   "    await ws.send(json.dumps({'type': 'export', 'options': {'name': 'clip'}}))\n"
                   "    show(await ws.recv())\n"
                   "    await ws.send(" + log + ".ljust(2097152))\n"
                   "    show(await ws.recv())\n"
                   "    await ws.send(" + log + ".ljust(2097153))\n"
                   "    show(await ws.recv())\n"),
            kAuthOk + "\n" +
                R"({"code":"invalid_request","error":"Native player is still starting","type":"export-failed"})"
                "\n" + state(1) + "\n" +
                R"({"code":"invalid_request","error":"Player message too large","type":"error"})" "\n");
  EXPECT_EQ(fake_log(), R"({"text":"hi","type":"log"})" "\n");
  expect_ended();

  mode("closed-input");
  EXPECT_EQ(script(kOpen +
                   "    await ws.send(json.dumps({'type': 'seek', 't': 1}))\n"
                   "    show(await ws.recv())\n"),
            kStarted + R"({"code":"not_available","error":"Not available in this version","type":"error"})" "\n");
  expect_ended();
}

TEST(NativeSessionLimits, MoreThan120MessagesATickEndTheSession) {
  setenv("QUILLMOOR_FAKE_MODE", "", 1);
  RouterSeams seams;
  seams.player.timing.tick = std::chrono::hours(1);  // no tick resets the count during the test
  TestServer server(/*player=*/true, seams, {}, false, std::filesystem::path(QUILLMOOR_FAKE_PLAYER));
  const std::string token = server.pair(kOrigin);
  // Pings count too: 60 of them and 60 commands are allowed, one more is not.
  const std::string out = run_ws_script(server, token,
                                        kOpen +
                                            "    for i in range(60): await ws.ping()\n"
                                            "    for i in range(60): await ws.send(json.dumps({'type': 'seek', 't': 1}))\n"
                                            "    for i in range(60): await ws.recv()\n"
                                            "    print('alive')\n"
                                            "    await ws.send(json.dumps({'type': 'seek', 't': 1}))\n"
                                            "    await closed(ws)\n");
  EXPECT_EQ(out, kStarted + "alive\n" + kEnd);
}

TEST_F(NativeSession, ExportIsPublishedIntoTheGrant) {
  const auto exports = server.home() / "exports";
  std::filesystem::create_directories(exports);
  ASSERT_TRUE(server.core().grant_folder(kOrigin, exports, true));
  const std::string start = kOpen +
                            "    await ws.send('" + kProject + "')\n"
                            "    show(await ws.recv())\n"
                            "    await ws.send(json.dumps({'type': 'export', 'options': {'name': 'clip'}}))\n";
  auto progress = [](int done) {
    return R"({"done":)" + std::to_string(done) + R"(,"total":4,"type":"export-progress"})" "\n";
  };
  const std::string exported = (exports / "clip.mp4").string();
  EXPECT_EQ(script(start + "    for i in range(6): show(await ws.recv())\n"),
            kStarted + state(1) + "\n" + progress(1) + progress(2) + progress(3) + progress(4) +
                R"({"path":")" + exported + R"(","type":"export-done"})" "\n" + state(2) + "\n");
  EXPECT_EQ(quillmoor::test::read_file(exported), "fake export of the session\n");
  expect_ended();

  std::filesystem::remove(exported);
  mode("export-failed");
  EXPECT_EQ(script(start + "    for i in range(2): show(await ws.recv())\n"),
            kStarted + state(1) + "\n" +
                R"({"error":"Native export failed or was cancelled","type":"export-failed"})" "\n" + state(2) + "\n");
  expect_ended();

  // A cancelled export that the player still finishes is not published.
  mode("held");
  EXPECT_EQ(script(start + "    for i in range(2): show(await ws.recv())\n"
                           "    await ws.send(json.dumps({'type': 'export-cancel'}))\n"
                           "    for i in range(2): show(await ws.recv())\n"),
            kStarted + state(1) + "\n" + progress(1) + state(2) + "\n" +
                R"({"error":"Access denied","type":"export-failed"})" "\n" + state(3) + "\n");
  EXPECT_FALSE(std::filesystem::exists(exported));
  expect_ended();
}

TEST_F(NativeSession, StopAndAccessChangesEndTheSession) {
  // Once the player has the page's command, the app withdraws something.
  auto open_then = [&](std::function<void()> change) {
    std::filesystem::remove(log_path());
    std::thread changer([&] {
      for (int i = 0; i < 3000 && fake_log().empty(); ++i) std::this_thread::sleep_for(10ms);
      change();
    });
    const std::string out = script(kOpen +
                                   "    await ws.send(json.dumps({'type': 'seek', 't': 1}))\n"
                                   "    await closed(ws)\n");
    changer.join();
    EXPECT_TRUE(out.starts_with(kStarted) && out.ends_with(kEnd)) << out;
    expect_ended();
  };
  open_then([&] { server.core().stop_player(); });
  open_then([&] { ASSERT_TRUE(server.core().revoke_origin(kOrigin)); });
}

TEST_F(NativeSession, PageThatNeverReadsAFloodEndsItsSession) {
  mode("flood");
  const auto done = server.home() / "page-done";
  // The page stops reading after "auth-ok" and keeps its socket open until told.
  std::thread page([&] {
    script("async with connect(PLAYER, True) as ws:\n"
           "    show(await ws.recv())\n"
           "    ws.transport.pause_reading()\n"
           "    while not os.path.exists('" + done.string() + "'): await asyncio.sleep(0.1)\n"
           "    ws.transport.abort()\n");
  });
  for (int i = 0; i < 3000 && !server.core().player().running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server.core().player().running());
  expect_ended();
  quillmoor::test::write_file(done, "");
  page.join();
  mode("");
  EXPECT_EQ(script(kOpen), kStarted);
  expect_ended();
}

TEST_F(NativeSession, StaleWorkFolderOfACrashIsRemovedAtTheNextStart) {
  const auto temp = server.data_dir() / "player-temp";
  const auto stale = temp / ".tmpcrash1";
  std::filesystem::create_directories(stale);
  quillmoor::test::write_file(stale / "output.mp4", "");
  std::filesystem::resize_file(stale / "output.mp4", 10'737'418'240);
  EXPECT_EQ(script(kOpen), kStarted);
  EXPECT_FALSE(std::filesystem::exists(stale));
  expect_ended();
}

TEST_F(NativeSession, PlayerTempHoldsOnlySessionFoldersAndAKilledInstancesGoesAtTheNextStart) {
  const auto temp = server.data_dir() / "player-temp";
  std::filesystem::create_directories(temp);
  // Another instance of the app with a session folder of its own, killed later.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t other = fork();
  if (other == 0) {
    auto live = WorkFolder::create(temp);
    const std::string name = live ? live->path().filename().string() : "";
    (void)!write(ready[1], name.data(), name.size());
    pause();
    _exit(0);
  }
  close(ready[1]);
  char name[16] = {};
  ASSERT_EQ(read(ready[0], name, 10), 10);
  close(ready[0]);
  const std::string theirs(name);

  const std::string listing = "    show(' '.join(sorted('theirs' if n == '" + theirs +
                              "' else 'own' if len(n) == 10 and n.startswith('.tmp') else n for n in os.listdir('" +
                              temp.string() + "'))))\n";
  EXPECT_EQ(script(kOpen + listing), kStarted + "own theirs\n");
  expect_ended(theirs);
  ASSERT_TRUE(std::filesystem::exists(temp / theirs));

  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  EXPECT_EQ(script(kOpen + listing), kStarted + "own\n");
  expect_ended();
}

TEST_F(NativeSession, ASecondExportIsBusyAndAnOversizedOutputEndsTheSession) {
  ASSERT_TRUE(server.core().grant_folder(kOrigin, server.home(), true));
  const std::string start = kOpen +
                            "    await ws.send('" + kProject + "')\n"
                            "    show(await ws.recv())\n"
                            "    await ws.send(json.dumps({'type': 'export', 'options': {'name': 'clip'}}))\n";
  const std::string progress = R"({"done":1,"total":4,"type":"export-progress"})" "\n";
  const std::string export_line = R"("type":"export"})" "\n";  // the player gets the options filled in

  // The running export goes on: cancelling it is still answered for it.
  mode("held");
  EXPECT_EQ(script(start + "    for i in range(2): show(await ws.recv())\n"
                           "    await ws.send(json.dumps({'type': 'export', 'options': {'name': 'clip'}}))\n"
                           "    show(await ws.recv())\n"
                           "    await ws.send(json.dumps({'type': 'export-cancel'}))\n"
                           "    for i in range(2): show(await ws.recv())\n"),
            kStarted + state(1) + "\n" + progress + state(2) + "\n" +
                R"({"code":"busy","error":"Too many requests","type":"export-failed"})" "\n" +
                R"({"error":"Access denied","type":"export-failed"})" "\n" + state(3) + "\n");
  const std::string log = fake_log();
  std::size_t exports = 0;
  for (auto at = log.find(export_line); at != std::string::npos; at = log.find(export_line, at + 1)) ++exports;
  EXPECT_EQ(exports, 1u) << "the second export never reaches the player\n" << log;
  expect_ended();

  // An output past 1 GiB ends the session at the next tick (which may come
  // before the player's progress is relayed).
  mode("output-over");
  const std::string out = script(start + "    await closed(ws)\n");
  EXPECT_TRUE(out.starts_with(kStarted + state(1) + "\n") && out.ends_with(kEnd)) << out;
  expect_ended();
}

// A project whose one clip is a file of the active grant, staged by the session.
const std::string kStagedProject =
    R"({"type":"project","project":{"id":"p","name":"n","settings":{"width":320,"height":240,"fps":30},)"
    R"("timeline":{"tracks":[{"id":"t","clips":[{"id":"c","startTime":0,"duration":2,"file":"a.mp4"}]}]}}})";

TEST_F(NativeSession, ChangesWhileRunningAreRechecked) {
  const auto media = server.home() / "media";
  quillmoor::test::write_file(media / "a.mp4", "not really a video");
  std::string grant;
  auto repair = [&] {
    auto request = server.core().request_pairing(kOrigin);
    ASSERT_TRUE(request);
    const std::string id = (*request)["requestId"];
    ASSERT_TRUE(server.core().decide_pairing(id, true));
    auto result = server.core().pairing_result(kOrigin, id, (*request)["pollSecret"].get<std::string>());
    ASSERT_TRUE(result);
    token = (*result)["token"];
  };
  struct Case {
    std::string what;
    std::function<void()> change;
    bool ends;
  } cases[] = {
      {"the staged source's grant revoked", [&] { ASSERT_TRUE(server.core().revoke_grant(grant)); }, true},
      {"another grant while idle", [&] { ASSERT_TRUE(server.core().grant_folder(kOrigin, server.home(), false)); },
       false},
      {"re-paired", repair, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto granted = server.core().grant_folder(kOrigin, media, false);
    ASSERT_TRUE(granted);
    grant = *granted;
    EXPECT_EQ(after_change(kStagedProject, c.change, c.ends), state(1) + "\n" + (c.ends ? kEnd : state(2) + "\n"));
    expect_ended();
  }
}

TEST_F(NativeSession, AGrantChangeWhileStagingEndsTheSession) {
  const auto media = server.home() / "media";
  quillmoor::test::write_file(media / "a.mp4", "not really a video");
  ASSERT_TRUE(server.core().grant_folder(kOrigin, media, false));
  // The hook may outlive the session on the copying thread: it holds its own core.
  *on_chunk = [core = server.core(), other = server.home()] { (void)core.grant_folder(kOrigin, other, false); };
  EXPECT_EQ(script(kOpen + "    await ws.send('" + kStagedProject + "')\n    await closed(ws)\n"), kStarted + kEnd);
  EXPECT_EQ(fake_log(), "") << "the project never reached the player";
  expect_ended();
}

// A camera file larger than the whole staging budget plays: the session
// stages it as the opened file itself, copying nothing, and relays the
// project. Withdrawing its grant still ends the session, and the end of the
// session leaves the user's file as it was.
TEST_F(NativeSession, AFileLargerThanTheStagingBudgetIsStagedWithoutACopy) {
  *copies = false;
  const auto media = server.home() / "media";
  const auto source = media / "a.mp4";
  quillmoor::test::write_file(source, "camera");
  std::filesystem::resize_file(source, 11ull << 30);  // sparse
  auto grant = server.core().grant_folder(kOrigin, media, false);
  ASSERT_TRUE(grant);
  std::atomic<int> chunks{0};
  *on_chunk = [&chunks] { ++chunks; };
  struct stat user{}, staged{};
  ASSERT_EQ(::stat(source.c_str(), &user), 0);
  std::string staged_name;
  // Once the player has the project: what the session folder holds, then the grant goes.
  const auto look_then_revoke = [&] {
    for (const auto& session : std::filesystem::directory_iterator(server.data_dir() / "player-temp"))
      for (const auto& e : std::filesystem::directory_iterator(session.path()))
        if (e.path().extension() == ".mp4") {
          staged_name = e.path().filename();
          ::lstat(e.path().c_str(), &staged);
        }
    ASSERT_TRUE(server.core().revoke_grant(*grant));
  };
  const std::string out = after_change(kStagedProject, look_then_revoke, /*ends=*/true);
  EXPECT_EQ(out, state(1) + "\n" + kEnd);
  ASSERT_FALSE(staged_name.empty());
  EXPECT_NE(fake_log().find(R"("file":")" + staged_name + R"(")"), std::string::npos) << fake_log();
  EXPECT_TRUE(S_ISREG(staged.st_mode));
  EXPECT_EQ(staged.st_size, user.st_size);
  // The file itself, or where the file system clones, a clone sharing its blocks.
  EXPECT_TRUE(staged.st_ino == user.st_ino || staged.st_blocks <= user.st_blocks);
  EXPECT_EQ(chunks, 0);
  expect_ended();
  ASSERT_EQ(std::filesystem::file_size(source), 11ull << 30);
  std::ifstream in(source, std::ios::binary);
  std::string head(6, '\0');
  in.read(head.data(), 6);
  EXPECT_EQ(head, "camera");
}

TEST(FairPick, TakesEachOfTwoReadyBranchesAboutEvenly) {
  std::minstd_rand random(42);
  const std::vector<int> ready = {0, 1};
  int first = 0;
  for (int i = 0; i < 10'000; ++i) first += runtime::fair_pick(ready, random) == 0;
  EXPECT_GE(first, 4'500);
  EXPECT_LE(first, 5'500);
}

}  // namespace
}  // namespace quillmoor::http::testing
