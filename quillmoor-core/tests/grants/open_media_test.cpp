/*
 * Checks how a media name asked for by an origin becomes an open file, for three kinds of name: a
 * path in the origin's granted folder, a "__picks__/" name from a finished file request, and a
 * "__quillmoor_proxy__/" name. The fixture pairs two origins and fills a folder without granting
 * it, so each test decides when access begins. The tests then grant, pick and revoke step by step
 * on one core and check which grant id or error comes back. The last one compares the serving
 * loop's local open with the ordinary open, name by name.
 */
#include <gtest/gtest.h>

#include "support/core_fixture.h"
#include "quillmoor/core/security.h"

namespace quillmoor::test {
namespace {

class OpenMediaTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    hash_a = security::hash(pair(kDevA));
    hash_b = security::hash(pair(kDevB));
    folder = make_folder("granted");
    write_file(folder / "clip.mp4", "clip");
    write_file(folder / "sub/deep.mov", "deep");
    write_file(home.path() / "picked/p.mp4", "pick");
  }
  // Runs a whole file request: ask, finish with one path, then collect the outcome with the same
  // origin and hash. The result is the name under which the page may open the file.
  std::string pick(const std::string& origin, const std::string& hash) {
    auto id = core->request_files(origin, hash);
    EXPECT_TRUE(id && core->finish_file_request(*id, std::vector{home.path() / "picked/p.mp4"}));
    return (*core->take_file_outcome(*id, origin, hash).value())["added"][0]["name"];
  }
  std::string hash_a, hash_b;
  std::filesystem::path folder;
};

TEST_F(OpenMediaTest, ThreeRoadsInOrder) {
  // Without an active grant, a grant path is refused.
  EXPECT_EQ(core->open_media(kDevA, "clip.mp4").error(), Error::access_denied());
  auto grant_id = core->grant_folder(kDevA, folder, false);
  ASSERT_TRUE(grant_id);
  // The absolute path of a file inside the folder resolves to the same grant as its relative name.
  for (const std::string& name : std::vector<std::string>{"clip.mp4", "sub/deep.mov", (folder / "clip.mp4").string()}) {
    auto opened = core->open_media(kDevA, name);
    ASSERT_TRUE(opened) << name;
    EXPECT_EQ(opened->grant_id, *grant_id);
    EXPECT_FALSE(opened->asset);
  }
  EXPECT_EQ(core->open_media(kDevB, "clip.mp4").error(), Error::access_denied());
  // This path would lead back to the granted clip, yet its form alone is refused with status 400.
  // A well-formed name of a missing file gets access_denied, the same answer as having no grant.
  EXPECT_EQ(core->open_media(kDevA, "../granted/clip.mp4").error().status, 400);
  EXPECT_EQ(core->open_media(kDevA, "missing.mp4").error(), Error::access_denied());

  // A pick name resolves only for the origin that picked it.
  const std::string name = pick(kDevA, hash_a);
  auto opened = core->open_media(kDevA, name);
  ASSERT_TRUE(opened);
  // "__picks__/" is 10 characters long and the id after it 64, so this cuts the grant id out of
  // the name.
  EXPECT_EQ(opened->grant_id, name.substr(10, 64));
  EXPECT_EQ(core->open_media(kDevB, name).error(), Error::access_denied());

  // The prefixes are exact; the pick road checks the whole name first.
  EXPECT_EQ(core->open_media(kDevA, "__picks__/").error(), Error::invalid("Invalid path component"));
  EXPECT_EQ(core->open_media(kDevA, "__picks__/a%2f.mp4").error(), Error::invalid("Invalid relative path"));
  // The upper-case spelling is not the pick prefix, so the name is an ordinary path in the granted
  // folder.
  write_file(folder / "__PICKS__/x.mp4", "grant");
  EXPECT_EQ(core->open_media(kDevA, "__PICKS__/x.mp4").value().grant_id, *grant_id);
  EXPECT_EQ(core->open_media(kDevA, "__quillmoor_proxy__/clip.mp4").error(), Error::access_denied());
}

TEST_F(OpenMediaTest, RevokedGrantsStopResolvingAtOnce) {
  auto grant_id = core->grant_folder(kDevA, folder, false);
  // kDevA now holds a folder grant and a pick grant side by side; revoking either by its id must
  // leave the other working.
  const std::string name = pick(kDevA, hash_a);
  ASSERT_TRUE(core->revoke_grant(name.substr(10, 64)));
  EXPECT_EQ(core->open_media(kDevA, name).error(), Error::access_denied());
  EXPECT_TRUE(core->open_media(kDevA, "clip.mp4"));
  ASSERT_TRUE(core->revoke_grant(*grant_id));
  EXPECT_EQ(core->open_media(kDevA, "clip.mp4").error(), Error::access_denied());
}

// The serving loop's open: on a local disk it answers exactly as the pool's
// does, on every road; proxy names always go to the pool.
TEST_F(OpenMediaTest, LocalOpenAnswersAsThePoolOpenDoes) {
  auto dir = confined::Dir::open_exact(folder);
  ASSERT_TRUE(dir);
  if (!dir->on_local_device()) GTEST_SKIP() << "the test folder is not on a local file system";
  // The local open wraps its result in an optional. Empty means it gives no answer and the pool
  // has to; a refusal is a filled optional that holds an error.
  EXPECT_FALSE(core->open_local_media(kDevA, "__quillmoor_proxy__/clip.mp4"));
  const auto same = [&](const std::string& name) {
    auto pool = core->open_media(kDevA, name);
    auto local = core->open_local_media(kDevA, name);
    // A failed ASSERT leaves only this lambda, so the remaining names are still compared.
    ASSERT_TRUE(local) << name;
    ASSERT_EQ(local->has_value(), pool.has_value()) << name;
    if (pool)
      EXPECT_EQ((*local)->grant_id, pool->grant_id) << name;
    else
      EXPECT_EQ(local->error(), pool.error()) << name;
  };
  same("clip.mp4");  // no active grant yet
  ASSERT_TRUE(core->grant_folder(kDevA, folder, false));
  const std::string picked = pick(kDevA, hash_a);
  for (const std::string& name : {std::string("clip.mp4"), std::string("sub/deep.mov"), (folder / "clip.mp4").string(),
                                  std::string("../granted/clip.mp4"), std::string("missing.mp4"), picked,
                                  std::string("__picks__/"), std::string("__picks__/a%2f.mp4")})
    same(name);
  EXPECT_EQ(core->open_local_media(kDevB, picked).value().error(), Error::access_denied());
}

}  // namespace
}  // namespace quillmoor::test
