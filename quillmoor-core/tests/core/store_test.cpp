/*
 * Checks how settings are kept in state.json: the exact text written, what the reader accepts, and
 * what is left after a save fails or is cut short. Saves go through a temporary file that is
 * renamed into place, so a reader finds the old content or the new. Some tests use Store directly,
 * others go through Core to see that memory and disk stay in step. Loading also tidies: it
 * tightens the folder's mode and clears temporary files that no running saver holds.
 */
#include "quillmoor/core/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/seams.h"
#include "quillmoor/core/security.h"
#include "quillmoor/grants/grants.h"
#include "quillmoor/runtime/watched.h"
#include "support/test_support.h"

namespace quillmoor {
namespace {

using test::TempDir;

// The exact text of a store with nothing in it: two-space indent, fixed member order and no
// newline at the end. Two tests compare whole files with it, so a change of format has to be made
// here as well.
constexpr const char* kEmptyFile =
    "{\n  \"picture_libraries\": {},\n  \"drums\": {},\n  \"clients\": {},\n  \"grants\": [],\n"
    "  \"files\": [],\n  \"tags\": {}\n}";

// Computed before main runs, and used wherever a client record needs a well-formed token hash.
const std::string kHash = security::hash("token");

TEST(Store, UnchangedEmptyStoreIsWrittenExactlyWithOwnerOnlyModes) {
  TempDir home;
  // Points the settings folder into the temporary home, so the test does not touch the settings of
  // whoever runs it.
  test::use_home(home.path());
  const auto dir = settings_dir().value();
  EXPECT_EQ(dir, home.path() / ".local/share/Tarnwick Quillmoor");
  auto core = Core::open(Config::create(dir, false));
  ASSERT_TRUE(core);
  // Opening the core only reads. A missing file counts as an empty store and is not created until
  // something is saved.
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
  // The core's store, unchanged, saved.
  ASSERT_TRUE(Store::load(dir).value().save(dir));
  EXPECT_EQ(test::read_file(dir / "state.json"), kEmptyFile);
  EXPECT_EQ(test::mode_of(dir / "state.json"), 0600u);
  EXPECT_EQ(test::mode_of(dir), 0700u);
  EXPECT_EQ(test::temp_files_in(dir), 0);
  EXPECT_EQ(core->changes().value(), 0u);
}

TEST(Store, LoadTightensAnExistingDirectoryAndEmptyObjectLoadsEmpty) {
  TempDir home;
  // Starts from mode 0777 so the 0700 below can come only from load; nothing is saved in this
  // test.
  std::filesystem::permissions(home.path(), std::filesystem::perms::all);
  test::write_file(home.path() / "state.json", " {} \n");
  auto store = Store::load(home.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(*store, Store{});
  EXPECT_EQ(test::mode_of(home.path()), 0700u);
}

// Entries are added out of order on purpose. Maps are written sorted by key, so a.example comes
// before b.example although it was added second, while grants and libraries keep the order in
// which they were pushed.
TEST(Store, WritesMembersInOrderWithSortedMapsAndKeepsArrayOrder) {
  Store s;
  s.clients["https://b.example"] = Client{kHash, std::nullopt, {}};
  s.clients["https://a.example"] = Client{kHash, "g1", {{"__picks__/z.mp4", "f2"}, {"__picks__/a.mp4", "f1"}}};
  s.grants.push_back({"g2", "https://a.example", "/b", false});
  s.grants.push_back({"g1", "https://a.example", "/a", true});
  s.files.push_back({"f1", "https://a.example", "/a/x \"q\".mp4"});
  s.drums["https://a.example"] = "g2";
  s.picture_libraries["https://a.example"] = {"g2", "g1"};
  // An ordered_json keeps z ahead of a, unlike the sorted maps around it, so tag data keeps the
  // member order it was given.
  s.tags["k"] = tags::Entry{3, nlohmann::ordered_json{{"z", 1}, {"a", 2}}};
  const std::string text = s.serialize();
  EXPECT_LT(text.find("\"picture_libraries\""), text.find("\"drums\""));
  EXPECT_LT(text.find("\"drums\""), text.find("\"clients\""));
  EXPECT_LT(text.find("\"clients\""), text.find("\"grants\""));
  EXPECT_LT(text.find("\"grants\""), text.find("\"files\""));
  EXPECT_LT(text.find("\"files\""), text.find("\"tags\""));
  EXPECT_LT(text.find("https://a.example"), text.find("https://b.example"));
  EXPECT_LT(text.find("__picks__/a.mp4"), text.find("__picks__/z.mp4"));
  EXPECT_LT(text.find("\"g2\",\n"), text.find("\"id\": \"g1\""));
  // Fixes the order inside a client record and its indent, not just that the members exist.
  EXPECT_NE(text.find("\"token_hash\": \"" + kHash + "\",\n      \"active_grant\": \"g1\",\n      \"picks\": {"),
            std::string::npos);
  // A client without an active folder is written with an explicit null. The reader accepts the
  // member as null or left out.
  EXPECT_NE(text.find("\"active_grant\": null"), std::string::npos);
  EXPECT_NE(text.find(R"(x \"q\".mp4)"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  // Reading the text back must give an equal store. Vectors compare by position, so this also
  // holds the arrays to their order.
  auto back = Store::parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

// At the top level an unknown or repeated member fails the whole read; inside a record an unknown
// member is skipped but a repeated one still fails. Whatever the cause, a failed read reports the
// same storage error.
TEST(Store, StrictReadingTable) {
  const std::string client = R"({"token_hash":")" + kHash + R"("})";
  struct Case {
    std::string text;
    bool ok;
  };
  // Records may also be arrays, with values taken by position: ["g","o","/p",false] is a grant.
  // The top level has six members, so a seventh element is refused. A client needs just its
  // token_hash, a grant needs writable as well, and a revision below zero is refused.
  const Case cases[] = {
      {"{}", true},
      {"[]", true},
      {R"({"clients":{"o":)" + client + "}}", true},
      {R"({"other":{}})", false},
      {R"({"clients":{},"clients":{}})", false},
      {R"({"clients":{"o":{"active_grant":null}}})", false},
      {R"({"clients":{"o":{"token_hash":"a","token_hash":"b"}}})", false},
      {R"({"clients":{"o":{"token_hash":"a","active_grant":null,"picks":{}}}})", true},
      {R"({"grants":[{"id":"g","origin":"o","path":"/p","writable":true}]})", true},
      {R"({"grants":[["g","o","/p",false]]})", true},
      {R"({"grants":[{"id":"g","origin":"o","path":"/p"}]})", false},
      // Members a record does not know are ignored; a repeated one is not.
      {R"({"grants":[{"id":"g","origin":"o","path":"/p","writable":true,"x":1}]})", true},
      {R"({"grants":[{"id":"g","origin":"o","path":"/p","writable":true,"id":"h"}]})", false},
      {R"({"files":[{"id":"f","origin":"o","path":"/p","size":3}]})", true},
      {R"({"files":[{"id":"f","origin":"o","path":"/p","path":"/q"}]})", false},
      {R"({"tags":{"k":{"revision":1,"data":null,"at":0}}})", true},
      {R"({"tags":{"k":{"revision":1,"data":null,"revision":2}}})", false},
      {R"({"files":[{"id":"f","origin":"o","path":"/p"}]})", true},
      {R"({"tags":{"k":{"revision":1,"data":{"a":[1]}}}})", true},
      {R"({"tags":{"k":{"revision":-1,"data":null}}})", false},
      {R"([{},{},{},[],[],{}])", true},
      {R"([{},{},{},[],[],{},1])", false},
      {"{} x", false},
      {"", false},
      {R"({"drums":{"o":1}})", false},
  };
  for (const auto& c : cases) {
    auto parsed = Store::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!parsed) {
      EXPECT_EQ(parsed.error(), Error::storage());
    }
  }
  // By position the first three elements are picture_libraries, drums and clients. The three left
  // out stay empty, so a short array is accepted.
  auto positional = Store::parse(R"([{}, {"o": "g"}, {"o": )" + client + "}]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->drums.at("o"), "g");
  EXPECT_EQ(positional->clients.at("o").token_hash, kHash);
}

// Each text is valid JSON but breaks a reading rule: an unknown member, a repeated one, and a
// client without a hash. The file must be left byte for byte, since starting afresh over it would
// lose whatever could still be recovered.
TEST(Store, DamagedFileFailsCoreOpenWithTheStorageError) {
  for (std::string text : {R"({"unknown": 1})", R"({"drums": {}, "drums": {}})",
                           R"({"clients": {"https://a.example": {"picks": {}}}})"}) {
    TempDir home;
    test::write_file(home.path() / "state.json", text);
    auto core = Core::open(Config::create(home.path(), false));
    ASSERT_FALSE(core) << text;
    EXPECT_EQ(core.error(), Error::storage());
    EXPECT_EQ(test::read_file(home.path() / "state.json"), text);
  }
}

// The extra member is not carried in memory, so the next save writes the client without it. The
// hash must survive that rewrite.
TEST(Store, ExtraClientMemberLoadsAndIsDroppedAtTheNextSave) {
  TempDir home;
  test::write_file(home.path() / "state.json",
                   R"({"clients": {"https://a.example": {"token_hash": ")" + kHash + R"(", "note": "x"}}})");
  auto core = Core::open(Config::create(home.path(), false));
  ASSERT_TRUE(core);
  EXPECT_TRUE(core->authorized_hash("https://a.example", kHash));
  // A revocation of an origin that has nothing saves the store unchanged.
  ASSERT_TRUE(core->revoke_origin("https://nothing.example"));
  const auto text = test::read_file(home.path() / "state.json");
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_NE(text.find(kHash), std::string::npos);
}

TEST(Store, FailedSaveLeavesMemoryAndDiskAsTheyWereAndNoTempFile) {
  TempDir home;
  const std::string origin = "https://a.example";
  {
    // Writes a paired client to disk before the core starts, so the core loads it as it would
    // after a restart.
    Store paired;
    paired.clients[origin] = Client{kHash, {}, {}};
    ASSERT_TRUE(paired.save(home.path()));
  }
  auto core = Core::open(Config::create(home.path(), false));
  ASSERT_TRUE(core);
  std::filesystem::create_directory(home.path() / "folder");
  // Comes after the core has opened, since the core must first read a good file. The obstacle is a
  // folder named state.json with an entry called keep, which the final rename cannot replace.
  test::break_saves(home.path());
  auto saved = core->grant_folder(origin, home.path() / "folder", false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), Error::storage());
  EXPECT_EQ(saved.error().json(), R"({"code":"storage_error","error":"Could not access Quillmoor settings"})");
  // The new grant must be absent from memory as well as from disk, and the client that was there
  // before must still be accepted.
  EXPECT_TRUE(core->snapshot()["grants"].empty() && !core->active_grant(origin) && core->authorized_hash(origin, kHash));
  EXPECT_EQ(test::temp_files_in(home.path()), 0);
  EXPECT_TRUE(std::filesystem::exists(home.path() / "state.json" / "keep"));
}

// The rename has put the new file in place when the folder's sync fails: the
// revocation is done, on disk and in memory alike, and is not reported as a
// failure that would take effect at the next start.
TEST(Store, AFailedFolderSyncAfterTheRenameKeepsTheSaveSoMemoryAndDiskAgree) {
  TempDir home;
  const std::string origin = "https://a.example";
  {
    Store paired;
    paired.clients[origin] = Client{kHash, {}, {}};
    ASSERT_TRUE(paired.save(home.path()));
  }
  int syncs = 0;
  CoreSeams seams;
  // Takes the place of the folder sync and fails as the system call would, with -1 and errno set.
  // The counter is captured by reference and declared before the core, so it outlives every call.
  seams.sync_settings_folder = [&syncs](int) {
    ++syncs;
    errno = EIO;
    return -1;
  };
  auto core = Core::open(Config::create(home.path(), false), std::move(seams));
  ASSERT_TRUE(core);
  const auto before = core->changes().value();
  ASSERT_TRUE(core->revoke_origin(origin));
  // One attempt and no retry. The save in the setup does not count, as it ran on a plain Store
  // without this hook.
  EXPECT_EQ(syncs, 1);
  EXPECT_FALSE(core->authorized_hash(origin, kHash)) << "the revocation holds in memory";
  EXPECT_GT(core->changes().value(), before);
  auto on_disk = Store::load(home.path());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(core->snapshot()["clients"].size(), on_disk->clients.size()) << "memory and disk agree";
  EXPECT_TRUE(on_disk->clients.empty());
  EXPECT_EQ(test::temp_files_in(home.path()), 0);
}

TEST(Store, UnwritableTextFailsTheSaveAndKeepsTheOldFile) {
  TempDir home;
  Store s;
  ASSERT_TRUE(s.save(home.path()));
  // The byte 0xff cannot occur in UTF-8, so the path cannot be written as JSON text. The save has
  // to fail before state.json is replaced.
  s.grants.push_back({"g", "o", "/bad\xff", false});
  EXPECT_FALSE(s.save(home.path()));
  EXPECT_EQ(test::read_file(home.path() / "state.json"), kEmptyFile);
  EXPECT_EQ(test::temp_files_in(home.path()), 0);
}

// A child process saves two different stores in turn until it is killed, 40 times over. Whatever
// moment the kill hits, the file must load as one store or the other, not as a mixture.
TEST(Store, SaverKilledMidSaveLeavesOldOrNewFileAndNextStartClearsItsTempFile) {
  TempDir home;
  Store a, b;
  a.drums["https://a.example"] = "g1";
  b.drums["https://b.example"] = std::string(200000, 'x');  // long enough to be caught mid-write
  ASSERT_TRUE(a.save(home.path()));
  for (int round = 0; round < 40; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      // The child leaves by _exit and does not return from this loop. A normal return would run
      // the parent's cleanup in the child and delete the folder still under test.
      for (int i = 0;; ++i) {
        // Even steps save the short store and odd steps the long one. The byte sent afterwards
        // tells the parent that one more save is complete.
        if (!(i % 2 ? a : b).save(home.path())) ::_exit(1);
        if (::write(pipe_fds[1], "s", 1) != 1) ::_exit(1);
      }
    }
    ::close(pipe_fds[1]);
    char c = 0;
    // Waits for 1, 2 or 3 finished saves depending on the round, so the kill tends to land in
    // saves of different stores. Round 4 gives 4 % 3 = 1 and so waits for two.
    for (int done = 0; done <= round % 3; ++done) ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died from the signal. Had it left by itself, a save would have failed
    // and the round would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
    ::close(pipe_fds[0]);
    // The load must come before the count of temporary files, as it is what clears the one left by
    // the killed child. The system released that child's lock when it died.
    auto loaded = Store::load(home.path());
    ASSERT_TRUE(loaded) << "round " << round;
    EXPECT_TRUE(*loaded == a || *loaded == b) << "round " << round;
    EXPECT_EQ(test::temp_files_in(home.path()), 0) << "round " << round;
  }
}

TEST(Store, TempFileLockedByALiveSaverSurvivesAnotherStart) {
  TempDir home;
  const auto temp = home.path() / ".tmpAbC123";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // The lock marks the file as in use. A flock belongs to the open file and not to the process, so
  // the load below meets it although it runs in the same process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  ASSERT_TRUE(Store::load(home.path()));
  EXPECT_TRUE(std::filesystem::exists(temp));
  ::close(fd);
  // Closing the descriptor released the lock, so the same file now counts as abandoned and this
  // load removes it.
  ASSERT_TRUE(Store::load(home.path()));
  EXPECT_FALSE(std::filesystem::exists(temp));
}

}  // namespace
}  // namespace quillmoor
