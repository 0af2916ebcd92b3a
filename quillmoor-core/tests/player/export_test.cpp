/*
 * Follows an export from start through authorized to publish, against the core that the fixture
 * sets up. Start checks the options, the project and the page's active grant; authorized asks
 * later whether that grant still holds; publish copies output.mp4 from the session folder into the
 * granted folder. The tests keep that order: start, write the output, then publish, which consumes
 * the export. Results are read from the error message and from a listing of the export folder,
 * where leftover hidden copies would show up too.
 */
#include "quillmoor/player/export.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "support/core_fixture.h"

namespace quillmoor::test {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using player_export::Export;

// A paired page whose active grant is the writable folder "exports".
class ExportTest : public CoreTest {
 protected:
  // The base setup has to run first, as pairing and granting go through the core. A refused grant
  // becomes an empty id through value_or, and the assertion then stops the test before it uses
  // that id.
  void SetUp() override {
    CoreTest::SetUp();
    hash = security::hash(pair(kDevA));
    exports = make_folder("exports");
    session = make_folder("session");
    grant_id = core->grant_folder(kDevA, exports, true).value_or("");
    ASSERT_FALSE(grant_id.empty());
  }

  // The options are spliced in as raw JSON text, so a test can pass any shape, including ones that
  // start must refuse.
  static Json command(const std::string& options = R"({"name":"clip"})") {
    return Json::parse(R"({"type":"export","options":)" + options + "}");
  }
  // One track whose clips end at the given times (each starts at 0).
  static Json project_ending(std::vector<double> ends, const std::string& loop = "") {
    // With every start at 0, a clip's duration is also its end. An empty loop text leaves the key
    // out, which differs from a loop that is present but switched off.
    Json clips = Json::array();
    for (double e : ends) clips.push_back({{"startTime", 0}, {"duration", e}});
    Json p = {{"timeline", {{"tracks", Json::array({Json{{"clips", clips}}})}}}};
    if (!loop.empty()) p["loop"] = Json::parse(loop);
    return p;
  }
  // Takes the command by value because Export::start rewrites its options in place. The copy keeps
  // table rows unchanged; a test that wants to see the rewrite calls Export::start itself.
  Result<Export> start(Json cmd, const Json& project) {
    return Export::start(*core, kDevA, hash, cmd, project);
  }
  static std::string message(const Result<Export>& r) { return r ? "ok" : std::string(r.error().message); }

  Result<std::string> publish(Export e, player_export::PublishSeams seams = {}) {
    asio::io_context io;
    // co_spawn only schedules the coroutine on io. Nothing of it runs until io.run(), which
    // returns once the coroutine has finished, so get() must come after it: called earlier, it
    // would wait forever, as no other thread runs io.
    auto done = asio::co_spawn(io,
                               Export::publish(std::move(e), *core, kDevA, hash, session / "output.mp4",
                                               pool.get_executor(), std::move(seams)),
                               asio::use_future);
    io.run();
    return done.get();
  }
  // resize_file needs an existing file, hence the empty write first. Growing it this way adds
  // zeros without writing them, so files around kOutputLimit stay quick to make.
  void sparse_output(std::uint64_t size) {
    write_file(session / "output.mp4", "");
    std::filesystem::resize_file(session / "output.mp4", size);
  }
  // The iterator also returns names with a leading dot, and its order is unspecified, hence the
  // sort.
  std::vector<std::string> exported() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(exports)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Handed to publish as a second executor, apart from the io_context that runs the coroutine.
  asio::thread_pool pool{2};
  std::string hash, grant_id;
  std::filesystem::path exports, session;
};

// The duration is the latest clip end, not a sum: 5 + 10 = 15 beats 1 + 2 = 3. A start given as
// text counts as 0, so "5" with duration 3 ends at 3 and not at 8. An end before zero, such as -9
// + 1 = -8, gives 0, as do an empty track list and a null project.
TEST(ExportDuration, EveryClipOfEveryTrackCounts) {
  struct Case {
    std::string project;
    double want;
  } cases[] = {
      {R"({"timeline":{"tracks":[{"type":"audio","clips":[{"startTime":5,"duration":10}]},)"
       R"({"disabled":true,"clips":[{"startTime":1,"duration":2,"type":"text"}]}]}})",
       15},
      {R"({"timeline":{"tracks":[{"clips":[{"startTime":"5","duration":3},{"duration":2}]}]}})", 3},
      {R"({"timeline":{"tracks":[{"clips":[{"startTime":-9,"duration":1}]}]}})", 0},
      {R"({"timeline":{"tracks":[]}})", 0},
      {"null", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(player_export::project_duration(Json::parse(c.project)), c.want) << c.project;
}

TEST_F(ExportTest, StartReplacesTheOptionsAndSetsTheDeadline) {
  Json cmd = command(R"({"name":"clip","preset":"slow","crf":20})");
  auto started = Export::start(*core, kDevA, hash, cmd, project_ending({12}));
  ASSERT_TRUE(started) << started.error().diagnostic();
  EXPECT_EQ(started->file_name(), "clip.mp4");
  EXPECT_EQ(started->grant().id(), grant_id);
  // An exact match works only while the fixture's clock stands still between start and this line.
  EXPECT_EQ(started->deadline(), clock->now() + Export::kLifetime);
  EXPECT_FALSE(started->cancelled());
  // The caller's own command has been changed: name and preset are gone, crf 20 is kept and the
  // defaults are filled in.
  EXPECT_EQ(cmd["options"].dump(),
            R"({"audioBitrate":"192k","codec":"h264","crf":20,"fps":"original","loopOnly":false,)"
            R"("mode":"crf","muteAudio":false,"resolution":"original","videoBitrate":"8M"})");
  EXPECT_EQ(cmd["type"], "export");

  // Cancelling replaces the deadline with a grace period counted from the time passed in.
  started->cancel(clock->now());
  EXPECT_TRUE(started->cancelled());
  EXPECT_EQ(started->deadline(), clock->now() + Export::kCancelGrace);
}

TEST_F(ExportTest, StartRefusals) {
  const Json twelve = project_ending({12});
  const std::string loop_only = R"({"name":"clip","loopOnly":true})";
  // Limits are inclusive: 7200 seconds pass and 7200.001 do not, and a loop from 0 to 12 may cover
  // a project of 12 seconds whole. A loop region must be enabled, not empty and inside the
  // project, but it is checked only for loopOnly; the last row has its end before its start and
  // still passes.
  struct Case {
    std::string what;
    Json command;
    Json project;
    std::string want;
  } cases[] = {
      {"bad options", command(R"({"name":"clip","bitrate":"8M"})"), twelve, "Invalid export options"},
      {"no options", Json::parse(R"({"type":"export"})"), twelve, "Invalid export options"},
      {"no project", command(), Json(), "Send a project before exporting"},
      {"tracks not a list", command(), Json::parse(R"({"timeline":{"tracks":{}}})"),
       "Send a project before exporting"},
      {"duration 0", command(), project_ending({0}), "Export duration must be between zero and two hours"},
      {"two hours", command(), project_ending({7200}), "ok"},
      {"past two hours", command(), project_ending({7200.001}), "Export duration must be between zero and two hours"},
      {"whole loop", command(loop_only), project_ending({12}, R"({"in":0,"out":12,"enabled":true})"), "ok"},
      {"in equals out", command(loop_only), project_ending({12}, R"({"in":4,"out":4,"enabled":true})"),
       "Invalid export loop region"},
      {"negative in", command(loop_only), project_ending({12}, R"({"in":-1,"out":4,"enabled":true})"),
       "Invalid export loop region"},
      {"out past the end", command(loop_only), project_ending({12}, R"({"in":0,"out":12.5,"enabled":true})"),
       "Invalid export loop region"},
      {"loop off", command(loop_only), project_ending({12}, R"({"in":0,"out":4,"enabled":false})"),
       "Invalid export loop region"},
      {"no loop", command(loop_only), twelve, "Invalid export loop region"},
      {"loop ignored", command(), project_ending({12}, R"({"in":8,"out":4})"), "ok"},
  };
  // Three rows succeed under the same name "clip", so a start that is then dropped must leave
  // nothing in the folder that blocks the next one.
  for (const auto& c : cases) EXPECT_EQ(message(start(c.command, c.project)), c.want) << c.what;

  // The request says "taken", so the clash is found only after the suffix has been added.
  write_file(exports / "taken.mp4", "x");
  EXPECT_EQ(message(start(command(R"({"name":"taken"})"), twelve)),
            "Export filename already exists; choose a new name");

  ASSERT_TRUE(core->grant_folder(kDevA, make_folder("read-only"), false));  // now the active grant
  // Start looks at the active grant alone and does not fall back to the writable folder granted
  // earlier.
  EXPECT_EQ(message(start(command(), twelve)), "Allow exports to the chosen folder in Quillmoor first");
  Json cmd = command();
  EXPECT_EQ(message(Export::start(*core, kDevA, security::hash("other"), cmd, twelve)),
            "Allow exports to the chosen folder in Quillmoor first");

  ASSERT_TRUE(core->revoke_origin(kDevA));
  // Pairing again gives a fresh hash, so the page is known once more and only the missing folder
  // is left to refuse. That case has its own message, unlike a folder that is read-only.
  hash = security::hash(pair(kDevA));
  EXPECT_EQ(message(start(command(), twelve)), "Choose a writable export folder in Quillmoor first");
}

TEST_F(ExportTest, AuthorizedFollowsTheActiveWritableGrant) {
  auto started = start(command(), project_ending({3}));
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->authorized(*core, kDevA, hash));
  EXPECT_FALSE(started->authorized(*core, kDevA, security::hash("other")));
  EXPECT_FALSE(started->authorized(*core, kDevB, hash));
  // Another folder becomes the active one.
  ASSERT_TRUE(core->grant_folder(kDevA, make_folder("other"), true));
  EXPECT_FALSE(started->authorized(*core, kDevA, hash));
  // Granting the same folder again brings back the old grant id, so an export started before the
  // switch is authorized again, and revoking by the id from SetUp still takes effect.
  ASSERT_TRUE(core->grant_folder(kDevA, exports, true));  // the same grant again
  EXPECT_TRUE(started->authorized(*core, kDevA, hash));
  ASSERT_TRUE(core->revoke_grant(grant_id));
  EXPECT_FALSE(started->authorized(*core, kDevA, hash));
}

TEST_F(ExportTest, PublishCopiesTheOutputIntoTheGrant) {
  auto started = start(command(), project_ending({3}));
  ASSERT_TRUE(started);
  write_file(session / "output.mp4", "movie bytes");
  auto published = publish(std::move(*started));
  ASSERT_TRUE(published) << published.error().diagnostic();
  EXPECT_EQ(*published, (exports / "clip.mp4").string());
  EXPECT_EQ(read_file(exports / "clip.mp4"), "movie bytes");
  // Only the final name is left; the hidden copy used on the way is gone.
  EXPECT_EQ(exported(), std::vector<std::string>{"clip.mp4"});
}

// Each row starts a valid export and then spoils one thing before publishing. The rows share the
// folders and depend on their order: the last one leaves clip.mp4 behind, after which start would
// refuse that name, so new rows belong above it.
TEST_F(ExportTest, PublishRefusals) {
  struct Case {
    std::string what;
    std::function<void(Export&)> prepare;
    std::string want;
  } cases[] = {
      {"cancelled", [&](Export& e) {
         write_file(session / "output.mp4", "x");
         e.cancel(clock->now());
       }, "Access denied"},
      {"no output", [&](Export&) { std::filesystem::remove(session / "output.mp4"); }, "Export did not produce a file"},
      {"empty output", [&](Export&) { write_file(session / "output.mp4", ""); }, "Export output limit exceeded"},
      {"one byte over", [&](Export&) { sparse_output(player_export::kOutputLimit + 1); },
       "Export output limit exceeded"},
      {"name taken meanwhile", [&](Export&) {
         write_file(session / "output.mp4", "new");
         write_file(exports / "clip.mp4", "old");
       }, "File already exists"},
  };
  for (const auto& c : cases) {
    auto started = start(command(), project_ending({3}));
    ASSERT_TRUE(started) << c.what;
    c.prepare(*started);
    auto published = publish(std::move(*started));
    EXPECT_EQ(published ? "ok" : std::string(published.error().message), c.want) << c.what;
  }
  // Nothing was written but the file made meanwhile, which was kept.
  EXPECT_EQ(exported(), std::vector<std::string>{"clip.mp4"});
  // Publishing must not replace a file that appeared after start had found the name free.
  EXPECT_EQ(read_file(exports / "clip.mp4"), "old");
}

TEST_F(ExportTest, RevocationDuringTheCopyWritesNothing) {
  auto started = start(command(), project_ending({3}));
  ASSERT_TRUE(started);
  write_file(session / "output.mp4", "movie");
  player_export::PublishSeams seams;
  // Runs once the bytes are copied but before they get their final name, the last moment at which
  // a withdrawn grant can still stop the export.
  seams.before_recheck = [&] {
    EXPECT_EQ(exported().size(), 1u);  // the hidden copy is there
    ASSERT_TRUE(core->revoke_grant(grant_id));
  };
  auto published = publish(std::move(*started), seams);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), Error::access_denied());
  // The hidden copy seen in the seam has to be removed too, not just left without its final name.
  EXPECT_TRUE(exported().empty());
}

TEST_F(ExportTest, OutputOfExactlyTheLimitIsPublished) {
  auto started = start(command(), project_ending({3}));
  ASSERT_TRUE(started);
  // Together with the "one byte over" row this fixes the limit as inclusive.
  sparse_output(player_export::kOutputLimit);
  auto published = publish(std::move(*started));
  ASSERT_TRUE(published) << published.error().diagnostic();
  // Compares sizes only, as reading the contents would load the whole file into memory.
  EXPECT_EQ(std::filesystem::file_size(exports / "clip.mp4"), player_export::kOutputLimit);
  EXPECT_EQ(exported(), std::vector<std::string>{"clip.mp4"});
}

}  // namespace
}  // namespace quillmoor::test
