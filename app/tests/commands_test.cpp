/*
 * Calls the app's commands by name with JSON arguments on a Core of the test's own and checks
 * answers, error texts and what is left behind. A typical test pairs an origin and files a request
 * directly on the core, sets what the fake panel will answer, then runs the command. The effect is
 * read back from native_snapshot, or by using the same id again to see whether the request is
 * still pending. The fixture builds a new AppState for every call around the same core, service
 * state and dialogs, so one call's effects are there for the next. The last test stands apart and
 * checks how panel entries become local paths.
 */
#include <gtest/gtest.h>

#include "app_fixture.h"

namespace quillmoor::app::testing {
namespace {

using nlohmann::json;
using quillmoor::test::kDevA;
using quillmoor::test::kDevB;

TEST_F(AppTest, CancelFolderRequestTwiceAnswersNullThenAccessDenied) {
  // The core takes the hash of the site's token, which is what paired returns, not the token
  // itself.
  const auto id = core->request_folder(kDevA, paired(kDevA));
  ASSERT_TRUE(id);
  EXPECT_EQ(call("cancel_folder_request", {{"id", *id}}), json(nullptr));
  EXPECT_EQ(call("cancel_folder_request", {{"id", *id}}), std::unexpected(std::string("Access denied")));
}

TEST_F(AppTest, DecidePairingRefusesMistypedArgumentsAndLeavesThePairingPending) {
  auto request = core->request_pairing(kDevA);
  ASSERT_TRUE(request);
  const std::string id = (*request)["requestId"];
  // In turn: text where a bool belongs, no approve, no id, and a number as the id. A refusal must
  // not use up the request, or the valid approval below would be denied.
  for (const json& args : {json{{"id", id}, {"approve", "true"}}, json{{"id", id}}, json{{"approve", true}},
                           json{{"id", 7}, {"approve", true}}}) {
    auto answer = call("decide_pairing", args);
    ASSERT_FALSE(answer) << args;
    // Only this phrase is checked, so the rest of the message may differ from case to case.
    EXPECT_NE(answer.error().find("invalid args"), std::string::npos) << answer.error();
  }
  auto pairings = call("native_snapshot")->at("pairings");
  ASSERT_EQ(pairings.size(), 1u);
  // The first decision uses the request up; the same call again finds nothing to decide.
  EXPECT_EQ(call("decide_pairing", {{"id", id}, {"approve", true}}), json(nullptr));
  EXPECT_EQ(call("decide_pairing", {{"id", id}, {"approve", true}}), std::unexpected(std::string("Access denied")));
}

TEST_F(AppTest, ExpiredPairingAndMissingMicrophonePromptAreAccessDenied) {
  auto request = core->request_pairing(kDevA);
  ASSERT_TRUE(request);
  // The fixture's clock is moved by hand, so no real time passes; 121 seconds is past the
  // request's lifetime.
  clock->advance(std::chrono::seconds(121));
  EXPECT_EQ(call("decide_pairing", {{"id", (*request)["requestId"]}, {"approve", true}}),
            std::unexpected(std::string("Access denied")));
  // No microphone prompt was ever made here: an unknown id gets the same text as the expired
  // pairing above.
  EXPECT_EQ(call("decide_microphone", {{"id", "nope"}, {"approve", true}}),
            std::unexpected(std::string("Access denied")));
}

TEST_F(AppTest, UnknownNamesAndOtherLetterCaseAreNotCommands) {
  // Names match exactly, letter case included. The empty name is refused like the others, with two
  // spaces in its text: "Command  not found".
  for (std::string_view name : {"NATIVE_SNAPSHOT", "Stop_audio", "open_window", ""}) {
    auto answer = call(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "Command " + std::string(name) + " not found");
  }
}

TEST_F(AppTest, SnapshotCarriesUpdatesAndServiceBesideTheCoreMembersInSortedOrder) {
  // Nothing has been started in this test; stopping still answers null and not an error.
  EXPECT_EQ(call("stop_audio"), json(nullptr));
  EXPECT_EQ(call("stop_player"), json(nullptr));
  // No listener runs here, so the error is written straight into the service state; the other
  // three members below are its starting values.
  service.update([](json& s) { s["playerError"] = "Could not bind player port 3467"; });
  auto snapshot = call("native_snapshot");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->at("updates"), (json{{"state", "idle"}}));
  EXPECT_EQ(snapshot->at("service"), (json{{"error", nullptr},
                                           {"ipv6", false},
                                           {"playerError", "Could not bind player port 3467"},
                                           {"running", false}}));
  EXPECT_EQ(snapshot->at("updater"), false);
  EXPECT_TRUE(snapshot->contains("folderRequests"));
  // The order shows only in the dumped text. The quotes keep each search on a whole key, and
  // "updater" comes before "updates" because r sorts before s.
  const std::string text = snapshot->dump();
  EXPECT_LT(text.find("\"service\""), text.find("\"updater\""));
  EXPECT_LT(text.find("\"updater\""), text.find("\"updates\""));
}

TEST_F(AppTest, ChooseFolderRefusesBeforeThePanelForExpiredForeignOrMalformedRequests) {
  const auto hash = paired(kDevA);
  const auto expired = core->request_folder(kDevA, hash);
  ASSERT_TRUE(expired);
  // The clock moves between the two requests, so the first has expired while the second, made with
  // the same hash, is still good.
  clock->advance(std::chrono::seconds(121));
  const auto fresh = core->request_folder(kDevA, hash);
  ASSERT_TRUE(fresh);
  // The panel would hand over a usable folder, so a check made too late would show up as a counted
  // panel or a grant at the end.
  dialogs->answer = std::vector<std::string>{make_folder("media").string()};
  const std::string denied = "Access denied";
  EXPECT_EQ(call("choose_folder", {{"origin", kDevA}, {"requestId", *expired}, {"writable", false}}),
            std::unexpected(denied));
  // The id is valid but belongs to the other origin.
  EXPECT_EQ(call("choose_folder", {{"origin", kDevB}, {"requestId", *fresh}, {"writable", false}}),
            std::unexpected(denied));
  // A trailing slash makes it a different origin; it is not trimmed to the paired one.
  EXPECT_EQ(call("choose_folder", {{"origin", kDevA + "/"}, {"requestId", *fresh}, {"writable", false}}),
            std::unexpected(denied));
  // Files need a request: a null id is refused here, whereas choose_folder takes null as a direct
  // grant.
  EXPECT_FALSE(call("choose_files", {{"origin", kDevA}, {"requestId", nullptr}}));
  EXPECT_EQ(dialogs->panels(), 0u);
  EXPECT_EQ(call("native_snapshot")->at("grants").size(), 0u);
}

TEST_F(AppTest, ChooseFolderAnswersTheRequestWithTheChosenFolder) {
  const auto id = core->request_folder(kDevA, paired(kDevA));
  ASSERT_TRUE(id);
  const auto folder = make_folder("media");
  // The panel may answer with a file URI as well as a plain path; both end as a folder grant.
  dialogs->answer = std::vector<std::string>{"file://" + folder.string()};
  EXPECT_EQ(call("choose_folder", {{"origin", kDevA}, {"requestId", *id}, {"writable", true}}), json(nullptr));
  ASSERT_EQ(dialogs->titles.size(), 1u);
  // The title carries the origin, so the user sees which site the folder is for.
  EXPECT_EQ(dialogs->titles[0], "Tarnwick Quillmoor \u2014 " + kDevA);
  auto snapshot = *call("native_snapshot");
  EXPECT_EQ(snapshot["folderRequests"].size(), 0u);
  ASSERT_EQ(snapshot["grants"].size(), 1u);
  // The request was answered: a cancel now finds nothing.
  EXPECT_EQ(call("cancel_folder_request", {{"id", *id}}), std::unexpected(std::string("Access denied")));
}

TEST_F(AppTest, ChooseFolderPanelOutcomes) {
  const auto hash = paired(kDevA);
  // Cancelled without a request: nothing changes.
  dialogs->answer = std::nullopt;
  EXPECT_EQ(call("choose_folder", {{"origin", kDevA}, {"requestId", nullptr}, {"writable", false}}), json(nullptr));
  EXPECT_EQ(call("native_snapshot")->at("grants").size(), 0u);
  // A URI of another host is no local folder; the request stays pending.
  const auto id = core->request_folder(kDevA, hash);
  ASSERT_TRUE(id);
  dialogs->answer = std::vector<std::string>{"file://server/share"};
  // The same id is used again below, which works only because a bad choice does not use up the
  // request.
  EXPECT_EQ(call("choose_folder", {{"origin", kDevA}, {"requestId", *id}, {"writable", false}}),
            std::unexpected(std::string("Invalid folder")));
  EXPECT_EQ(call("native_snapshot")->at("folderRequests").size(), 1u);
  // Cancelled for a request: answered without a folder.
  dialogs->answer = std::nullopt;
  EXPECT_EQ(call("choose_folder", {{"origin", kDevA}, {"requestId", *id}, {"writable", false}}), json(nullptr));
  EXPECT_EQ(call("cancel_folder_request", {{"id", *id}}), std::unexpected(std::string("Access denied")));
  // A direct grant for a paired origin, and for one that is not paired.
  dialogs->answer = std::vector<std::string>{make_folder("direct").string()};
  EXPECT_EQ(call("choose_folder", {{"origin", kDevA}, {"requestId", nullptr}, {"writable", true}}), json(nullptr));
  auto grants = call("native_snapshot")->at("grants");
  ASSERT_EQ(grants.size(), 1u);
  // The panel's answer is still the good folder from the call before, so the refusal comes from
  // the unpaired origin alone. The count below stays at the one grant made for the paired site.
  EXPECT_EQ(call("choose_folder", {{"origin", kDevB}, {"requestId", nullptr}, {"writable", true}}),
            std::unexpected(std::string("Access denied")));
  EXPECT_EQ(call("native_snapshot")->at("grants").size(), 1u);
}

TEST_F(AppTest, ChooseFilesLimitsFilterAndCancel) {
  const auto hash = paired(kDevA);
  const auto id = core->request_files(kDevA, hash);
  ASSERT_TRUE(id);
  std::vector<std::string> many;
  const auto folder = make_folder("clips");
  for (int i = 0; i < 257; ++i) {
    auto p = folder / ("clip" + std::to_string(i) + ".mp4");
    // The files really exist, so their number is the only reason for the refusal below.
    quillmoor::test::write_file(p, "x");
    many.push_back(p.string());
  }
  dialogs->answer = many;
  EXPECT_EQ(call("choose_files", {{"origin", kDevA}, {"requestId", *id}}),
            std::unexpected(std::string("Too many selected files")));
  // Too many files leave the request pending, and the user can choose again under the same id.
  EXPECT_EQ(call("native_snapshot")->at("fileRequests").size(), 1u);
  EXPECT_EQ(dialogs->filter.name, "Media");
  // An assertion that stops the test, because front and back on an empty list would be undefined.
  ASSERT_EQ(dialogs->filter.extensions.size(), 19u);
  EXPECT_EQ(dialogs->filter.extensions.front(), "mp4");
  EXPECT_EQ(dialogs->filter.extensions.back(), "gif");
  for (const auto& ext : dialogs->filter.extensions) EXPECT_TRUE(ext != "aiff" && ext != "aif");

  // A web address is no local file. This refusal too keeps the request open for the good choice
  // that follows.
  dialogs->answer = std::vector<std::string>{"https://example.com/a.mp4"};
  EXPECT_EQ(call("choose_files", {{"origin", kDevA}, {"requestId", *id}}),
            std::unexpected(std::string("Invalid file")));

  dialogs->answer = std::vector<std::string>{many[0], many[1]};
  EXPECT_EQ(call("choose_files", {{"origin", kDevA}, {"requestId", *id}}), json(nullptr));
  auto snapshot = *call("native_snapshot");
  EXPECT_EQ(snapshot["fileRequests"].size(), 0u);
  // One grant for each chosen file, not one for the whole choice.
  EXPECT_EQ(snapshot["fileGrants"].size(), 2u);

  // The outcome outlives the pending request: it is fetched with the same id, origin and hash
  // after the snapshot has dropped the request.
  ASSERT_TRUE(core->take_file_outcome(*id, kDevA, hash));  // the waiting page collects its answer
  const auto second = core->request_files(kDevA, hash);
  ASSERT_TRUE(second);
  dialogs->answer = std::nullopt;
  // Cancelling the panel answers the request without files, so the cancel below finds it gone.
  EXPECT_EQ(call("choose_files", {{"origin", kDevA}, {"requestId", *second}}), json(nullptr));
  EXPECT_EQ(call("cancel_file_request", {{"id", *second}}), std::unexpected(std::string("Access denied")));
}

TEST_F(AppTest, RevokeOriginAndGrantAnswerNull) {
  const auto hash = paired(kDevA);
  auto grant = core->grant_folder(kDevA, make_folder("m"), false);
  ASSERT_TRUE(grant);
  EXPECT_EQ(call("revoke_grant", {{"id", *grant}}), json(nullptr));
  EXPECT_EQ(call("native_snapshot")->at("grants").size(), 0u);
  EXPECT_EQ(call("revoke_origin", {{"origin", kDevA}}), json(nullptr));
  // The hash was good before the origin was revoked; afterwards the core no longer accepts it.
  EXPECT_FALSE(core->authorized_hash(kDevA, hash));
}

TEST(LocalPath, EntriesFromThePanel) {
  EXPECT_EQ(shell::local_path("/home/a b"), std::filesystem::path("/home/a b"));
  // Escapes in a URI are decoded, %20 to a space, and the host may be empty or, as in the next
  // line, localhost.
  EXPECT_EQ(shell::local_path("file:///home/a%20b"), std::filesystem::path("/home/a b"));
  EXPECT_EQ(shell::local_path("file://localhost/x"), std::filesystem::path("/x"));
  // Refused are empty and relative entries, a file URI of another host, and other schemes even
  // when they name localhost.
  for (std::string_view bad : {"", "relative", "file://host/x", "https://localhost/x", "smb://x/y"}) {
    EXPECT_FALSE(shell::local_path(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmoor::app::testing
