/*
 * Covers granting a folder and taking access back, by grant or for a whole origin. Each test
 * changes state through the core and then looks at the saved file, at what the running core still
 * authorises, and at the bump count. One rule runs through them: the save comes first, and if it
 * fails neither memory nor the count changes. Links that grant_folder does not create are written
 * into the saved state with edit_and_reopen.
 */
#include "support/core_fixture.h"

#include "quillmoor/audio_service/service.h"

namespace quillmoor {
namespace {

using test::CoreTest;
using test::kDevA;
using test::kDevB;

TEST_F(CoreTest, GrantingTheSameFolderAgainKeepsItsIdAndMovesItLast) {
  pair(kDevA);
  auto one = make_folder("one");
  auto two = make_folder("two");
  // The first grant goes through this link and the third names the folder itself. Both resolve to
  // one folder, so they must share an id.
  std::filesystem::create_directory_symlink(one, home.path() / "link");
  auto first = core->grant_folder(kDevA, home.path() / "link", false);
  ASSERT_TRUE(first);
  ASSERT_TRUE(core->grant_folder(kDevA, two, false));
  const auto before = bumps();
  // Granting again updates the record and does not add a second one: it takes the new writable
  // flag, moves behind two and becomes the active folder.
  auto again = core->grant_folder(kDevA, one, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(bumps(), before + 1);
  auto stored = Store::parse(state_text()).value();
  ASSERT_EQ(stored.grants.size(), 2u);
  // The stored path is the resolved folder, not the link through which it was first granted.
  EXPECT_EQ(stored.grants[1], (GrantRecord{*first, kDevA, one, true}));
  EXPECT_EQ(stored.clients.at(kDevA).active_grant, *first);
}

// Refused in turn: an origin that is not paired, a missing path and a plain file, then a valid
// folder that cannot be saved. The last gives the storage error, so callers can tell it from a
// refusal.
TEST_F(CoreTest, GrantRefusalsStoreNothing) {
  auto folder = make_folder("f");
  EXPECT_EQ(core->grant_folder(kDevA, folder, false).error(), Error::access_denied()) << "not paired";
  pair(kDevA);
  EXPECT_EQ(core->grant_folder(kDevA, home.path() / "missing", false).error(), Error::access_denied());
  test::write_file(home.path() / "plain-file", "x");
  EXPECT_EQ(core->grant_folder(kDevA, home.path() / "plain-file", false).error(), Error::access_denied());
  const auto before = bumps();
  test::break_saves(data());
  EXPECT_EQ(core->grant_folder(kDevA, folder, false).error(), Error::storage());
  EXPECT_EQ(bumps(), before);
  EXPECT_TRUE(core->snapshot()["grants"].empty());
  // Looks at the live grants as well as the listed ones, since a folder opened before the failed
  // save must not stay usable.
  EXPECT_TRUE(test::live_grant_ids(*core).empty() && core->snapshot()["grants"].empty());
  EXPECT_FALSE(core->active_grant(kDevA));
}

TEST_F(CoreTest, RevokeGrantRemovesEveryLinkToIt) {
  const auto hash = security::hash(pair(kDevA));
  auto folder = make_folder("f");
  auto other = make_folder("g");
  auto id = core->grant_folder(kDevA, folder, true).value();
  auto kept = core->grant_folder(kDevA, other, true).value();
  // Sets up every kind of link to a grant: drums, a picture library, the active folder and a pick.
  // Each also has to lose the right entry, so the library and the picks name the kept grant too.
  // The active folder is set back because granting the second folder had moved it.
  edit_and_reopen([&](Store& s) {
    s.drums[kDevA] = id;
    s.picture_libraries[kDevA] = {id, kept};
    s.clients.at(kDevA).active_grant = id;
    s.clients.at(kDevA).picks = {{"__picks__/a.mp4", id}, {"__picks__/b.mp4", kept}};
  });
  EXPECT_TRUE(core->media_authorized(kDevA, hash, id));
  const auto before = bumps();
  ASSERT_TRUE(core->revoke_grant(id));
  EXPECT_EQ(bumps(), before + 1);
  // The active folder is cleared and does not fall back to the grant that remains.
  EXPECT_FALSE(core->active_grant(kDevA));
  EXPECT_FALSE(core->media_authorized(kDevA, hash, id));
  EXPECT_TRUE(core->media_authorized(kDevA, hash, kept));
  auto stored = Store::parse(state_text()).value();
  EXPECT_EQ(stored.grants.size(), 1u);
  EXPECT_FALSE(stored.drums.contains(kDevA));
  EXPECT_EQ(stored.picture_libraries.at(kDevA), std::vector<std::string>{kept});
  EXPECT_EQ(stored.clients.at(kDevA).picks, (std::map<std::string, std::string>{{"__picks__/b.mp4", kept}}));

  // An id that matches nothing still succeeds and still bumps, hence before + 2.
  ASSERT_TRUE(core->revoke_grant("names-nothing"));
  EXPECT_EQ(bumps(), before + 2);
  test::break_saves(data());
  EXPECT_EQ(core->revoke_grant(kept).error(), Error::storage());
  // The failed save leaves the grant in use; otherwise access would be gone now and come back at
  // the next start.
  EXPECT_TRUE(core->media_authorized(kDevA, hash, kept));
}

// Gives one origin something of every kind and a second origin a grant and audio, then revokes the
// first. What belongs to the second must come through untouched.
TEST_F(CoreTest, RevokeOriginRemovesEverythingGivenButKeepsTags) {
  const std::string token_a = pair(kDevA);
  const std::string token_b = pair(kDevB);
  const auto hash_a = security::hash(token_a);
  const auto hash_b = security::hash(token_b);
  auto fa = make_folder("a");
  auto fb = make_folder("b");
  auto ga = core->grant_folder(kDevA, fa, true).value();
  auto gb = core->grant_folder(kDevB, fb, true).value();
  test::write_file(fa / "clip.mp4", "x");
  edit_and_reopen([&](Store& s) {
    s.drums[kDevA] = ga;
    s.picture_libraries[kDevA] = {ga};
    s.files.push_back({std::string(64, 'f'), kDevA, fa / "clip.mp4"});
    s.tags["clip-key"] = tags::Entry{2, {{"aiTags", {"x"}}}};
  });
  // A picked file is authorised by its own id, just as a grant is. Checking first that it is live
  // makes its absence after the revocation mean something.
  ASSERT_TRUE(core->media_authorized(kDevA, hash_a, std::string(64, 'f'))) << "the picked file is live";
  ASSERT_TRUE(core->request_folder(kDevA, hash_a));
  // One 16-bit mono sample at 8000 Hz: the smallest WAV the store takes.
  const std::string wav("RIFF\x26\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0"
                        "data\x02\0\0\0\0\0",
                        46);
  // The WAV text holds zero bytes, so it is built with its length: 44 bytes of header and 2 of
  // sample make 46. Both origins store one, to show that the revocation takes only its own.
  auto audio_a = core->audio().files.insert(*core, kDevA, hash_a, "take", wav).value();
  auto audio_b = core->audio().files.insert(*core, kDevB, hash_b, "take", wav).value();
  clock->advance(std::chrono::seconds(61));
  // Leaves a pairing pending for an origin that is already a client. The revocation must drop it
  // too, or a later approval would let the origin back in.
  ASSERT_TRUE(core->request_pairing(kDevA));

  const auto before = bumps();
  ASSERT_TRUE(core->revoke_origin(kDevA));
  // However many things are removed, the revocation is one change and bumps once.
  EXPECT_EQ(bumps(), before + 1);
  EXPECT_FALSE(core->authenticated(kDevA, token_a));
  EXPECT_TRUE(core->authenticated(kDevB, token_b));
  EXPECT_FALSE(core->audio().files.get(kDevA, hash_a, audio_a["wavPath"].get<std::string>()));
  EXPECT_TRUE(core->audio().files.get(kDevB, hash_b, audio_b["wavPath"].get<std::string>()));

  auto stored = Store::parse(state_text()).value();
  EXPECT_EQ(stored.clients.size(), 1u);
  EXPECT_EQ(stored.grants, (std::vector<GrantRecord>{{gb, kDevB, fb, true}}));
  EXPECT_TRUE(stored.files.empty());
  EXPECT_TRUE(stored.drums.empty());
  EXPECT_TRUE(stored.picture_libraries.empty());
  // Tags are stored under a key for the clip and not under an origin, so they outlast the client
  // that made them.
  EXPECT_TRUE(stored.tags.contains("clip-key"));
  const auto seen = core->snapshot();
  EXPECT_TRUE(seen["pairings"].empty() && seen["folderRequests"].empty() && seen["fileGrants"].empty() &&
              test::live_grant_ids(*core) == std::vector<std::string>{gb});
  EXPECT_TRUE(core->revoke_origin("https://nothing.example")) << "an origin with nothing still succeeds";
}

TEST_F(CoreTest, RevokeOriginThatCannotBeSavedChangesNothing) {
  const std::string token = pair(kDevA);
  test::break_saves(data());
  const auto before = bumps();
  EXPECT_EQ(core->revoke_origin(kDevA).error(), Error::storage());
  // The old token must keep working, because the file on disk still names the client and would
  // admit it at the next start.
  EXPECT_TRUE(core->authenticated(kDevA, token));
  EXPECT_EQ(bumps(), before);
}

}  // namespace
}  // namespace quillmoor
