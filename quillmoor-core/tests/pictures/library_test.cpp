/*
 * Pins down two rules: which file names count as pictures or RAW files, and which granted folders
 * count as an origin's picture libraries. The fixture pairs an origin and grants it a folder but
 * leaves it unlinked, so a test starts where link_picture has yet to be called. Linking takes the
 * origin, the hash of its token and the folder's path; from then on picture_grant and the listing
 * answer for that grant until it is revoked.
 */
#include <gtest/gtest.h>

#include "quillmoor/grants/picture_ext.h"
#include "quillmoor/pictures/library.h"
#include "support/core_fixture.h"

namespace quillmoor::test {
namespace {

using nlohmann::json;

TEST(PictureNames, ExtensionsAndRawFlag) {
  struct Case {
    const char* name;
    const char* ext;
    bool raw;
    bool picture;
  };
  // Suffixes come back in lower case, and the last one counts: b.tar.gz gives gz. A name that
  // starts or ends with its one dot has an empty suffix. So has x.\xFF, whose last byte is not
  // valid UTF-8, while the valid two-byte suffix \xC3\xA9 is kept.
  const Case cases[] = {
      {"2024/IMG_7.CR2", "cr2", true, true},  {"a/b.MoS", "mos", true, true},
      {"shot.dng", "dng", true, true},        {"photo.JPEG", "jpeg", false, true},
      {"b.tar.gz", "gz", false, false},       {"notes.txt", "txt", false, false},
      {".jpg", "", false, false},             {"trailing.", "", false, false},
      {"README", "", false, false},           {"x.\xC3\xA9", "\xC3\xA9", false, false},
      {"x.\xFF", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pictures::ext(c.name), c.ext) << c.name;
    EXPECT_EQ(pictures::is_raw(c.name), c.raw) << c.name;
    EXPECT_EQ(pictures::extension(c.name), c.picture) << c.name;
  }
}

// A paired origin with two granted folders, one linkable as a library.
class PictureLibraryTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    hash = security::hash(pair(kDevA));
    photos = make_folder("Photos");
    // A refused grant becomes an empty id, and the fatal assertion below then keeps the test body
    // from running.
    grant_id = core->grant_folder(kDevA, photos, false).value_or("");
    ASSERT_FALSE(grant_id.empty());
  }
  // The ids of the origin's libraries as its pages list them.
  std::vector<std::string> linked(const std::string& origin) const {
    std::vector<std::string> ids;
    for (const Grant& grant : core->picture_libraries(origin)) ids.push_back(grant.id());
    return ids;
  }

  std::string hash, grant_id;
  std::filesystem::path photos;
};

TEST_F(PictureLibraryTest, LinkingAnswersTheLibraryAndKeepsOneEntryWithoutABump) {
  const auto before = bumps();
  auto first = core->link_picture(kDevA, hash, photos.native());
  ASSERT_TRUE(first) << first.error().diagnostic();
  EXPECT_EQ(*first, (json{{"addedAt", nullptr}, {"dir", photos.native()}, {"id", grant_id}, {"name", "Photos"}}));
  auto again = core->link_picture(kDevA, hash, photos.native());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(linked(kDevA), std::vector<std::string>{grant_id});
  EXPECT_EQ(json::parse(state_text())["picture_libraries"], (json{{kDevA, {grant_id}}}));
  EXPECT_EQ(bumps(), before);

  auto grant = core->picture_grant(kDevA, grant_id);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->path(), photos);
}

TEST_F(PictureLibraryTest, LinkRefusesEverythingButTheExactFolderOfTheCaller) {
  const std::string path = photos.native();
  std::string upper = path;
  // Differs from the granted path in the case of one letter, PhotoS against Photos, so the
  // comparison must be exact.
  upper.back() = 'S';
  const std::string other_hash = security::hash(pair(kDevB));
  const Error denied = Error::access_denied();
  EXPECT_EQ(core->link_picture(kDevA, hash, path + "/").error(), denied);
  EXPECT_EQ(core->link_picture(kDevA, hash, upper).error(), denied);
  EXPECT_EQ(core->link_picture(kDevA, security::hash("old token"), path).error(), denied);
  // Another origin cannot link a folder it was not granted.
  EXPECT_EQ(core->link_picture(kDevB, other_hash, path).error(), denied);
  EXPECT_TRUE(linked(kDevA).empty());
  EXPECT_TRUE(linked(kDevB).empty());
}

TEST_F(PictureLibraryTest, FailedSaveLinksNothing) {
  break_saves(data());
  EXPECT_EQ(core->link_picture(kDevA, hash, photos.native()).error(), Error::storage());
  mend_saves(data());
  // Asked once saving works again, so an empty answer shows that the failed link was not kept in
  // memory either.
  EXPECT_TRUE(linked(kDevA).empty());
  EXPECT_EQ(core->picture_grant(kDevA, grant_id).error(), Error::access_denied());
}

TEST_F(PictureLibraryTest, OnlyLinkedLiveGrantsOfTheOriginAreLibraries) {
  // Granted but not linked.
  EXPECT_EQ(core->picture_grant(kDevA, grant_id).error(), Error::access_denied());
  ASSERT_TRUE(core->link_picture(kDevA, hash, photos.native()));
  EXPECT_TRUE(core->picture_grant(kDevA, grant_id));
  pair(kDevB);
  // The id is real and linked, but by another origin; knowing it gives no access.
  EXPECT_EQ(core->picture_grant(kDevB, grant_id).error(), Error::access_denied());
  ASSERT_TRUE(core->revoke_grant(grant_id));
  EXPECT_EQ(core->picture_grant(kDevA, grant_id).error(), Error::access_denied());
  EXPECT_TRUE(linked(kDevA).empty());
}

TEST_F(PictureLibraryTest, ListingEntriesNameTheFileAndItsKind) {
  write_file(photos / "2024" / "IMG_7.CR2", "raw");
  ASSERT_TRUE(core->link_picture(kDevA, hash, photos.native()));
  auto grant = core->picture_grant(kDevA, grant_id);
  ASSERT_TRUE(grant);
  auto files = grant->scan_pictures();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  const json entry = pictures::file_entry(files->front());
  // The name is the last part of relPath, which starts at the library folder, and size 3 is the
  // length of the text "raw". The time is taken from the scan because it depends on when the file
  // was written.
  EXPECT_EQ(entry, (json{{"ext", "cr2"},
                         {"isRaw", true},
                         {"mtime", files->front()["mtime"]},
                         {"name", "IMG_7.CR2"},
                         {"relPath", "2024/IMG_7.CR2"},
                         {"size", 3}}));
}

}  // namespace
}  // namespace quillmoor::test
