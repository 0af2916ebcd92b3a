/*
 * These tests post render jobs to a local API server, with a fake program standing in for the
 * player, and check both the HTTP answers and the files left on disk. A job's path runs from a
 * POST to /render, through a player session driven by the server, to a file published in the
 * granted folder; tests follow it by polling /render/<id>. The fixture steers the fake through
 * environment variables and reads back a log of what it was sent. One render permit is shared by
 * the whole server, so a test must wait for a job to finish before it starts the next, or it gets
 * 429.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <thread>

#include "http/player_session.h"
#include "quillmoor/player/render.h"
#include "quillmoor/player/state.h"
#include "support/http_fixture.h"
#include "support/ws_client.h"

namespace quillmoor::http::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A job ends with this text when the player fails or is stopped after the export has begun; the
// next one is for a player that ends before its hello, or a session that is refused.
const std::string kFailed = "Native render failed; check sources and write permission";
const std::string kCouldNotStart = "Native player could not start";
// The same body answers an unknown id, an empty id, another page's job and an outdated token, so a
// page can't learn from it whether a job exists.
const std::string kDenied = R"({"code":"access_denied","error":"Access denied"})";

// Four seconds of one clip whose file lies in the page's export folder.
Json project() {
  // The clip runs from 0 to 4, which fixes the numbers used below: a range may end at 4 but not at
  // 4.5, and a job without a range reports a total of 4.
  return Json::parse(R"({"id":"p","name":"n","settings":{"width":320,"height":240,"fps":30},
    "timeline":{"tracks":[{"id":"t","clips":[{"id":"c","file":"clip.mov","startTime":0,"duration":4}]}]}})");
}

CoreSeams with_deadline(std::chrono::steady_clock::duration deadline) {
  CoreSeams seams;
  seams.render_deadline = deadline;
  return seams;
}

// The API server of a page paired with a writable active grant "exports"
// holding its media; the player is the fake.
class RenderJobs : public ::testing::Test {
 protected:
  // The server takes the deadline when it is built, so a test that needs another one derives from
  // this class instead of setting it in its body. The default of zero does not expire a job at
  // once: jobs started with it run to "done".
  explicit RenderJobs(std::chrono::steady_clock::duration deadline = std::chrono::steady_clock::duration::zero())
      : server(false, {}, with_deadline(deadline), false, std::filesystem::path(QUILLMOOR_FAKE_PLAYER)) {}

  void SetUp() override {
    // As in the app: a write to a player that closed its input must fail, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    mode("");
    exports = server.home() / "exports";
    std::filesystem::create_directories(exports);
    quillmoor::test::write_file(exports / "clip.mov", "not really a movie");
    // The grant must be writable, since the finished file is published into the same folder that
    // holds the source clip.
    ASSERT_TRUE(server.core().grant_folder(kOrigin, exports, true));
  }
  void TearDown() override { unsetenv("QUILLMOOR_FAKE_MODE"); }

  // Call this before starting a job, because a running process keeps the environment it was
  // started with.
  void mode(const std::string& m) {
    setenv("QUILLMOOR_FAKE_MODE", m.c_str(), 1);
    setenv("QUILLMOOR_FAKE_LOG", log_path().c_str(), 1);
    // An old log would mislead waits on its content: in OutcomesOfPlayersThatFailOrStop, the
    // export line of the first case would let the second stop its player before its own export
    // arrived.
    std::filesystem::remove(log_path());
  }
  std::filesystem::path log_path() const { return server.home() / "fake.log"; }
  std::string fake_log() const { return quillmoor::test::read_file(log_path()); }

  // The body travels through a file so that quotes and backslashes in names never meet the shell.
  // The file name is fixed, so two posts must not overlap.
  Answer post(const Json& body, const std::string& tok) {
    const auto file = server.home() / "body.json";
    quillmoor::test::write_file(file, body.dump());
    return server.curl("-X POST -H 'Content-Type: application/json' -H 'x-tarnwick-token: " + tok +
                           "' --data-binary @" + file.string(),
                       "/render");
  }
  Answer post(const Json& body) { return post(body, token); }
  Answer get(const std::string& id, const std::string& origin = kOrigin) { return server.get("/render/" + id, token, origin); }
  Answer cancel(const std::string& id) {
    return server.curl("-X DELETE -H 'x-tarnwick-token: " + token + "'", "/render/" + id);
  }
  Json state(const std::string& id) { return Json::parse(get(id).body); }

  // Until the job has finished and its permit is free again: the permit is the last thing the job lets go.
  Json finished(const std::string& id) {
    // Both conditions are needed: the status can be final while the session still cleans up, and a
    // new job would then be refused as busy. The wait is bounded at 3000 rounds of 20 ms, about 60
    // s plus the requests, after which the expectations below report what is still held. A refusal
    // body has no "status", which reads as null, so a job that never started fails the caller's
    // check instead of being polled as rendering.
    Json now = state(id);
    for (int i = 0; i < 3000 && (now["status"] == "rendering" || server.core().renders().permit().available() != 1);
         ++i) {
      std::this_thread::sleep_for(20ms);
      now = state(id);
    }
    EXPECT_EQ(server.core().renders().permit().available(), 1u);
    EXPECT_FALSE(server.core().player().running());
    return now;
  }
  template <class Pred>
  void wait_for(Pred pred) {
    // The predicate is evaluated once more after the loop, so it must stay true once reached. A
    // failed ASSERT leaves only this function; the calling test goes on.
    for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(pred());
  }
  std::string start(const Json& body) {
    const Answer a = post(body);
    // ASSERT can't be used in a function that returns a value, so a refused start is recorded here
    // and yields an empty id.
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? Json::parse(a.body)["jobId"].get<std::string>() : "";
  }

  TestServer server;
  // Members are initialised in declaration order, so this must stay below the server it pairs
  // with. The request helpers read it at each call, which lets a test pair again and assign the
  // new token.
  std::string token = server.pair(kOrigin);
  std::filesystem::path exports;
};

TEST_F(RenderJobs, RefusalsGiveThePermitBack) {
  auto with = [](const char* key, Json value) {
    Json body = project();
    body[key] = std::move(value);
    return body;
  };
  Json composition = project();
  composition["timeline"]["tracks"][0]["clips"].push_back({{"id", "g"}, {"type", "composition"}});
  std::string wide;
  // The result is 100 characters but 400 bytes. A name of 150 letters is merely cut to 100 in
  // AnswerAndFileNames, while this one is refused although it has no more than 100 characters;
  // Linux file systems commonly allow 255 bytes in a name.
  for (int i = 0; i < 100; ++i) wide += "\xF0\x9D\x84\x9E";  // U+1D11E, four bytes
  const struct {
    Json body;
    std::string error;
  } cases[] = {
      {composition, "Use native or browser export for compositions and graphics"},
      {with("exportOptions", 5), "Invalid export options"},
      {with("range", {{"start", 0}, {"end", 4.5}}), "Invalid render range"},
      {with("range", {{"start", 2}, {"end", 2}}), "Invalid render range"},
      {with("range", {{"start", -1}, {"end", 2}}), "Invalid render range"},
      {with("range", {{"end", 2}}), "Invalid render range"},
      {with("name", wide), "Invalid export filename"},
      {with("name", 5), "Invalid player project fields"},
      {Json::array(), "Expected a number"},
  };
  // A refusal that kept the permit would turn every later one into 429.
  for (const auto& c : cases) {
    const Answer a = post(c.body);
    EXPECT_EQ(a.status, 400) << c.error;
    EXPECT_EQ(a.body, Json({{"code", "invalid_request"}, {"error", c.error}}).dump()) << c.error;
  }
  // The edges of a good range, and no range.
  for (const Json& range : {Json{{"start", 0}, {"end", 4}}, Json(nullptr)}) {
    // An end equal to the clip's end is accepted, and a null range counts as none. Each job must
    // finish here before the next is posted.
    const std::string id = start(with("range", range));
    EXPECT_EQ(finished(id)["status"], "done");
  }

  // Holding the permit by hand makes the server busy without a running job, and getting it at all
  // shows that the jobs above gave it back.
  auto held = server.core().renders().permit().try_acquire();
  ASSERT_TRUE(held);
  const Answer busy = post(project());
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, R"({"code":"busy","error":"Too many requests"})");
}

// This server is given no player path. The page is paired and the project is valid, so the 503 can
// only come from the absent player.
TEST(RenderJobsUnavailable, NoPlayerProgram) {
  TestServer server;
  const std::string token = server.pair(kOrigin);
  const Answer a = server.curl("-X POST -H 'Content-Type: application/json' -H 'x-tarnwick-token: " + token +
                                   "' --data-binary '" + project().dump() + "'",
                               "/render");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"code":"not_available","error":"Not available in this version"})");
}

TEST(RenderJobsBesideAPage, RefusedWhileThePagesPlayerRuns) {
  setenv("QUILLMOOR_FAKE_MODE", "", 1);
  TestServer server(/*player=*/true, {}, {}, /*with_api=*/true, std::filesystem::path(QUILLMOOR_FAKE_PLAYER));
  const std::string token = server.pair(kOrigin);
  const auto done = server.home() / "page-done";
  // The page keeps its session open until told.
  std::thread page([&] {
    run_ws_script(server, token,
                  "async with connect(PLAYER, True) as ws:\n"
                  "    while not os.path.exists('" + done.string() + "'): await asyncio.sleep(0.1)\n");
  });
  // The render may be posted only once the page's player runs; earlier, it could start a job of
  // its own instead of being refused.
  for (int i = 0; i < 3000 && !server.core().player().running(); ++i) std::this_thread::sleep_for(10ms);
  // This is EXPECT because returning early would destroy a thread that is still joinable, which
  // ends the program.
  EXPECT_TRUE(server.core().player().running());
  const auto url = "http://127.0.0.1:" + std::to_string(server.api_port()) + "/render";
  const Answer a = parse_answer(quillmoor::testing::run_command(
                                    "curl -s -i --max-time 60 -H 'Origin: " + std::string(kOrigin) +
                                    "' -H 'Content-Type: application/json' -H 'x-tarnwick-token: " + token +
                                    "' --data-binary '" + project().dump() + "' '" + url + "'")
                                    .out);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"code":"invalid_request","error":"Use native export while the native preview is active"})");
  // The page's script loops until this file exists, so it must be written before the join.
  quillmoor::test::write_file(done, "");
  page.join();
  unsetenv("QUILLMOOR_FAKE_MODE");
}

TEST_F(RenderJobs, AnswerAndFileNames) {
  const std::regex id_form("[0-9a-f]{24}");
  // A null name removes the key altogether, which is the case that gives the base name "output".
  auto named = [](Json name) {
    Json body = project();
    if (name.is_null())
      body.erase("name");
    else
      body["name"] = std::move(name);
    return body;
  };
  const std::string long_name(150, 'x');
  const struct {
    Json body;
    std::string base;
    double total;
  } cases[] = {
      {named("a/b:c"), "a_b_c", 4},
      {named(nullptr), "output", 4},
      {named(long_name), std::string(100, 'x'), 4},
      {named("q*?\"<>|\\"), "q_______", 4},
      {[&] {
         Json body = project();
         body["range"] = {{"start", 0.5}, {"end", 3}};
         return body;
       }(),
       "n", 2.5},
  };
  for (const auto& c : cases) {
    const Answer a = post(c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    const Json answer = Json::parse(a.body);
    // Exactly three members are allowed: jobId, filename and totalDuration.
    ASSERT_EQ(answer.size(), 3u) << a.body;
    const std::string id = answer["jobId"];
    EXPECT_TRUE(std::regex_match(id, id_form)) << id;
    EXPECT_EQ(answer["filename"], c.base + "_" + id + ".mp4");
    EXPECT_EQ(answer["totalDuration"], c.total);
    // The file is read only after the job is done, since the POST answers while the render is
    // still under way.
    EXPECT_EQ(finished(id)["status"], "done");
    EXPECT_EQ(quillmoor::test::read_file(exports / answer["filename"].get<std::string>()),
              "fake export of the session\n");
  }
}

TEST_F(RenderJobs, JobDrivesTheSessionToAPublishedFile) {
  Json body = project();
  body["range"] = {{"start", 1}, {"end", 3}};
  const Answer a = post(body);
  ASSERT_EQ(a.status, 200) << a.body;
  const Json answer = Json::parse(a.body);
  const std::string id = answer["jobId"];
  const Json done = finished(id);
  // The range from 1 to 3 gives a total of 2, and a finished job stands at its full total. The
  // JSON library compares numbers by value, so 2 also matches 2.0.
  EXPECT_EQ(done, Json({{"error", nullptr}, {"id", id}, {"logTail", ""}, {"phase", "native"}, {"progress", 2},
                        {"status", "done"}, {"subtitleAssPath", nullptr}, {"totalDuration", 2}}));
  EXPECT_EQ(quillmoor::test::read_file(exports / answer["filename"].get<std::string>()), "fake export of the session\n");

  // What the player was sent: the stream, the project with staged media and the range as its loop, the export.
  std::vector<Json> sent;
  std::istringstream lines(fake_log());
  for (std::string line; std::getline(lines, line);) sent.push_back(Json::parse(line));
  ASSERT_EQ(sent.size(), 3u) << fake_log();
  EXPECT_EQ(sent[0].dump(), R"({"height":240,"on":true,"type":"stream","width":320})");
  EXPECT_EQ(sent[1]["type"], "project");
  const Json& project_sent = sent[1]["project"];
  // The player sees a staged name of 64 hex digits with the source's extension, not the name the
  // page gave.
  EXPECT_TRUE(std::regex_match(project_sent["timeline"]["tracks"][0]["clips"][0]["file"].get<std::string>(),
                               std::regex("[0-9a-f]{64}\\.mov")));
  EXPECT_EQ(project_sent["loop"], Json({{"enabled", true}, {"in", 1}, {"out", 3}}));
  EXPECT_EQ(sent[2]["type"], "export");
  const Json& options = sent[2]["options"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : options.items()) keys.push_back(key);
  // Object keys iterate in sorted order in this JSON type, so a new option belongs at its
  // alphabetical place in this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"audioBitrate", "codec", "crf", "fps", "loopOnly", "mode", "muteAudio",
                                            "resolution", "videoBitrate"}));
  // This works together with the loop above: the loop carries the range 1 to 3 and this flag
  // limits the export to it.
  EXPECT_EQ(options["loopOnly"], true);
}

TEST_F(RenderJobs, HeldJobShowsProgressAndCanBeCancelled) {
  mode("held");
  const std::string id = start(project());
  // The fake holds at 1 of 4 once the export has arrived.
  wait_for([&] { return state(id)["progress"] == 1.0; });
  EXPECT_EQ(state(id), Json({{"error", nullptr}, {"id", id}, {"logTail", ""}, {"phase", "native"}, {"progress", 1},
                             {"status", "rendering"}, {"subtitleAssPath", nullptr}, {"totalDuration", 4}}));
  EXPECT_EQ(Json::parse(server.get("/strandel-player/status", token).body)["running"], true);
  // A second render while this one runs is busy, not told to use native export
  // (the player that runs is the job's own).
  const Answer second = post(project());
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, R"({"code":"busy","error":"Too many requests"})");
  EXPECT_EQ(state(id)["status"], "rendering");

  const Answer cancelled = cancel(id);
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, R"({"ok":true})");
  const Json end = finished(id);
  EXPECT_EQ(end["status"], "cancelled");
  EXPECT_EQ(end["error"], "Render cancelled");
  EXPECT_EQ(end["progress"], 1.0);  // kept from the last report
  // is_empty throws for a missing path, so the folder itself must remain while the job's own
  // folder in it is gone.
  EXPECT_TRUE(std::filesystem::is_empty(server.data_dir() / "player-temp"));
}

TEST_F(RenderJobs, OutcomesOfPlayersThatFailOrStop) {
  // The moment of the stop decides the error: after the export has arrived it is a failed render,
  // before the hello it is a player that could not start. `ready` is copied into the returned
  // function because the parameter is gone by the time that runs.
  const auto stop_after = [&](auto ready) {
    return [this, ready] {
      wait_for(ready);
      server.core().stop_player();
    };
  };
  const auto exported = [this] { return fake_log().find(R"("type":"export")") != std::string::npos; };
  const auto running = [this] { return server.core().player().running(); };
  const struct {
    std::string mode;
    std::function<void()> act;
    std::string error;
  } cases[] = {
      {"export-failed", {}, kFailed},
      {"held", stop_after(exported), kFailed},
      {"exit", {}, kCouldNotStart},
      {"no-hello", stop_after(running), kCouldNotStart},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    const std::string id = start(project());
    if (c.act) c.act();
    const Json end = finished(id);
    EXPECT_EQ(end["status"], "error") << c.mode;
    EXPECT_EQ(end["error"], c.error) << c.mode;
  }
}

class RenderDeadline : public RenderJobs {
 protected:
  RenderDeadline() : RenderJobs(2s) {}
};

// The deadline also covers the wait for the hello, and its message takes the place of the one for
// a player that could not start.
TEST_F(RenderDeadline, PlayerThatNeverSaysHelloTimesOut) {
  mode("no-hello");
  const std::string id = start(project());
  const Json end = finished(id);
  EXPECT_EQ(end["status"], "error");
  EXPECT_EQ(end["error"], "Render timed out");
}

TEST_F(RenderJobs, OnlyTheStartingPageSeesItsJobs) {
  const std::string id = start(project());
  const Json done = finished(id);
  ASSERT_EQ(done["status"], "done");

  // The other page is properly paired with a token of its own, so it is refused because the job
  // isn't its own.
  const std::string other = kAllOrigins[1];
  const std::string other_token = server.pair(other);
  EXPECT_EQ(server.get("/render/" + id, other_token, other).body, kDenied);
  EXPECT_EQ(get("000000000000000000000000").body, kDenied);
  EXPECT_EQ(get("").body, kDenied);
  // A finished job is not changed by a cancel.
  EXPECT_EQ(cancel(id).body, R"({"ok":true})");
  EXPECT_EQ(state(id), done);

  // A job belongs to the origin together with the token that started it, so even the same page
  // loses sight of it after pairing again.
  token = server.pair(kOrigin);  // paired again: a new token
  const Answer a = get(id);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, kDenied);
}

TEST_F(RenderJobs, SixtyFifthJobEvictsTheOldestFinished) {
  // Every job's session is refused at once while the test holds the session
  // permit. The first 64 are started on the registry itself, for speed.
  auto session = server.core().player().try_session();
  ASSERT_TRUE(session);
  asio::io_context io;
  // Without the guard, run() would return as soon as it had nothing to do, and later jobs would
  // have no thread to run on.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  const auto& renders = server.core().renders();
  const nlohmann::ordered_json body = project();
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    auto started =
        renders.start(server.core(), kOrigin, security::hash(token), body, io.get_executor(), run_render_session);
    ASSERT_TRUE(started) << started.error().message;
    ids.push_back((*started)["jobId"]);
    // Each job must hand back the permit before the next start, which would otherwise be refused
    // as busy.
    wait_for([&] { return renders.permit().available() == 1; });
  }
  // This is job 65 and goes through the HTTP route. It pushes out ids[0], while ids[1] and all
  // later ones stay readable.
  ids.push_back(start(project()));
  EXPECT_EQ(finished(ids.back())["error"], kCouldNotStart);
  EXPECT_EQ(get(ids[0]).body, kDenied);
  EXPECT_EQ(state(ids[1])["status"], "error");
  for (std::size_t i = 2; i < ids.size(); ++i)
    EXPECT_TRUE(renders.status(kOrigin, security::hash(token), ids[i], false)) << i;
  // Dropping the guard lets run() return once its work is done; the join would otherwise never
  // end.
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace quillmoor::http::testing
