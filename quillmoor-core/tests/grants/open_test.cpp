/*
 * Checks that a stored grant record opens as a folder handle only while its path is the exact path
 * of an existing folder. Each test builds a temporary tree, opens a Grant from a record, and then
 * either reads through it or expects a refusal. Once open, the handle no longer depends on the
 * stored path, and copies of the Grant share it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_folder.h"
#include "quillmoor/grants/grants.h"

namespace quillmoor {
namespace {

using testing::TempFolder;
namespace stdfs = std::filesystem;

// Id and origin are the same in each record, so a test varies only the path and the write flag.
GrantRecord record_for(const stdfs::path& path, bool writable = false) {
  return {std::string(64, 'a'), "https://tarnwick.app", path, writable};
}

TEST(GrantOpen, CanonicalFolderOpensWithTheRecordFields) {
  TempFolder root;
  root.write("Media/clip.mp4", "clip bytes");
  auto grant = Grant::open(record_for(root / "Media", true));
  ASSERT_TRUE(grant) << grant.error().diagnostic();
  EXPECT_EQ(grant->id(), std::string(64, 'a'));
  EXPECT_EQ(grant->origin(), "https://tarnwick.app");
  EXPECT_EQ(grant->path(), root / "Media");
  EXPECT_TRUE(grant->writable());
  EXPECT_EQ(grant->record(), record_for(root / "Media", true));
  auto file = grant->open_read("clip.mp4");
  ASSERT_TRUE(file);
  EXPECT_EQ(testing::read_all(file->fd()), "clip bytes");
}

TEST(GrantOpen, FolderThatNoLongerResolvesToTheStoredPathIsRefused) {
  TempFolder root;
  stdfs::create_directories(root / "Media");
  stdfs::create_directories(root / "Real");
  root.write("file.mp4");
  stdfs::create_directory_symlink(root / "Real", root / "Linked");
  // The target "Real" is resolved from the folder that holds the link, so this link does reach
  // root/Real.
  stdfs::create_directory_symlink("Real", root / "RelLinked");

  struct Case {
    const char* what;
    stdfs::path path;
  };
  // Five of these paths do lead to an existing folder: both links, the two dotted paths and the
  // one with a trailing separator. They are refused because the stored text is not the folder's
  // own path.
  const Case cases[] = {
      {"missing folder", root / "Gone"},
      {"folder reached through an absolute link", root / "Linked"},
      {"folder reached through a relative link", root / "RelLinked"},
      {"path with a dot-dot", root / "Media" / ".." / "Real"},
      {"path with a dot", root / "." / "Media"},
      {"trailing separator", (root / "Media").string() + "/"},
      {"a file, not a folder", root / "file.mp4"},
      {"relative path", "Media"},
      {"empty path", ""},
  };
  for (const auto& c : cases) {
    auto grant = Grant::open(record_for(c.path));
    ASSERT_FALSE(grant) << c.what;
    EXPECT_EQ(grant.error(), Error::access_denied()) << c.what;
  }
}

TEST(GrantOpen, RenamedFolderNoLongerOpensButTheNewPathDoes) {
  TempFolder root;
  stdfs::create_directories(root / "Before");
  ASSERT_TRUE(Grant::open(record_for(root / "Before")));
  stdfs::rename(root / "Before", root / "After");
  EXPECT_FALSE(Grant::open(record_for(root / "Before")));
  EXPECT_TRUE(Grant::open(record_for(root / "After")));
}

TEST(GrantOpen, CopiesShareTheFolderWhichStaysOpenWhileOneLives) {
  TempFolder root;
  root.write("Media/a.wav", "wave");
  // Declared outside the block so that it outlives the first Grant, which is destroyed before the
  // rename.
  std::optional<Grant> copy;
  {
    auto grant = Grant::open(record_for(root / "Media"));
    ASSERT_TRUE(grant);
    copy = *grant;
    // Equal descriptor numbers show one shared handle; a duplicated descriptor would have a number
    // of its own.
    EXPECT_EQ(copy->folder().fd(), grant->folder().fd());
  }
  // The folder was renamed after granting: the open handle still reaches it.
  stdfs::rename(root / "Media", root / "Moved");
  auto file = copy->open_read("a.wav");
  ASSERT_TRUE(file);
  EXPECT_EQ(testing::read_all(file->fd()), "wave");
}

}  // namespace
}  // namespace quillmoor
