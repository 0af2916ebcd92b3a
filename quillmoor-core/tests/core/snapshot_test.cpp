/*
 * Checks the JSON that the core gives as a picture of its state: which members it has, what enters
 * and leaves its lists, and when its text may change. Tests fill the state through the core's own
 * calls and then read snapshot(). Reading has one side effect, the removal of expired pairings,
 * and that must not count as a change.
 */
#include "support/core_fixture.h"
#include "quillmoor/core/security.h"

namespace quillmoor {
namespace {

using namespace std::chrono_literals;
using test::CoreTest;
using test::kDevA;
using test::kDevB;

// The members come out in alphabetical order because nlohmann::json keeps object keys sorted. The
// comparison is with the full list, so a new member has to be added here too.
TEST_F(CoreTest, EmptySnapshotHasEveryMemberInSortedOrder) {
  const auto snap = core->snapshot();
  std::vector<std::string> keys;
  for (auto it = snap.begin(); it != snap.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"apiPort", "audio", "clients", "dev", "ffmpeg", "fileGrants",
                                            "fileRequests", "folderRequests", "grants", "pairings", "player",
                                            "playerPort", "updater", "version"}));
  EXPECT_TRUE(snap.dump().starts_with(R"({"apiPort":3466,"audio":{)"));
  // Lists with no entries are present as empty arrays, neither missing nor null, so a reader can
  // loop over them without a check.
  for (const char* list : {"pairings", "clients", "grants", "fileGrants", "fileRequests", "folderRequests"})
    EXPECT_EQ(snap[list], nlohmann::json::array()) << list;
  EXPECT_EQ(snap["dev"], true);
  EXPECT_EQ(snap["ffmpeg"], false);
  EXPECT_EQ(snap["updater"], false);
  EXPECT_EQ(snap["playerPort"], 3467);
  EXPECT_EQ(snap["version"], "0.2.1");
}

TEST_F(CoreTest, SnapshotListsPendingEntriesAndDropsExpiredOnesWithoutABump) {
  pair(kDevB);
  auto request = core->request_pairing(kDevA);
  ASSERT_TRUE(request);
  auto folder = make_folder("v");
  ASSERT_TRUE(core->grant_folder(kDevB, folder, true));
  auto snap = core->snapshot();
  ASSERT_EQ(snap["pairings"].size(), 1u);
  EXPECT_EQ(snap["pairings"][0]["id"], (*request)["requestId"]);
  EXPECT_EQ(snap["pairings"][0]["code"], (*request)["code"]);
  EXPECT_EQ(snap["pairings"][0]["expiresAt"], (*request)["expiresAt"]);
  // Only the paired origin is a client. The one still waiting for a decision appears under
  // pairings alone.
  EXPECT_EQ(snap["clients"], nlohmann::json::array({kDevB}));
  ASSERT_EQ(snap["grants"].size(), 1u);
  EXPECT_EQ(snap["grants"][0]["available"], true);
  EXPECT_EQ(snap["grants"][0]["writable"], true);

  // A pending pairing past its lifetime is not listed.
  auto late = core->request_pairing(kDevB);
  ASSERT_TRUE(late);
  clock->advance(120s);
  EXPECT_EQ(core->snapshot()["pairings"].size(), 0u);
  // The poll comes after the snapshot on purpose. A poll that finds an expired entry itself
  // answers expired once; access_denied means the entry was already gone.
  EXPECT_EQ(core->pairing_result(kDevB, (*late)["requestId"], (*late)["pollSecret"].get<std::string>()).error(),
            Error::access_denied()) << "dropped by the snapshot";
  // Works again for this origin because its earlier pairing, expired by the same 120 s step, was
  // dropped as well.
  request = core->request_pairing(kDevA);
  ASSERT_TRUE(request);

  // Approved but never collected: gone with its token at the first snapshot after expiry.
  ASSERT_TRUE(core->decide_pairing((*request)["requestId"], true));
  EXPECT_TRUE(core->snapshot()["pairings"].empty()) << "only pending pairings are listed";
  clock->advance(120s);
  const auto before = bumps();
  // Called for its side effect, the removal of the expired approval. A bump here would make
  // reading the state look like a change to it.
  core->snapshot();
  EXPECT_EQ(bumps(), before);
  EXPECT_EQ(core->pairing_result(kDevA, (*request)["requestId"], (*request)["pollSecret"].get<std::string>()).error(),
            Error::access_denied())
      << "the approved pairing is gone with its token";
}

// The window redraws when the snapshot's text changes: while nothing happens
// the text stays the same, an expiry being a fixed time and not a countdown.
TEST_F(CoreTest, AnIdleSnapshotIsTheSameTextAsTimePasses) {
  // The folder and file requests below take the hash of the client's token, not the token.
  // Together the five calls fill the pairing, client, grant, folder request and file request
  // lists, so each kind of entry is held to the same text.
  const std::string hash = security::hash(pair(kDevB));
  ASSERT_TRUE(core->request_pairing(kDevA));
  ASSERT_TRUE(core->grant_folder(kDevB, make_folder("v"), false));
  ASSERT_TRUE(core->request_folder(kDevB, hash));
  ASSERT_TRUE(core->request_files(kDevB, hash));
  const std::string first = core->snapshot().dump();
  // Three steps of 30 s make 90 s, which stays under the 120 s lifetime of the pairing. A fourth
  // step would drop it and change the text for a good reason.
  for (int i = 0; i < 3; ++i) {
    clock->advance(30s);
    EXPECT_EQ(core->snapshot().dump(), first) << i;
  }
}

// A grant whose folder has gone is not deleted. It stays listed under its stored path, marked
// unavailable, so the user can still see it, while active_grant no longer offers it.
TEST_F(CoreTest, MovedFolderStaysListedAsUnavailable) {
  pair(kDevA);
  auto folder = make_folder("before");
  ASSERT_TRUE(core->grant_folder(kDevA, folder, false));
  std::filesystem::rename(folder, home.path() / "after");
  open();
  auto grants = core->snapshot()["grants"];
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["available"], false);
  EXPECT_EQ(grants[0]["path"], folder.string());
  EXPECT_FALSE(core->active_grant(kDevA));
}

}  // namespace
}  // namespace quillmoor
