/*
 * Checks that a write into a granted folder first goes to a hidden temporary file and gets its
 * final name only by a commit, which never replaces what is already there. stage_upload takes
 * bytes and stage_reader takes an open file; both give back a commit object that is moved from
 * when it is run and removes its temporary file when it is dropped instead. The refusals cover
 * size, name, a missing folder, a full disk and the end of the program. Most cases then list the
 * folder, hidden files included, to see that nothing was left behind.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "support/temp_folder.h"
#include "quillmoor/grants/grants.h"
#include "quillmoor/grants/staged_write.h"

namespace quillmoor {
namespace {

using testing::TempFolder;
namespace stdfs = std::filesystem;

// Empty input gets this same error, as the cases on empty uploads and empty sources show.
constexpr Error kTooLarge = Error::invalid("Output size limit exceeded");

// root has to stay declared above grant: members are initialised in that order, and grant is
// opened on a folder inside root.
struct StagingFixture {
  TempFolder root;
  Grant grant = open(root, true);

  // Static, so that it can initialise the grant member and also open a second, read-only grant on
  // a folder of its own.
  static Grant open(const TempFolder& root, bool writable) {
    stdfs::create_directories(root / (writable ? "Out" : "ReadOnly"));
    auto g = Grant::open({std::string(64, 'c'), "https://tarnwick.app", root / (writable ? "Out" : "ReadOnly"),
                          writable});
    if (!g) std::abort();
    return *g;
  }
  // directory_iterator leaves out only "." and "..", so hidden temporary files are in the set and
  // a forgotten one makes a comparison fail.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(grant.path())) out.insert(e.path().filename().string());
    return out;
  }
};

// source.bin is written beside the granted folder, not in it, so it never turns up in entries().
// The returned File takes over the descriptor.
confined::File file_with(const TempFolder& root, std::string_view bytes) {
  auto p = root.write("source.bin", bytes);
  return confined::File(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
}

// F_GETFD fails on a closed descriptor. The answer holds only while the number has not been given
// out again by a later open.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(StagedWrite, CommitGivesTheFinalNameAndLeavesNoTemporaryFile) {
  StagingFixture f;
  ::umask(022);
  // The umask can take permission bits away from a new file, so it is fixed above for the 0644
  // expected at the end.
  auto commit = f.grant.stage_upload("clip.mp4", "first");
  ASSERT_TRUE(commit) << commit.error().diagnostic();
  // Until the commit only the hidden temporary file exists.
  const std::string temporary = commit->temporary_name();
  EXPECT_EQ(f.entries(), std::set<std::string>{temporary});
  EXPECT_TRUE(temporary.starts_with(".quillmoor-upload-"));
  // The prefix has 18 characters; the 64 after it are lower-case hex digits, which the next check
  // reads from position 18 on.
  EXPECT_EQ(temporary.size(), 18u + 64u);
  EXPECT_EQ(temporary.find_first_not_of("0123456789abcdef", 18), std::string::npos);

  ASSERT_TRUE(std::move(*commit)());
  EXPECT_EQ(f.entries(), std::set<std::string>{"clip.mp4"});
  EXPECT_EQ(testing::read_file(f.grant.path() / "clip.mp4"), "first");
  EXPECT_EQ(stdfs::status(f.grant.path() / "clip.mp4").permissions(), stdfs::perms(0644));
}

TEST(StagedWrite, SameNameTwiceIsRefusedAndTheFirstFileIsKept) {
  StagingFixture f;
  auto first = f.grant.stage_upload("clip.mp4", "first");
  // Staging the same name twice works, since a clash is decided only at the commit. Each write
  // needs a temporary name of its own for that.
  auto second = f.grant.stage_upload("clip.mp4", "second");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->temporary_name(), second->temporary_name());
  ASSERT_TRUE(std::move(*first)());
  EXPECT_EQ(std::move(*second)(), fail(Error::file_exists()));
  auto third = f.grant.stage_upload("clip.mp4", "third");
  ASSERT_TRUE(third);
  EXPECT_EQ(std::move(*third)(), fail(Error::file_exists()));
  EXPECT_EQ(testing::read_file(f.grant.path() / "clip.mp4"), "first");
  // The two refused commits have removed their temporary files as well.
  EXPECT_EQ(f.entries(), std::set<std::string>{"clip.mp4"});
}

TEST(StagedWrite, AnExistingFolderOrLinkUnderTheNameIsNeverReplaced) {
  StagingFixture f;
  stdfs::create_directory(f.grant.path() / "dir.mp4");
  f.root.write("elsewhere.mp4", "keep");
  stdfs::create_symlink(f.root / "elsewhere.mp4", f.grant.path() / "link.mp4");
  for (const char* name : {"dir.mp4", "link.mp4"}) {
    auto commit = f.grant.stage_upload(name, "new");
    ASSERT_TRUE(commit);
    // Writing through link.mp4 would change a file outside the grant, and a plain rename would
    // replace the link; the commit has to refuse the name itself.
    EXPECT_EQ(std::move(*commit)(), fail(Error::file_exists())) << name;
  }
  EXPECT_EQ(f.entries(), (std::set<std::string>{"dir.mp4", "link.mp4"}));
  EXPECT_EQ(testing::read_file(f.root / "elsewhere.mp4"), "keep");
}

TEST(StagedWrite, DroppedCommitRemovesTheTemporaryFile) {
  StagingFixture f;
  {
    auto commit = f.grant.stage_upload("clip.mp4", "bytes");
    ASSERT_TRUE(commit);
    EXPECT_EQ(f.entries().size(), 1u);
  }
  EXPECT_TRUE(f.entries().empty());
}

TEST(StagedWrite, EmptyAndOversizedUploadsAreRefusedAndLeaveNothing) {
  StagingFixture f;
  EXPECT_EQ(f.grant.stage_upload("a.mp4", "").error(), kTooLarge);
  std::string big(Grant::kUploadLimit + 1, 'x');
  EXPECT_EQ(f.grant.stage_upload("a.mp4", big).error(), kTooLarge);
  EXPECT_TRUE(f.entries().empty());

  // One byte less is exactly kUploadLimit, so the limit itself is still allowed.
  big.pop_back();
  auto commit = f.grant.stage_upload("a.mp4", big);
  ASSERT_TRUE(commit);
  ASSERT_TRUE(std::move(*commit)());
  EXPECT_EQ(stdfs::file_size(f.grant.path() / "a.mp4"), Grant::kUploadLimit);
}

TEST(StagedWrite, ReaderIsCopiedUpToItsLimitAndAlwaysClosed) {
  StagingFixture f;
  confined::File exact = file_with(f.root, "0123456789");
  // The number is noted before the File is moved away, so the descriptor can still be checked
  // afterwards.
  int fd = exact.fd();
  auto commit = f.grant.stage_reader("r.wav", std::move(exact), 10);
  ASSERT_TRUE(commit);
  EXPECT_FALSE(fd_open(fd));
  ASSERT_TRUE(std::move(*commit)());
  EXPECT_EQ(testing::read_file(f.grant.path() / "r.wav"), "0123456789");

  // Eleven bytes against a limit of 10: the copy must notice the extra byte and refuse, not cut
  // the file short.
  confined::File over = file_with(f.root, "0123456789A");
  fd = over.fd();
  EXPECT_EQ(f.grant.stage_reader("s.wav", std::move(over), 10).error(), kTooLarge);
  EXPECT_FALSE(fd_open(fd));

  confined::File empty = file_with(f.root, "");
  EXPECT_EQ(f.grant.stage_reader("s.wav", std::move(empty), 10).error(), kTooLarge);

  // The name is refused before any copying, and the source still has to be closed on that path.
  confined::File bad_name = file_with(f.root, "abc");
  fd = bad_name.fd();
  EXPECT_EQ(f.grant.stage_reader("s.gif", std::move(bad_name), 10).error(), Error::invalid("Unsupported filename"));
  EXPECT_FALSE(fd_open(fd));

  // A source that cannot be read is a storage failure, not a short file.
  confined::File folder(::open(f.root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder can be opened read-only, but read() on it fails, so the error comes up during the
  // copy.
  EXPECT_EQ(f.grant.stage_reader("s.wav", std::move(folder), 10).error(), Error::storage());
  EXPECT_EQ(f.entries(), std::set<std::string>{"r.wav"});
}

TEST(StagedWrite, NameChecksComeFirstAndInOrder) {
  StagingFixture f;
  StagingFixture ro;
  Grant read_only = StagingFixture::open(ro.root, false);
  // The two expected results differ because the checks run in a different order. For "x/y.mp4" on
  // the read-only grant, validate_write_name answers access denied, while staging first complains
  // about the slash; only a well-formed filename gets as far as the write permission.
  // "exports/x.mp4" is a valid name to write, but staging takes no folders.
  struct Case {
    const Grant* grant;
    const char* name;
    Status write_name;  // validate_write_name alone
    Error staging;      // both staging operations
  };
  const Status ok;
  const Case cases[] = {
      {&f.grant, "exports/x.mp4", ok, Error::invalid("Expected a filename")},
      {&read_only, "x.mp4", fail(Error::access_denied()), Error::access_denied()},
      {&read_only, "x/y.mp4", fail(Error::access_denied()), Error::invalid("Expected a filename")},
      {&read_only, ".x.mp4", fail(Error::access_denied()), Error::invalid("Invalid path component")},
      {&f.grant, "x.gif", fail(Error::invalid("Unsupported filename")), Error::invalid("Unsupported filename")},
      {&f.grant, "x", fail(Error::invalid("Unsupported filename")), Error::invalid("Unsupported filename")},
      {&f.grant, "a%.mp4", fail(Error::invalid("Invalid relative path")), Error::invalid("Invalid relative path")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.grant->validate_write_name(c.name), c.write_name) << c.name;
    EXPECT_EQ(c.grant->stage_upload(c.name, "bytes").error(), c.staging) << c.name;
    // The five bytes are far below the limit of 100, so the size cannot be what refuses.
    EXPECT_EQ(c.grant->stage_reader(c.name, file_with(f.root, "bytes"), 100).error(), c.staging) << c.name;
  }
  // The extension is matched without regard to case, and the file keeps the name as it was given.
  auto upper = f.grant.stage_upload("X.MP4", "bytes");
  ASSERT_TRUE(upper);
  EXPECT_TRUE(std::move(*upper)());
  EXPECT_TRUE(stdfs::exists(f.grant.path() / "X.MP4"));
}

TEST(StagedWrite, FolderGoneBeforeStagingIsAccessDeniedAndSaysSo) {
  StagingFixture f;
  // The grant was opened while the folder existed, so the loss can only be noticed when staging
  // starts.
  stdfs::remove(f.grant.path());
  EXPECT_EQ(f.grant.stage_upload("a.mp4", "bytes").error(), Error::folder_removed());
}

// A granted folder on a disk with 64 KiB of room: a write that does not fit
// says the folder's disk is full (not that the settings could not be read)
// and leaves nothing behind; a write that fits still goes through.
TEST(StagedWrite, AFullDiskIsNamedAsSuchAndLeavesNothing) {
  TempFolder root;
  const auto disk = root / "SmallDisk";
  stdfs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  // Declared after root, so it is destroyed first and the disk is unmounted before the temporary
  // folder goes, even when an ASSERT returns early. MNT_DETACH lets the unmount succeed while
  // something on the disk is still open.
  struct Unmount {
    stdfs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  auto grant = Grant::open({std::string(64, 'd'), "https://tarnwick.app", disk, true});
  ASSERT_TRUE(grant);
  const std::string big(256 * 1024, 'x');

  auto upload = grant->stage_upload("big.mp4", big);
  ASSERT_FALSE(upload);
  EXPECT_EQ(upload.error(), Error::disk_full());
  EXPECT_EQ(upload.error().json(), "{\"code\":\"storage_error\",\"error\":\"The folder's disk is full\"}");
  EXPECT_EQ(upload.error().status, 500);
  // The limit of 1 MiB is above the 256 KiB source, so only the 64 KiB disk can stop this copy.
  auto copied = grant->stage_reader("big.mp4", file_with(root, big), 1 << 20);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), Error::disk_full());
  EXPECT_TRUE(stdfs::is_empty(disk));

  auto small = grant->stage_upload("small.mp4", "fits");
  ASSERT_TRUE(small) << small.error().diagnostic();
  EXPECT_TRUE(std::move(*small)());
  EXPECT_EQ(testing::read_file(disk / "small.mp4"), "fits");
}

// Where the file system has no hard links, the commit renames without replacing.
int no_hard_links(const confined::Dir&, std::string_view, std::string_view) { return EPERM; }

TEST(StagedWrite, WithoutHardLinksTheCommitRenamesAndStillNeverReplaces) {
  StagingFixture f;
  auto first = f.grant.stage_upload("clip.mp4", "first");
  auto second = f.grant.stage_upload("clip.mp4", "second");
  ASSERT_TRUE(first && second);
  // commit_with takes the linking step as a function; this one reports EPERM and so forces the
  // fallback. A plain rename would silently replace clip.mp4 at the second commit, which is why
  // that one has to fail.
  EXPECT_TRUE(std::move(*first).commit_with(&no_hard_links));
  EXPECT_EQ(std::move(*second).commit_with(&no_hard_links), fail(Error::file_exists()));
  EXPECT_EQ(testing::read_file(f.grant.path() / "clip.mp4"), "first");
  EXPECT_EQ(f.entries(), std::set<std::string>{"clip.mp4"});
}

// The program's end removes a write under way and refuses one that starts
// after it, so quitting mid-upload leaves nothing in the folder. In a child
// process: the end is once per program.
TEST(StagedWrite, TheProgramsEndRemovesWritesUnderWayAndRefusesNewOnesUntilItIsCalledOff) {
  // In this style the child starts the test program again and runs this case from its beginning,
  // so it builds its own fixture before it reaches the block below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StagingFixture f;
  // Each exit code from 2 to 9 names the step that failed. _Exit runs no destructors, so the
  // temporary file must be gone through remove_staged_files() itself. A commit whose file was
  // removed has to fail without creating anything, also after new writes have been refused.
  EXPECT_EXIT(
      {
        auto under_way = f.grant.stage_upload("a.mp4", "bytes");
        if (!under_way) std::_Exit(2);
        remove_staged_files();
        if (!f.entries().empty()) std::_Exit(3);
        auto late = f.grant.stage_upload("b.mp4", "bytes");
        if (late || !(late.error() == Error::access_denied())) std::_Exit(4);
        if (!f.entries().empty()) std::_Exit(5);
        if (std::move(*under_way)()) std::_Exit(6);
        if (!f.entries().empty()) std::_Exit(7);
        // An end that did not come (a restart that failed): uploads work again.
        allow_staged_files();
        auto again = f.grant.stage_upload("c.mp4", "bytes");
        if (!again || !std::move(*again)()) std::_Exit(8);
        std::_Exit(f.entries() == std::set<std::string>{"c.mp4"} ? 0 : 9);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillmoor
