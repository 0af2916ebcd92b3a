/*
 * Checks what a core makes of its settings folder on opening: which stored grants are live, which
 * tokens and grants are let through, what an empty folder is filled with and which leftovers are
 * cleared. The OpenedCore cases write "state.json" by hand before Core::open and then question the
 * core. The CoreOpen cases open one on an empty folder, on one with leftovers, or where no folder
 * can be made. The Config cases need no core: they set environment variables, which belong to the
 * whole process, and read back Config::create and settings_dir.
 */
#include "quillmoor/core/core.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quillmoor/core/config.h"
#include "quillmoor/core/security.h"
#include "quillmoor/grants/grants.h"
#include "quillmoor/fs/work_folder.h"
#include "quillmoor/runtime/watched.h"
#include "support/pairing.h"
#include "support/test_support.h"

namespace quillmoor {
namespace {

using test::TempDir;

const std::string kA = "https://a.example";
const std::string kB = "https://b.example";
// Both tokens are 64 lowercase hexadecimal digits, the form the token table below accepts.
const std::string kTokenA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kTokenB = std::string(64, 'b');

// A settings folder whose "state.json" pairs A and B, grants A a folder that
// exists and one that has moved away, and B a folder; A also picked a file.
class OpenedCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only these two folders are made. "moved-away" is never created, which is what makes kGone
    // the grant whose folder is missing.
    std::filesystem::create_directories(kept());
    std::filesystem::create_directories(other());
    test::write_file(kept() / "clip.mp4", "x");
    // Keyed by origin, "clients" becomes a JSON object, while "grants" and "files" become arrays
    // of records. The single file record needs its extra braces: with one pair fewer it would be a
    // plain object instead of an array of one. A's active grant names kGone on purpose.
    const nlohmann::json state = {
        {"clients",
         {{kA, {{"token_hash", security::hash(kTokenA)}, {"active_grant", kGone}}},
          {kB, {{"token_hash", security::hash(kTokenB)}, {"active_grant", kOther}}}}},
        {"grants",
         {{{"id", kKept}, {"origin", kA}, {"path", kept().string()}, {"writable", true}},
          {{"id", kGone}, {"origin", kA}, {"path", (home.path() / "moved-away").string()}, {"writable", false}},
          {{"id", kOther}, {"origin", kB}, {"path", other().string()}, {"writable", false}}}},
        {"files", {{{"id", kFile}, {"origin", kA}, {"path", (kept() / "clip.mp4").string()}}}},
    };
    test::write_file(data() / "state.json", state.dump());
    auto opened = Core::open(Config::create(data(), false));
    ASSERT_TRUE(opened);
    core.emplace(std::move(*opened));
  }

  std::filesystem::path data() const { return home.path() / "settings"; }
  std::filesystem::path kept() const { return home.path() / "kept"; }
  std::filesystem::path other() const { return home.path() / "other"; }

  const std::string kKept = std::string(64, '1');
  const std::string kGone = std::string(64, '2');
  const std::string kOther = std::string(64, '3');
  const std::string kFile = std::string(64, '4');
  TempDir home;
  // Optional because the core can only be opened once SetUp has written the state file.
  std::optional<Core> core;
};

TEST_F(OpenedCore, FolderThatMovedAwayIsNotLiveButStaysStored) {
  auto live = test::live_grant_ids(*core);
  // Grants of both origins are listed, in the order of the file, with kGone left out.
  EXPECT_EQ(live, (std::vector<std::string>{kKept, kOther}));
  const auto files = core->snapshot()["fileGrants"];
  EXPECT_TRUE(files.size() == 1 && files[0]["available"] == true);
  // A also holds kKept, which is live, but the core does not fall back to it.
  EXPECT_FALSE(core->active_grant(kA)) << "active grant names the moved folder";
  // A save (linking a picture library moves no change counter) keeps the record.
  ASSERT_TRUE(core->link_picture(kA, security::hash(kTokenA), kept().native()));
  // The file held this id from the start, so finding it means something only after the save above
  // has rewritten the file.
  EXPECT_NE(test::read_file(data() / "state.json").find(kGone), std::string::npos);
  EXPECT_EQ(core->changes().value(), 0u);
}

TEST_F(OpenedCore, AuthenticatedTokenTable) {
  std::string upper = kTokenA;
  // The digits stay as they are and only a to f change. The cast to unsigned char is needed
  // because toupper is undefined for negative values other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string origin, token;
    bool ok;
  };
  // The valid token has 64 characters, so the rows with 63 and 65 test its length, the "g" a
  // character that is not hexadecimal, and the uppercase copy its case. The token of B is well
  // formed and still refused for A, as is A's token for an origin that never paired.
  const Case cases[] = {
      {kA, kTokenA, true},
      {kA, kTokenA.substr(0, 63), false},
      {kA, kTokenA + "0", false},
      {kA, kTokenA.substr(0, 63) + "g", false},
      {kA, upper, false},
      {kA, kTokenB, false},
      {kB, kTokenB, true},
      {"https://never.example", kTokenA, false},
  };
  for (const auto& c : cases) EXPECT_EQ(core->authenticated(c.origin, c.token), c.ok) << c.origin << " " << c.token;
  // Takes a hash where authenticated takes the token itself.
  EXPECT_TRUE(core->authorized_hash(kA, security::hash(kTokenA)));
  EXPECT_FALSE(core->authorized_hash(kA, security::hash(kTokenB)));
}

TEST_F(OpenedCore, MediaAuthorizedForOwnFolderAndFileGrantsOnly) {
  const auto hash = security::hash(kTokenA);
  EXPECT_TRUE(core->media_authorized(kA, hash, kKept));
  EXPECT_TRUE(core->media_authorized(kA, hash, kFile));
  // Each refusal has one cause: kGone is A's own but its folder is missing, kOther is live but
  // belongs to B, and the last one asks for a valid grant with the wrong hash.
  EXPECT_FALSE(core->media_authorized(kA, hash, kGone));
  EXPECT_FALSE(core->media_authorized(kA, hash, kOther));
  EXPECT_FALSE(core->media_authorized(kA, security::hash(kTokenB), kKept));
  EXPECT_TRUE(core->media_authorized(kB, security::hash(kTokenB), kOther));
  auto active = core->active_grant(kB);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id(), kOther);
  EXPECT_EQ(active->path(), other());
  EXPECT_FALSE(core->active_grant("https://never.example"));
}

TEST(CoreOpen, EmptySettingsGiveEmptyStateServicesFoldersAndLimits) {
  TempDir home;
  // Neither of the two levels exists yet, so opening has to create the whole path.
  const auto data = home.path() / "deep" / "settings";
  auto core = Core::open(Config::create(data, false));
  ASSERT_TRUE(core);
  EXPECT_EQ(core->changes().value(), 0u);
  for (const char* dir : {"media-temp", "proxy-cache", "pictures-temp", "audio-cache"})
    EXPECT_TRUE(std::filesystem::is_directory(data / dir)) << dir;
  EXPECT_EQ(core->request_permits().capacity(), 32u);
  EXPECT_EQ(core->heavy_permits().capacity(), 2u);
  EXPECT_EQ(core->socket_permits().capacity(), 8u);
  EXPECT_EQ(core->stream_permits().capacity(), 8u);
  EXPECT_EQ(core->upload_permits().capacity(), 2u);

  // Copies share the limits and the counter.
  Core copy = *core;
  std::vector<runtime::Permit> sockets;
  // The vector keeps the permits alive, since a permit gives its place back when it is destroyed.
  // The pop_back below frees one of the eight in that way.
  for (int i = 0; i < 8; ++i) sockets.push_back(std::move(*copy.socket_permits().try_acquire()));
  // The eight were taken through the copy and the ninth is asked of the original, so the refusal
  // also proves that the limit is shared.
  auto ninth = try_permit(core->socket_permits());
  ASSERT_FALSE(ninth) << "a ninth socket is refused at once";
  EXPECT_EQ(ninth.error(), Error::busy());
  sockets.pop_back();
  EXPECT_TRUE(try_permit(core->socket_permits()));
  copy.bump();
  EXPECT_EQ(core->changes().value(), 1u);
}

// A player session of a run that was killed left its folder behind: the
// next start removes it, but not the folder of a session still running in
// another instance.
TEST(CoreOpen, StalePlayerSessionFoldersAreRemovedAtStart) {
  TempDir home;
  const auto data = home.path() / "settings";
  const auto temp = data / "player-temp";
  // Made as a plain directory, so no running session holds it.
  std::filesystem::create_directories(temp / ".tmpK1ll3d");
  test::write_file(temp / ".tmpK1ll3d" / "output.mp4", std::string(100'000, 'x'));
  test::write_file(temp / ".tmpK1ll3d" / (std::string(64, 'a') + ".mp4"), "staged");
  // This object has to outlive the Core::open call below: it stands for the session that is still
  // running.
  auto running = WorkFolder::create(temp);
  ASSERT_TRUE(running);
  test::write_file(running->path() / "output.mp4", "still being written");

  auto core = Core::open(Config::create(data, false));
  ASSERT_TRUE(core);
  EXPECT_FALSE(std::filesystem::exists(temp / ".tmpK1ll3d"));
  EXPECT_TRUE(std::filesystem::exists(running->path() / "output.mp4"));
}

TEST(CoreOpen, SettingsFolderThatCannotBeCreatedFails) {
  TempDir home;
  // A plain file stands where a parent directory is needed, so the settings folder cannot be
  // created, whatever rights the test runs with.
  test::write_file(home.path() / "file", "x");
  auto core = Core::open(Config::create(home.path() / "file" / "settings", false));
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error(), Error::storage());
}

TEST(Config, ReadsToolVariablesAsGivenAndSettingsDirFromHome) {
  ::setenv("QUILLMOOR_FFMPEG_DIR", "", 1);
  ::setenv("QUILLMOOR_PICTURES_HELPER", "/opt/helper", 1);
  ::unsetenv("QUILLMOOR_PICTURES_SCRIPT");
  ::unsetenv("QUILLMOOR_RAW_BINARY");
  auto config = Config::create("/x", true);
  ASSERT_TRUE(config.ffmpeg_dir);
  // A variable set to nothing gives an empty path, while an unset one gives no path at all.
  EXPECT_TRUE(config.ffmpeg_dir->empty());
  EXPECT_EQ(config.pictures_helper, std::filesystem::path("/opt/helper"));
  EXPECT_FALSE(config.pictures_script);
  EXPECT_FALSE(config.raw_binary);
  EXPECT_FALSE(config.player_binary);
  EXPECT_EQ(config.pairing_ttl, std::chrono::seconds(120));
  EXPECT_EQ(config.ws_auth_timeout, std::chrono::seconds(5));

  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(settings_dir().value(), "/home/someone/.local/share/Tarnwick Quillmoor");
  // Only an absolute data home counts.
  for (const char* ignored : {"", "data", "./data"}) {
    ::setenv("XDG_DATA_HOME", ignored, 1);
    EXPECT_EQ(settings_dir().value(), "/home/someone/.local/share/Tarnwick Quillmoor") << ignored;
  }
  ::setenv("XDG_DATA_HOME", "/data/someone", 1);
  EXPECT_EQ(settings_dir().value(), "/data/someone/Tarnwick Quillmoor");
  ::unsetenv("HOME");
  // HOME is required even though XDG_DATA_HOME still holds an absolute path at this point.
  EXPECT_EQ(settings_dir().error(), "Missing app settings directory");
}

TEST(Config, AFolderAtTheMacOSPlaceMovesOnceAndIsNeverLost) {
  TempDir home;
  const auto earlier = home.path() / "Library/Application Support/Tarnwick Quillmoor";
  const auto moved = home.path() / "data/home/Tarnwick Quillmoor";
  test::write_file(earlier / "state.json", "{}");
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data/home").c_str(), 1);

  // Moved, with the data home made owner-only on the way.
  EXPECT_EQ(settings_dir().value(), moved);
  // settings_dir does the move itself, so these checks have to follow the call above.
  EXPECT_EQ(test::read_file(moved / "state.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(earlier));
  EXPECT_EQ(test::mode_of(home.path() / "data/home"), 0700u);

  // Once there, a folder left again at the old place is not touched.
  test::write_file(earlier / "state.json", "[]");
  EXPECT_EQ(settings_dir().value(), moved);
  // The two files hold different text, {} and [], so these reads can tell a kept file from an
  // overwritten one.
  EXPECT_EQ(test::read_file(moved / "state.json"), "{}");
  EXPECT_EQ(test::read_file(earlier / "state.json"), "[]");

  // When it cannot move (the data home is a file), it is used where it is.
  ::setenv("XDG_DATA_HOME", (home.path() / "data/home/Tarnwick Quillmoor/state.json").c_str(), 1);
  // This step needs the folder written again at the old place above, because the data home now
  // lies below a file and nothing can be created there.
  EXPECT_EQ(settings_dir().value(), earlier);
  EXPECT_EQ(test::read_file(earlier / "state.json"), "[]");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace quillmoor
