/*
 * Checks how configure applies picks and a folder choice for a paired origin, and how status and
 * write_status report an origin and the programs on disk. The ConfigureTest cases share a fixture
 * that pairs two origins, grants each a folder and reopens the core on an edited store. They pass
 * configure an origin, a token hash and a JSON object, then look at the answer, the stored state
 * or the change counter. The CoreTest cases leave configure out: they read the status of an
 * unknown origin, or add and remove program files between answers.
 */
#include "support/core_fixture.h"

#include <functional>

namespace quillmoor {
namespace {

using test::CoreTest;
using test::kDevA;
using test::kDevB;
using ojson = nlohmann::ordered_json;

// A paired origin A with a live picked file "Clip.MOV" and a folder grant;
// origin B with a folder grant of its own.
class ConfigureTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    const std::string token = pair(kDevA);
    pair(kDevB);
    // configure takes the hash of the token, not the token that pair returns.
    hash = security::hash(token);
    folder_a = make_folder("a");
    folder_b = make_folder("b");
    test::write_file(folder_a / "Clip.MOV", "x");
    // Granting also makes a folder the active one: the empty-object test finds folder_a as
    // videoDir without having chosen it.
    grant_a = core->grant_folder(kDevA, folder_a, true).value();
    ASSERT_TRUE(core->grant_folder(kDevB, folder_b, false));
    // Reopened on the stored pick, so the picked file is live.
    edit_and_reopen([&](Store& s) { s.files.push_back({kFileId, kDevA, folder_a / "Clip.MOV"}); });
  }
  // The key has to be absPath: the table below shows the same entry with "path" being refused.
  ojson pick(const std::string& name, const std::string& path) const { return {{"name", name}, {"absPath", path}}; }
  std::string clip() const { return (folder_a / "Clip.MOV").string(); }

  const std::string kFileId = std::string(64, 'e');
  std::string hash, grant_a;
  std::filesystem::path folder_a, folder_b;
};

// Each body must be refused with its own error, and nothing may have been saved or counted by the
// end. State and counter are compared once, after the loop, so a body that did change something
// would be noticed but not named.
TEST_F(ConfigureTest, ValidationTableChangesNothing) {
  // In these brace lists, a list made up only of pairs that start with a string becomes a JSON
  // object, and other lists become arrays. So {{"folder", 5}} is an object with one member, while
  // {pick(...)} is an array holding one object. One pair of braces more or less changes the JSON
  // under test.
  struct Case {
    ojson body;
    Error error;
  };
  ojson too_many = ojson::array();
  // With i running from 0 to 256 the array holds 257 entries, each well formed and under a name of
  // its own, so only its length is left to object to.
  for (int i = 0; i < 257; ++i) too_many.push_back(pick("__picks__/" + std::to_string(i) + ".MOV", clip()));
  // Several rows differ from a valid body in one detail. "a.mov" fails against "Clip.MOV" because
  // the case of the extension counts. In the ok.MOV and bad.mov row the first pick is valid, yet
  // it must not be kept when the second fails. folder_b exists and is granted, but to the other
  // origin, and folder_a with a slash added no longer matches its grant.
  const Case cases[] = {
      {ojson::array(), Error::invalid("Expected an object")},
      {{{"Picks", ojson::array()}}, Error::invalid("Unknown configuration field")},
      {{{"picks", "x"}}, Error::invalid("Invalid picks")},
      {{{"picks", too_many}}, Error::invalid("Too many picks")},
      {{{"picks", {{{"name", "__picks__/a.MOV"}}}}}, Error::invalid("Invalid pick")},
      {{{"picks", {{{"name", 1}, {"absPath", clip()}}}}}, Error::invalid("Invalid pick name")},
      {{{"picks", {{{"name", "__picks__/a.MOV"}, {"path", clip()}}}}}, Error::invalid("Invalid pick path")},
      {{{"picks", {pick("__picks__/../a.MOV", clip())}}}, Error::invalid("Invalid path component")},
      {{{"picks", {pick("__picks_", clip())}}}, Error::invalid("Invalid pick name")},
      {{{"picks", {pick("clips/a.MOV", clip())}}}, Error::invalid("Invalid pick name")},
      {{{"picks", {pick("__picks__/a.MOV", clip() + "x")}}}, Error::access_denied()},
      {{{"picks", {pick("__picks__/a.mov", clip())}}}, Error::invalid("Invalid pick extension")},
      {{{"picks", {pick("__picks__/a", clip())}}}, Error::invalid("Invalid pick extension")},
      {{{"picks", {pick("__picks__/a.MOV", clip()), pick("__picks__/a.MOV", clip())}}},
       Error::invalid("Duplicate pick")},
      {{{"picks", {pick("__picks__/ok.MOV", clip()), pick("__picks__/bad.mov", clip())}}},
       Error::invalid("Invalid pick extension")},
      {{{"folder", 5}}, Error::invalid("Invalid folder")},
      {{{"folder", folder_a.string() + "/../a"}}, Error::invalid("Invalid folder")},
      {{{"folder", "/x%2e"}}, Error::invalid("Invalid folder")},
      {{{"folder", "file://" + folder_a.string()}}, Error::invalid("Invalid folder")},
      {{{"folder", std::string(4097, 'a')}}, Error::invalid("Invalid folder")},
      {{{"folder", folder_b.string()}}, Error::access_denied()},
      {{{"folder", folder_a.string() + "/"}}, Error::access_denied()},
  };
  // Read after the fixture's own grants and reopening, so only the calls below can make a
  // difference.
  const std::string text = state_text();
  const auto before = bumps();
  for (const auto& c : cases) {
    auto answer = core->configure(kDevA, hash, c.body);
    // Stops the test here if a body is accepted, since error() may only be read from a failed
    // result.
    ASSERT_FALSE(answer) << c.body.dump();
    EXPECT_EQ(answer.error(), c.error) << c.body.dump() << " gave " << answer.error().message;
  }
  // The next test shows that an empty object succeeds for a paired caller, so these two refusals
  // come from the stale hash and the unknown origin, not from the body.
  EXPECT_EQ(core->configure(kDevA, security::hash("stale"), ojson::object()).error(), Error::access_denied());
  EXPECT_EQ(core->configure("https://never.example", hash, ojson::object()).error(), Error::access_denied());
  EXPECT_EQ(state_text(), text);
  EXPECT_EQ(bumps(), before);
}

TEST_F(ConfigureTest, EmptyObjectRewritesTheFileAndBumps) {
  // With the file gone, finding it again below proves that configure saved, even though the body
  // asks for no change.
  std::filesystem::remove(data() / "state.json");
  const auto before = bumps();
  auto answer = core->configure(kDevA, hash, ojson::object());
  ASSERT_TRUE(answer);
  EXPECT_EQ(bumps(), before + 1);
  EXPECT_TRUE(std::filesystem::exists(data() / "state.json"));
  EXPECT_EQ(*answer, core->status(kDevA));
  EXPECT_EQ((*answer)["videoDir"], folder_a.string());
  EXPECT_EQ((*answer)["capabilities"]["saveMedia"], true);
}

TEST_F(ConfigureTest, PicksAndFolderAreAppliedTogether) {
  // Both names lead to the same file and both count. Duplicates are judged by name, as the same
  // name given twice is refused in the table above.
  auto answer = core->configure(
      kDevA, hash, ojson{{"picks", {pick("__picks__/one.MOV", clip()), pick("__picks__/two.MOV", clip())}}});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["pickedCount"], 2);
  // An explicit null clears the folder, whereas a missing "folder" key keeps it, as the
  // empty-object test shows. In the same way an empty array removes the two picks.
  answer = core->configure(kDevA, hash, ojson{{"picks", ojson::array()}, {"folder", nullptr}});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["videoDir"], nullptr);
  EXPECT_EQ((*answer)["hasVideoDir"], false);
  EXPECT_EQ((*answer)["configured"], false);
  EXPECT_EQ((*answer)["pickedCount"], 0);
  answer = core->configure(kDevA, hash, ojson{{"folder", folder_a.string()}});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["videoDir"], folder_a.string());
  // The old grant id is back, so clearing the folder dropped only the choice and not the grant
  // behind it.
  EXPECT_EQ(Store::parse(state_text())->clients.at(kDevA).active_grant, grant_a);
}

TEST_F(ConfigureTest, FailedSaveAnswersStorageErrorAndKeepsTheClient) {
  test::break_saves(data());
  // A null folder would clear the active grant if it took effect, so the grant still being there
  // shows that the failed save left the core's own state alone.
  EXPECT_EQ(core->configure(kDevA, hash, ojson{{"folder", nullptr}}).error(), Error::storage());
  EXPECT_TRUE(core->active_grant(kDevA));
}

TEST_F(CoreTest, StatusOfAnOriginWithNothing) {
  const auto s = core->status("https://nobody.example");
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["version"], "0.2.1");
  EXPECT_EQ(s["buildDate"], nullptr);
  EXPECT_EQ(s["videoDir"], nullptr);
  EXPECT_EQ(s["hasVideoDir"], false);
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["pickedCount"], 0);
  EXPECT_EQ(s["ffmpeg"], false);
  EXPECT_EQ(s["ytdl"], false);
  // Catches a capability added or dropped, which lookups by name would not report. As s is const,
  // operator[] also requires that each key named here exists.
  EXPECT_EQ(s["capabilities"].size(), 17u);
  EXPECT_EQ(s["capabilities"]["media"], false);
  EXPECT_EQ(s["capabilities"]["player"], false);
  EXPECT_EQ(s["capabilities"]["files"], true);
}

TEST_F(CoreTest, ToolCapabilitiesFollowTheToolsFolder) {
  auto tools = make_folder("tools");
  // Empty files will do, because the answers expected here depend on the programs being present,
  // not on running them.
  test::write_file(tools / "ffmpeg", "");
  test::write_file(tools / "ffprobe", "");
  ::setenv("QUILLMOOR_FFMPEG_DIR", tools.c_str(), 1);
  open();
  EXPECT_EQ(core->status(test::kDevA)["capabilities"]["thumbnails"], true);
  EXPECT_EQ(core->snapshot()["ffmpeg"], true);
  // ffmpeg itself stays in place: the member needs both programs, so losing ffprobe alone turns it
  // false.
  std::filesystem::remove(tools / "ffprobe");
  EXPECT_EQ(core->status(test::kDevA)["ffmpeg"], false) << "checked afresh every time";
  ::unsetenv("QUILLMOOR_FFMPEG_DIR");
}

// Each program is looked up once an answer and shared by the members that
// depend on it: they change together, in both forms of the answer, as soon
// as the program comes or goes.
TEST_F(CoreTest, ProgramMembersMoveTogetherInBothAnswers) {
  auto tools = make_folder("tools");
  test::write_file(tools / "ffmpeg", "");
  test::write_file(tools / "ffprobe", "");
  test::write_file(tools / "player", "");
  ffmpeg_dir = tools;
  player_binary = tools / "player";
  open();
  // Takes the answer as text and as JSON and requires them to be equal. Five members must then
  // follow the ffmpeg and ffprobe pair, and two must follow the player.
  const auto members = [&](bool tools_there, bool player_there) {
    std::string text;
    core->write_status(kDevA, text);
    const auto s = core->status(kDevA);
    EXPECT_EQ(nlohmann::json::parse(text), s);
    const auto& c = s["capabilities"];
    for (const auto& value : {s["ffmpeg"], c["media"], c["thumbnails"], c["analysis"], c["proxies"]})
      EXPECT_EQ(value, tools_there) << s.dump();
    EXPECT_EQ(c["render"], player_there) << s.dump();
    EXPECT_EQ(c["player"], player_there) << s.dump();
  };
  members(true, true);
  std::filesystem::remove(tools / "ffprobe");
  // The programs go one at a time, so each group is seen to change while the other stays put. The
  // last step brings ffprobe back with the player still gone.
  members(false, true);
  std::filesystem::remove(tools / "player");
  members(false, false);
  test::write_file(tools / "ffprobe", "");
  members(true, false);
}

// What a user does to the programs between two answers shows in the next
// one: the folder moved away and another put in its place, a program
// turned into a folder, a link beside the app whose program was
// uninstalled, a program removed.
TEST_F(CoreTest, EachAnswerSeesTheProgramsAsTheyAreNow) {
  const auto tools = make_folder("app");
  const auto elsewhere = make_folder("usr-bin");
  for (const char* name : {"ffprobe", "player", "pictures"}) test::write_file(tools / name, "");
  test::write_file(elsewhere / "ffmpeg", "");
  std::filesystem::create_symlink(elsewhere / "ffmpeg", tools / "ffmpeg");
  ffmpeg_dir = tools;
  player_binary = tools / "player";
  pictures_helper = tools / "pictures";
  open();
  // Each step starts from the disk as the step before it left it, so the rows cannot be reordered
  // or run alone. The three flags are what the answer must show after act has run.
  struct Step {
    const char* what;
    std::function<void()> act;
    bool tools, player, pictures;
  };
  const auto moved = home.path() / "app-old";
  const std::vector<Step> steps{
      {"as installed", [] {}, true, true, true},
      {"folder moved away, an empty one in its place",
       [&] {
         std::filesystem::rename(tools, moved);
         std::filesystem::create_directories(tools);
       },
       false, false, false},
      {"the programs back in the new folder",
       [&] {
         // Renaming moves the ffmpeg link itself; the program it points to stays in usr-bin.
         for (const char* name : {"ffmpeg", "ffprobe", "player", "pictures"})
           std::filesystem::rename(moved / name, tools / name);
       },
       true, true, true},
      {"ffprobe turned into a folder",
       [&] {
         std::filesystem::remove(tools / "ffprobe");
         // Something by the right name is still there, but a folder does not count as a program.
         std::filesystem::create_directories(tools / "ffprobe");
       },
       false, true, true},
      {"ffprobe back, the linked ffmpeg uninstalled",
       [&] {
         std::filesystem::remove(tools / "ffprobe");
         test::write_file(tools / "ffprobe", "");
         // Leaves the link in the tools folder pointing at nothing, so the tools stay unavailable
         // although ffprobe is a file again.
         std::filesystem::remove(elsewhere / "ffmpeg");
       },
       false, true, true},
      {"ffmpeg reinstalled, the pictures helper removed",
       [&] {
         // Restoring the target is enough: the old link works again without being touched.
         test::write_file(elsewhere / "ffmpeg", "");
         std::filesystem::remove(tools / "pictures");
       },
       true, true, false},
      {"the player removed", [&] { std::filesystem::remove(tools / "player"); }, true, false, false},
  };
  for (const auto& step : steps) {
    step.act();
    std::string text;
    core->write_status(kDevA, text);
    const auto s = nlohmann::json::parse(text);
    EXPECT_EQ(s, core->status(kDevA)) << step.what;
    EXPECT_EQ(s["ffmpeg"], step.tools) << step.what;
    EXPECT_EQ(s["capabilities"]["media"], step.tools) << step.what;
    EXPECT_EQ(s["capabilities"]["player"], step.player) << step.what;
    EXPECT_EQ(s["capabilities"]["pictures"], step.pictures) << step.what;
  }
}

}  // namespace
}  // namespace quillmoor
