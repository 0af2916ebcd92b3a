/*
 * Tests a grant as a gate to one folder: when it opens, how it resolves names, and what it refuses
 * to reach. Opening needs a stored path that is already canonical, and later use checks that this
 * path still leads to the same folder. Names go through relative_path rules first and are then
 * opened from the folder's handle, so links cannot lead out. The cases run on real temporary
 * folders with real links, pipes and, where permitted, devices.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_folder.h"
#include "quillmoor/grants/grants.h"

namespace quillmoor {
namespace {

using testing::TempFolder;
namespace stdfs = std::filesystem;

// Read-only unless asked otherwise, so a test that needs to write has to say so.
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
  // The record read back equals the one given, so opening loses and rewrites nothing.
  EXPECT_EQ(grant->record(), record_for(root / "Media", true));
  auto file = grant->open_read("clip.mp4");
  ASSERT_TRUE(file);
  EXPECT_EQ(testing::read_all(file->fd()), "clip bytes");
}

// The stored path must be the very text that the folder resolves to. A link, a dot, a dot-dot or a
// trailing separator is refused even where a real folder lies behind it, because what opens would
// not be what the record says.
TEST(GrantOpen, FolderThatNoLongerResolvesToTheStoredPathIsRefused) {
  TempFolder root;
  stdfs::create_directories(root / "Media");
  stdfs::create_directories(root / "Real");
  root.write("file.mp4");
  stdfs::create_directory_symlink(root / "Real", root / "Linked");
  // A relative target is resolved from the folder holding the link, so this one also reaches
  // root/Real.
  stdfs::create_directory_symlink("Real", root / "RelLinked");

  struct Case {
    const char* what;
    stdfs::path path;
  };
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

// A grant is tied to the path and does not follow the folder. After the rename, access needs a
// record with the new path.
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
  std::optional<Grant> copy;
  {
    auto grant = Grant::open(record_for(root / "Media"));
    ASSERT_TRUE(grant);
    copy = *grant;
    // Equal descriptor numbers show that the copy shares the open folder and did not duplicate it.
    // The original goes out of scope next, and must not close it.
    EXPECT_EQ(copy->folder().fd(), grant->folder().fd());
  }
  auto file = copy->open_read("a.wav");
  ASSERT_TRUE(file);
  EXPECT_EQ(testing::read_all(file->fd()), "wave");
  // Renamed after granting, it is no longer the folder the user granted at
  // its path: the handle still reaches it, and is not used while it is away.
  stdfs::rename(root / "Media", root / "Moved");
  EXPECT_EQ(copy->open_read("a.wav").error(), Error::folder_removed());
  stdfs::rename(root / "Moved", root / "Media");
  // The check is made at each use, so the same grant works again once the folder is back, without
  // being reopened.
  EXPECT_TRUE(copy->open_read("a.wav"));
}

// Another folder made at the path, or another disk mounted there: the
// handle leads to what the user no longer sees, and is not used.
TEST(GrantOpen, AFolderReplacedAtItsPathIsTakenAsRemoved) {
  TempFolder root;
  root.write("Media/a.wav", "wave");
  auto grant = Grant::open(record_for(root / "Media", true));
  ASSERT_TRUE(grant);
  EXPECT_FALSE(grant->folder_removed());
  stdfs::rename(root / "Media", root / "Old");
  // Makes a new folder at the old path with a file of the same name. The path exists again, so a
  // check for existence would pass; only comparing the folders tells them apart.
  root.write("Media/a.wav", "other");
  EXPECT_TRUE(grant->folder_removed());
  EXPECT_EQ(grant->open_read("a.wav").error(), Error::folder_removed());
  EXPECT_EQ(grant->stage_upload("b.wav", "bytes").error(), Error::folder_removed());
  EXPECT_EQ(grant->scan().error(), Error::folder_removed());
  // The handle still reaches the renamed folder, so an upload that skipped the check would have
  // landed here.
  EXPECT_FALSE(stdfs::exists(root / "Old" / "b.wav"));
}

// A grant of root/"Media" with a neighbour folder outside it.
struct GrantFixture {
  // Must stay ahead of grant. Members are built in this order and opening the grant needs the
  // folder; they are destroyed in reverse, so the grant closes first.
  TempFolder root;
  Grant grant;

  explicit GrantFixture(bool writable = false) : grant(open(root, writable)) {}

  static Grant open(const TempFolder& root, bool writable) {
    stdfs::create_directories(root / "Media");
    stdfs::create_directories(root / "Outside");
    auto g = Grant::open({std::string(64, 'b'), "https://tarnwick.app", root / "Media", writable});
    // Aborts because GoogleTest's fatal assertions cannot be used in a constructor, and the grant
    // member cannot be left unset.
    if (!g) std::abort();
    return *g;
  }
  // An empty rel is handled apart because joining an empty path would add a trailing separator,
  // and the grant's own path has none.
  stdfs::path media(std::string_view rel = "") const { return rel.empty() ? root / "Media" : root / "Media" / rel; }
};

TEST(GrantRelativePath, CutsAbsolutePathsInsideAndAppliesTheRule) {
  GrantFixture f;
  const std::string media = f.media().string();
  struct Case {
    std::string input;
    Result<std::string> expected;
  };
  // An absolute path is cut only at a folder boundary: Media2/a.mp4 begins with the same text but
  // lies outside, so it is denied. A doubled separator leaves a rest that is still absolute and is
  // invalid. Percent signs followed by hex digits are refused and not decoded, and 4096 characters
  // is the longest name taken. The name with a zero byte needs its explicit length of 6, or it
  // would end after the a.
  const Case cases[] = {
      {"a/b.mp4", "a/b.mp4"},
      {media + "/a/b.mp4", "a/b.mp4"},
      {media + "//a/b.mp4", fail(Error::invalid("Invalid relative path"))},
      {media, fail(Error::invalid("Invalid relative path"))},
      {media + "/", fail(Error::invalid("Invalid relative path"))},
      {media + "2/a.mp4", fail(Error::access_denied())},
      {(f.root / "Outside/a.mp4").string(), fail(Error::access_denied())},
      {"/etc/passwd", fail(Error::access_denied())},
      {"take%201.mp4", fail(Error::invalid("Invalid path"))},
      {std::string("a\0.mp4", 6), fail(Error::invalid("Invalid path"))},
      {std::string(4097, 'a'), fail(Error::invalid("Invalid path"))},
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {"a:b.mp4", fail(Error::invalid("Invalid relative path"))},
      {"../Outside/a.mp4", fail(Error::invalid("Invalid path component"))},
      {media + "/../Outside/a.mp4", fail(Error::invalid("Invalid path component"))},
      // Bytes that are not UTF-8 are checked as replacement characters and kept.
      {"caf\xE9.mp4", "caf\xE9.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.grant.relative_path(c.input), c.expected) << c.input.substr(0, 80);
  }
}

// The route counts as well as the end. detour.mp4 and absolute.mp4 both finish at a file inside
// the folder, yet are refused because the first steps out on the way and the second starts from
// the root.
TEST(GrantOpenRead, LinksAreFollowedOnlyWhileTheyStayInside) {
  GrantFixture f;
  f.root.write("Media/clips/a.mp4", "inside");
  f.root.write("Outside/secret.mp4", "outside");
  stdfs::create_symlink("clips/a.mp4", f.media("inside.mp4"));
  stdfs::create_directory_symlink("clips", f.media("alias"));
  stdfs::create_symlink("../Outside/secret.mp4", f.media("escape.mp4"));
  stdfs::create_symlink("../Media/clips/a.mp4", f.media("detour.mp4"));
  stdfs::create_symlink(f.media("clips/a.mp4"), f.media("absolute.mp4"));
  stdfs::create_directory_symlink("..", f.media("up"));

  for (const char* ok : {"clips/a.mp4", "inside.mp4", "alias/a.mp4"}) {
    auto file = f.grant.open_read(ok);
    ASSERT_TRUE(file) << ok;
    EXPECT_EQ(testing::read_all(file->fd()), "inside") << ok;
  }
  // An absolute name from the caller is allowed where an absolute link is not: it is cut to
  // clips/a.mp4 before anything is opened.
  auto by_absolute = f.grant.open_read(f.media("clips/a.mp4"));
  ASSERT_TRUE(by_absolute);
  EXPECT_EQ(testing::read_all(by_absolute->fd()), "inside");

  // Out through a relative link, back in through one, an absolute target,
  // a link to the parent, a folder, and a missing name.
  for (const char* refused :
       {"escape.mp4", "detour.mp4", "absolute.mp4", "up/Outside/secret.mp4", "clips", "missing.mp4"}) {
    auto file = f.grant.open_read(refused);
    ASSERT_FALSE(file) << refused;
    EXPECT_EQ(file.error(), Error::access_denied()) << refused;
  }
}

TEST(GrantOpenRead, PipesAndDevicesAreRefusedWithoutBlocking) {
  GrantFixture f;
  ASSERT_EQ(::mkfifo(f.media("pipe.mp4").c_str(), 0666), 0);
  // Making device nodes normally needs privileges. If either call fails, the device checks are
  // left out and the test is marked skipped at the end, after the pipe has been checked.
  bool devices = ::mknod(f.media("null.mp4").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
                 ::mknod(f.media("tty.mp4").c_str(), S_IFCHR | 0666, makedev(5, 0)) == 0;

  // A pipe without a writer would hold a plain open forever; fail fast instead.
  ::alarm(20);
  // Should the open wait for a writer, the alarm ends the whole test process after 20 s.
  EXPECT_EQ(f.grant.open_read("pipe.mp4").error(), Error::access_denied());
  if (devices) {
    EXPECT_EQ(f.grant.open_read("null.mp4").error(), Error::access_denied());
    EXPECT_EQ(f.grant.open_read("tty.mp4").error(), Error::access_denied());
  }
  ::alarm(0);
  if (!devices) GTEST_SKIP() << "device nodes cannot be made here";
}

TEST(GrantOpenRead, OpenFileIsReadOnlyAndBlocking) {
  GrantFixture f;
  f.root.write("Media/a.wav", "abc");
  auto file = f.grant.open_read("a.wav");
  ASSERT_TRUE(file);
  int flags = ::fcntl(file->fd(), F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  // Callers read from the file with plain blocking reads, so the descriptor must not come back in
  // non-blocking mode, whatever was needed to open it without waiting.
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  // Keeps the open file from being inherited by a program that the process starts.
  EXPECT_NE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_LT(::write(file->fd(), "x", 1), 0);
}

TEST(GrantSubdirectory, CreatesNestedFoldersAndGivesAWritableChild) {
  GrantFixture f(true);
  auto child = f.grant.subdirectory("exports/2024");
  ASSERT_TRUE(child) << child.error().diagnostic();
  EXPECT_TRUE(stdfs::is_directory(f.media("exports/2024")));
  EXPECT_EQ(child->path(), f.media("exports/2024"));
  // The child keeps the id, the origin and the write permission of its parent; only its path is
  // deeper. Names given to it start from the new folder, hence x.mp4 below and not
  // exports/2024/x.mp4.
  EXPECT_EQ(child->id(), f.grant.id());
  EXPECT_EQ(child->origin(), f.grant.origin());
  EXPECT_TRUE(child->writable());
  f.root.write("Media/exports/2024/x.mp4", "made");
  auto file = child->open_read("x.mp4");
  ASSERT_TRUE(file);
  EXPECT_EQ(testing::read_all(file->fd()), "made");

  // Again on the existing folder: no change, no error.
  EXPECT_TRUE(f.grant.subdirectory("exports/2024"));
  EXPECT_TRUE(f.grant.subdirectory("exports"));
}

TEST(GrantSubdirectory, RefusesReadOnlyGrantsBadNamesAndThingsInTheWay) {
  GrantFixture read_only;
  EXPECT_EQ(read_only.grant.subdirectory("exports").error(), Error::access_denied());
  // The refusal has to come before anything is created, so no empty folder may be left behind.
  EXPECT_FALSE(stdfs::exists(read_only.media("exports")));

  GrantFixture f(true);
  f.root.write("Media/taken", "file");
  stdfs::create_directory_symlink(f.root / "Outside", f.media("out"));
  stdfs::create_directory_symlink("../Outside", f.media("rel"));
  // A file blocks the way both as the last part of the name and as a part in the middle. In either
  // case it is refused and not replaced.
  EXPECT_EQ(f.grant.subdirectory("taken").error(), Error::access_denied());
  EXPECT_EQ(f.grant.subdirectory("taken/below").error(), Error::access_denied());
  EXPECT_EQ(f.grant.subdirectory("out/new").error(), Error::access_denied());
  EXPECT_EQ(f.grant.subdirectory("rel/new").error(), Error::access_denied());
  // Names that break the path rule give the invalid error, while obstacles met on disk give
  // access_denied. The empty part in a//b is refused and not collapsed into a/b.
  EXPECT_EQ(f.grant.subdirectory("../Outside/new").error(), Error::invalid("Invalid path component"));
  EXPECT_EQ(f.grant.subdirectory("a//b").error(), Error::invalid("Invalid path component"));
  // Each attempt through a link or a dot-dot aimed at this folder, so finding it empty shows that
  // none created anything before it failed.
  EXPECT_TRUE(stdfs::is_empty(f.root / "Outside"));
}

}  // namespace
}  // namespace quillmoor
