/*
 * Walks real temporary folder trees through a grant and checks which entries come back as JSON,
 * which are left out and where the walk refuses altogether. The cases on the limits hold scan()
 * and scan_pictures() to the same depth and entry count. ScanFixture builds its trees below Media
 * and opens the grant there, so whatever lies beside that folder is outside the grant. Two further
 * cases stand apart: one asks a directory listing for the kind of single entries, the other scans
 * in a child process that has given up root's rights.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/temp_folder.h"
#include "quillmoor/grants/grants.h"

namespace quillmoor {
namespace {

using testing::TempFolder;
namespace stdfs = std::filesystem;

struct ScanFixture {
  TempFolder root;
  stdfs::path media() const { return root / "Media"; }
  void file(std::string_view rel, std::string_view bytes = "x") const { root.write("Media/" + std::string(rel), bytes); }
  void folder(std::string_view rel) const { stdfs::create_directories(media() / rel); }
  // Creates Media first, so a case that writes no file still has a folder to open. A failed open
  // aborts because the ASSERT macros work only in functions returning void.
  Grant grant() const {
    stdfs::create_directories(media());
    auto g = Grant::open({std::string(64, 'd'), "https://tarnwick.app", media(), true});
    if (!g) std::abort();
    return *g;
  }
};

// Keeps the order of the entries, so comparing the result with a vector checks the sorting as
// well. Each entry must have a "name": operator[] on a const json object does not allow a missing
// key.
std::vector<std::string> names(const std::vector<nlohmann::json>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["name"].get<std::string>());
  return out;
}

// Builds a relative path of numbered folders: nested(3) gives "l1/l2/l3".
std::string nested(int levels) {
  std::string out;
  for (int i = 1; i <= levels; ++i) out += (i > 1 ? "/l" : "l") + std::to_string(i);
  return out;
}

TEST(GrantScan, EmptyFolderGivesAnEmptyList) {
  ScanFixture f;
  auto list = f.grant().scan();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(GrantScan, EntryCarriesNameSizeAndTimeWithMediaDefaults) {
  ScanFixture f;
  f.file("Audio/b.wav", "twelve bytes");
  // times[0] is the access time and times[1] the modification time. Their different fractions show
  // which one is reported, and 987,654,321 ns has to be cut to 987 ms, where rounding would give
  // 988.
  struct timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (f.media() / "Audio/b.wav").c_str(), times, 0), 0);
  auto list = f.grant().scan();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& e = (*list)[0];
  EXPECT_EQ(e["mtime"], 1'700'000'000'987ull);
  EXPECT_EQ(e["size"], 12u);
  // nlohmann::json writes object keys in alphabetical order, so the whole text can be compared; an
  // added, missing or renamed field fails here.
  EXPECT_EQ(e.dump(),
            R"({"audioCodec":null,"browserCompatible":false,"codec":"unknown","duration":0,"height":0,)"
            R"("metadataPending":true,"mtime":1700000000987,"name":"Audio/b.wav","proxy":null,"sidecar":null,)"
            R"("size":12,"videoCodec":"unknown","width":0})");
}

TEST(GrantScan, FileDatedBefore1970HasMtimeZero) {
  ScanFixture f;
  f.file("old.mp4");
  // The modification time is half a second after the start of 31 December 1969, or -86,399,500 ms.
  // It has to come out as 0, not as a negative number or one wrapped round to a huge unsigned
  // value.
  struct timespec times[2] = {{-86'400, 0}, {-86'400, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (f.media() / "old.mp4").c_str(), times, 0), 0);
  auto list = f.grant().scan();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["mtime"], 0);
}

TEST(GrantScan, SkipsHiddenLinksSpecialFilesAndNamesThatCannotBeAddressed) {
  ScanFixture f;
  Grant grant = f.grant();
  f.file("clip.mp4");
  f.file("Audio/b.wav");
  f.file(".DS_Store");
  f.file(".cache/x.mp4");
  f.file("notes.txt");
  // This name breaks the path rule too, but its extension is not listed, so it appears in neither
  // list below: an unusable name is reported only for media files.
  f.file("a:b.txt");
  // Names the path rule refuses: listed as unusable, with the reason; the
  // rest listed as usual.
  f.file("100% final.mp4");
  f.file("a:b.mp4");
  f.file("con.mp4");
  f.file("trip /c.mp4");
  f.file("d\\e.mp4");
  // Unlike the other refused names, this one is in neither list below; JSON text has to be UTF-8
  // and could not carry it.
  f.file("caf\xE9.mp4");  // not UTF-8
  f.root.write("Outside/o.mp4");
  // Following the links would list clip.mp4 and Audio/b.wav a second time under other names, and
  // o.mp4 from outside the grant.
  stdfs::create_symlink("clip.mp4", f.media() / "l.mp4");
  stdfs::create_directory_symlink("Audio", f.media() / "AudioLink");
  stdfs::create_directory_symlink(f.root / "Outside", f.media() / "OutLink");
  ASSERT_EQ(::mkfifo((f.media() / "pipe.mp4").c_str(), 0666), 0);
  // Making a device node needs privileges. The outcome is kept so that everything else is still
  // checked, and the case is marked as skipped only at its end.
  bool device = ::mknod((f.media() / "dev.mp4").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (f.media() / "s.mp4").string();
  // sun_path is a short fixed array. With the path strictly shorter and addr zeroed above, the
  // copied name stays null-terminated.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A write still waiting for its commit leaves a hidden file behind it.
  auto pending = grant.stage_upload("pending.mp4", "bytes");
  // The commit has to stay alive during the scan, since dropping it would remove the hidden file
  // that the scan must pass over.
  ASSERT_TRUE(pending);

  ::alarm(20);
  // Opening a pipe for reading blocks until a writer comes. Should the walk ever do that, the
  // alarm set above ends the test program after 20 seconds instead of letting it hang.
  auto list = grant.scan();
  ::alarm(0);
  ::close(sock);
  ASSERT_TRUE(list) << list.error().diagnostic();
  std::vector<nlohmann::json> usable, unusable;
  for (const auto& e : *list) (e.contains("metadataError") ? unusable : usable).push_back(e);
  EXPECT_EQ(names(usable), (std::vector<std::string>{"Audio/b.wav", "clip.mp4"}));
  EXPECT_EQ(names(unusable),
            (std::vector<std::string>{"100% final.mp4", "a:b.mp4", "con.mp4", "d\\e.mp4", "trip /c.mp4"}));
  for (const auto& e : unusable) {
    // An ordinary entry starts with metadataPending true; a file refused for its name has no
    // metadata on the way, so a client must not wait for it.
    EXPECT_EQ(e["metadataPending"], false);
    EXPECT_TRUE(e["metadataMessage"].get<std::string>().starts_with("Rename this file")) << e;
  }
  if (!device) GTEST_SKIP() << "device nodes cannot be made here; the rest of the case ran";
}

TEST(GrantScan, NamesSortByteByByte) {
  ScanFixture f;
  for (const char* n : {"a/z.mp4", "a.mp4", "B.mp4", "\xC3\x9C.mp4", "_.mp4", "a/A.mp4"}) f.file(n);
  auto list = f.grant().scan();
  ASSERT_TRUE(list);
  // Whole relative paths are compared, not folder by folder: "a.mp4" comes before "a/A.mp4"
  // because '.' (0x2E) is below '/' (0x2F). The name starting with 0xC3 is last only if bytes
  // count as unsigned; as signed chars they would be negative and sort first.
  EXPECT_EQ(names(*list),
            (std::vector<std::string>{"B.mp4", "_.mp4", "a.mp4", "a/A.mp4", "a/z.mp4", "\xC3\x9C.mp4"}));
}

TEST(GrantScan, SixteenLevelsAreReadTheSeventeenthRefuses) {
  ScanFixture f;
  f.file(nested(16) + "/deep.mp4");
  // A hidden folder at level 17 does not trip the limit, so hidden names have to be passed over
  // before the depth is checked.
  f.folder(nested(16) + "/.hidden17");
  auto list = f.grant().scan();
  ASSERT_TRUE(list) << list.error().diagnostic();
  EXPECT_EQ(names(*list), std::vector<std::string>{nested(16) + "/deep.mp4"});

  // An empty folder 17 levels down is enough, whatever else the tree holds.
  f.file("top.mp4");
  f.folder(nested(17));
  EXPECT_EQ(f.grant().scan().error(), Error::invalid("Folder nesting limit exceeded"));
  EXPECT_EQ(f.grant().scan_pictures().error(), Error::invalid("Folder nesting limit exceeded"));
}

TEST(GrantScan, TenThousandEntriesAreListedOneMoreIsTooMany) {
  ScanFixture f;
  // 1 folder + 9,999 files below it: 10,000 entries read in all.
  f.folder("sub");
  for (int i = 0; i < 9'999; ++i) {
    // O_EXCL makes a repeated name fail, so the loop really leaves 9,999 separate files.
    int fd = ::open((f.media() / "sub" / ("f" + std::to_string(i) + ".mp4")).c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto list = f.grant().scan();
  ASSERT_TRUE(list) << list.error().diagnostic();
  // The folder uses up one of the 10,000 entries read but is not listed itself.
  EXPECT_EQ(list->size(), 9'999u);

  // A lasting refusal that says what to do, not a busy moment to retry.
  f.file("sub/.hidden");
  // The hidden file is the 10,001st entry. It would never be listed, yet it counts, because the
  // limit is on entries read and not on entries returned.
  const Error refused = f.grant().scan().error();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.code, std::string_view("invalid_request"));
  EXPECT_NE(std::string_view(refused.message).find("10,000"), std::string_view::npos) << refused.message;
  EXPECT_NE(std::string_view(refused.message).find("sub-folder"), std::string_view::npos) << refused.message;
  EXPECT_EQ(f.grant().scan_pictures().error(), refused);
}

TEST(GrantScan, PicturesUsePictureExtensionsInWalkOrder) {
  ScanFixture f;
  for (const char* n : {"a.jpg", "b.CR2", "c.mp4", "d.gif", "e.tif", "Sub/x.png", "Sub/y.dng", "Sub/z.wav",
                        "Sub/Deeper/w.heif", "z.png"})
    f.file(n);
  auto list = f.grant().scan_pictures();
  ASSERT_TRUE(list);
  std::vector<std::string> got = names(*list);
  // Compared as a set, since the walk follows the order the file system gives. "b.CR2" shows that
  // the case of the extension does not matter.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
            (std::set<std::string>{"a.jpg", "b.CR2", "e.tif", "Sub/x.png", "Sub/y.dng", "Sub/Deeper/w.heif",
                                   "z.png"}));
  // A sub-folder's entries sit together where the sub-folder was met.
  auto first = std::find_if(got.begin(), got.end(), [](const std::string& n) { return n.starts_with("Sub/"); });
  ASSERT_NE(first, got.end());
  // Sub holds three pictures, counting the one in Deeper, so the three names from the first one on
  // must all start with "Sub/".
  EXPECT_TRUE(std::all_of(first, first + 3, [](const std::string& n) { return n.starts_with("Sub/"); }));
}

TEST(FsListing, KindIsTakenFromTheEntryItselfWhereTheListingGivesNone) {
  TempFolder root;
  root.write("file");
  stdfs::create_directory(root / "dir");
  stdfs::create_symlink("dir", root / "link");
  auto dir = confined::Dir::open_exact(root.path());
  ASSERT_TRUE(dir);
  auto listing = dir->list();
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->kind({"file", DT_UNKNOWN}), DT_REG);
  EXPECT_EQ(listing->kind({"dir", DT_UNKNOWN}), DT_DIR);
  // The link points to a folder but is reported as a link, so the lookup must not follow it;
  // otherwise a walk would descend through links.
  EXPECT_EQ(listing->kind({"link", DT_UNKNOWN}), DT_LNK);
  EXPECT_EQ(listing->kind({"gone", DT_UNKNOWN}), DT_UNKNOWN);
  // "file" is a regular file, yet the kind passed in comes back unchanged: only DT_UNKNOWN leads
  // to a look at the entry.
  EXPECT_EQ(listing->kind({"file", DT_FIFO}), DT_FIFO);
  std::set<std::string> seen;
  // next() has two ways to stop: a failed result ends the loop condition, and a good result
  // holding nothing marks the end of the listing.
  while (auto next = listing->next()) {
    if (!*next) break;
    seen.insert((*next)->name);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"file", "dir", "link"}));
}

}  // namespace
}  // namespace quillmoor

namespace quillmoor {
namespace {

// Runs `body` in a child process without root's right to bypass permission
// bits; the child's exit code is the result.
void run_unprivileged(const stdfs::path& tree, void (*body)(const stdfs::path&)) {
  // The tree goes to the user the child will become, as its owner is the one who can be locked out
  // by the owner bits. lchown changes a link itself and not its target.
  if (::geteuid() == 0) {
    for (const auto& e : stdfs::recursive_directory_iterator(tree)) ::lchown(e.path().c_str(), 65534, 65534);
    ::lchown(tree.c_str(), 65534, 65534);
  }
  // The group is changed before the user, because after setuid the process may no longer change
  // its group. The body has to end the child itself with an exit code; returning from it counts as
  // a failure.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        body(tree);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GrantScan, FilesAndFoldersThatCannotBeOpenedAreLeftOut) {
  TempFolder root;
  root.write("Media/a.mp4");
  root.write("Media/locked.mp4");
  root.write("Media/Locked/b.mp4");
  root.write("Media/Open/c.mp4");
  stdfs::permissions(root / "Media/locked.mp4", stdfs::perms::none);
  stdfs::permissions(root / "Media/Locked", stdfs::perms::none);
  run_unprivileged(root.path(), [](const stdfs::path& tree) {
    auto grant = Grant::open({std::string(64, 'e'), "https://tarnwick.app", tree / "Media", false});
    if (!grant) std::_Exit(4);
    auto list = grant->scan();
    if (!list) std::_Exit(5);
    // "Open/c.mp4" comes first because 'O' sorts before 'a'. The exit codes 4, 5 and 6 tell a
    // failed open, a failed scan and a wrong list apart.
    std::_Exit(names(*list) == std::vector<std::string>{"Open/c.mp4", "a.mp4"} ? 0 : 6);
  });
  // Without its permission bits the folder could not be emptied by an ordinary user, and the
  // temporary tree could not be deleted.
  stdfs::permissions(root / "Media/Locked", stdfs::perms::owner_all);
}

}  // namespace
}  // namespace quillmoor
