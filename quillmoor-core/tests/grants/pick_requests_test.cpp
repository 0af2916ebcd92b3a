/*
 * Follows a file request through its life: an origin asks, a selection or a cancellation finishes
 * the request, and the page collects the outcome with the request id, its origin and its pairing
 * hash. A finished selection stores a read-only grant for each distinct file, and the pick name in
 * the outcome opens that file later. The tests compare the saved state text before and after a
 * step to show that a refusal or a cancellation writes nothing. Calling open() again stands for a
 * restart.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "support/core_fixture.h"
#include "quillmoor/core/security.h"

namespace quillmoor::test {
namespace {

namespace fsys = std::filesystem;
using Paths = std::vector<fsys::path>;

// SetUp pairs only kDevA. A test that picks as kDevB has to pair it and set hash_b first.
class PicksTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    hash_a = security::hash(pair(kDevA));
    media = make_folder("media");
  }
  fsys::path file(const std::string& name, const std::string& text = "bytes") {
    write_file(media / name, text);
    return media / name;
  }
  std::string request(const std::string& origin = kDevA) {
    auto id = core->request_files(origin, origin == kDevA ? hash_a : hash_b);
    EXPECT_TRUE(id) << (id ? "" : id.error().diagnostic());
    // A failed request gives an empty id, so the test goes on and the later checks report too.
    return id.value_or("");
  }
  // Finishes a fresh request with `paths` and gives the page's outcome.
  nlohmann::json pick(const Paths& paths, const std::string& origin = kDevA) {
    const std::string id = request(origin);
    auto done = core->finish_file_request(id, paths);
    EXPECT_TRUE(done) << (done ? "" : done.error().diagnostic());
    auto outcome = core->take_file_outcome(id, origin, origin == kDevA ? hash_a : hash_b);
    // The outcome is wrapped twice: the call can fail, and its value can still be empty. Only when
    // both are filled is there JSON to return; otherwise the caller gets a null value.
    EXPECT_TRUE(outcome && *outcome);
    return outcome && *outcome ? **outcome : nlohmann::json();
  }
  // Takes the file by value, so the descriptor stays open until the read is done. One read of up
  // to 64 bytes covers the short texts used here, and a failed read gives an empty string.
  std::string read_all(confined::File f) {
    std::string out(64, '\0');
    auto n = ::read(f.fd(), out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  }

  std::string hash_a;
  std::string hash_b;
  fsys::path media;
};

TEST_F(PicksTest, PickingGrantsEachFileUnderItsPickName) {
  const Paths paths{file("a.mp4", "one"), file("b.mov"), file("Clip.MOV")};
  auto outcome = pick(paths);
  ASSERT_EQ(outcome["count"], 3);
  EXPECT_EQ(outcome["ok"], true);
  ASSERT_EQ(outcome["added"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& entry = outcome["added"][i];
    // Entries come back in the order of the selection, so index i is the same file in both lists.
    EXPECT_EQ(entry["absPath"], paths[i].string());
    const std::string name = entry["name"];
    ASSERT_TRUE(name.starts_with("__picks__/"));
    // Prefix, id, slash and file name: for "a.mp4" that is 10 + 64 + 1 + 5 = 80 characters.
    EXPECT_EQ(name.size(), 10 + 64 + 1 + paths[i].filename().string().size());
    EXPECT_TRUE(name.ends_with("/" + paths[i].filename().string()));
  }
  auto opened = core->open_media(kDevA, outcome["added"][0]["name"].get<std::string>());
  ASSERT_TRUE(opened);
  // Only the file is moved out; grant_id stays in place and is read on the next line.
  EXPECT_EQ(read_all(std::move(opened->file)), "one");
  EXPECT_EQ(opened->grant_id, outcome["added"][0]["name"].get<std::string>().substr(10, 64));

  // Persisted, and live again after a restart.
  auto stored = nlohmann::json::parse(state_text());
  EXPECT_EQ(stored["files"].size(), 3u);
  open();
  EXPECT_TRUE(core->open_media(kDevA, outcome["added"][1]["name"].get<std::string>()));
  EXPECT_EQ(core->pick_grants(kDevA).size(), 3u);
}

TEST_F(PicksTest, SameFileKeepsItsIdAndMovesToTheEnd) {
  const auto a = file("a.mp4"), b = file("b.mp4");
  auto first = pick({a, b});
  // Picking a file again reuses the id this origin already has for it and puts the record last, so
  // the stored order changes from a, b to b, a.
  auto again = pick({a});
  EXPECT_EQ(again["added"][0]["name"], first["added"][0]["name"]);
  auto files = nlohmann::json::parse(state_text())["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1]["path"], a.string());

  // One file twice in one selection: two entries, one record.
  auto twice = pick({b, b});
  // The count is of selected entries, not of records: both entries carry the same name, and the
  // state still holds two files.
  EXPECT_EQ(twice["count"], 2);
  EXPECT_EQ(twice["added"][0], twice["added"][1]);
  EXPECT_EQ(nlohmann::json::parse(state_text())["files"].size(), 2u);

  // Another origin gets a record of its own.
  hash_b = security::hash(pair(kDevB));
  // An id belongs to origin and path together, so the same file picked by kDevB gets a different
  // one.
  auto other = pick({a}, kDevB);
  EXPECT_NE(other["added"][0]["name"], first["added"][0]["name"]);
  EXPECT_EQ(nlohmann::json::parse(state_text())["files"].size(), 3u);
}

TEST_F(PicksTest, BadSelectionsAreRefusedWholeAndTheRequestStaysPending) {
  const auto good = file("a.mp4");
  fsys::create_directories(media / "folder.mp4");
  // One more than the limit of 256. The same valid file is repeated, so the limit counts entries
  // and not distinct files.
  const Paths too_many(257, good);
  // The second case puts a good file before the bad one to show that nothing of a refused
  // selection is kept. "con.mp4" does exist on disk and is refused for its name, while
  // "folder.mp4" has an accepted extension but is a directory.
  struct Case {
    Paths paths;
    Error error;
  } cases[] = {
      {too_many, Error::invalid("Too many selected files")},
      {{good, file("notes.txt")}, Error::invalid("Unsupported media format")},
      {{file("con.mp4")}, Error::invalid("Invalid path component")},
      {{media / "missing.mp4"}, Error::access_denied()},
      {{media / "folder.mp4"}, Error::access_denied()},
  };
  // One request serves all the cases, since a refused selection leaves it waiting for another try.
  const std::string id = request();
  const std::string before = state_text();
  for (const auto& c : cases) {
    auto done = core->finish_file_request(id, c.paths);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error) << done.error().diagnostic();
    EXPECT_EQ(state_text(), before);
    EXPECT_TRUE(core->pick_grants(kDevA).empty());
    EXPECT_EQ(core->file_request_origin(id).value_or(""), kDevA);
  }
  EXPECT_EQ(core->file_snapshot()["requests"].size(), 1u);
  // 256 entries are still allowed, and the request that was refused five times can be finished at
  // last.
  EXPECT_TRUE(core->finish_file_request(id, Paths(256, good)));
}

TEST_F(PicksTest, RequestLimitsExpiryAndAnsweredRequests) {
  const std::string id = request();
  EXPECT_EQ(core->request_files(kDevA, hash_a).error(), Error::busy());
  // The first request is still waiting, yet the answer is access_denied and not busy: the hash is
  // checked before the limit.
  EXPECT_EQ(core->request_files(kDevA, security::hash("wrong")).error(), Error::access_denied());

  // After 120 s the old request is gone and its page gets the cancelled outcome.
  clock->advance(std::chrono::seconds(120));
  // The limit is exclusive, so a request that is exactly 120 s old has already expired.
  EXPECT_EQ(core->file_request_origin(id).error(), Error::access_denied());
  EXPECT_EQ(core->finish_file_request(id, Paths{file("a.mp4")}).error(), Error::access_denied());
  EXPECT_EQ(core->take_file_outcome(id, kDevA, hash_a).value(), picks::cancelled_outcome());
  // The expired request no longer blocks its origin, so a new one is accepted.
  const std::string next = request();

  // Cancelling answers the page and writes nothing.
  const std::string before = state_text();
  // No list at all means that the user cancelled. This counts as the one answer a request can
  // have, so a second attempt is denied.
  EXPECT_TRUE(core->finish_file_request(next, std::nullopt));
  EXPECT_EQ(core->finish_file_request(next, std::nullopt).error(), Error::access_denied());
  EXPECT_EQ(core->file_request_origin(next).error(), Error::access_denied());
  EXPECT_TRUE(core->file_snapshot()["requests"].empty());
  // Written out as literal JSON to pin the form the page receives, which a comparison with
  // cancelled_outcome() would not do.
  EXPECT_EQ(core->take_file_outcome(next, kDevA, hash_a).value(), nlohmann::json::parse(R"({"added":[],"count":0,"ok":false})"));
  EXPECT_EQ(state_text(), before);

  // Sixteen origins may wait at once; the seventeenth may not.
  std::vector<std::string> origins;
  // The ports run from 4000 to 4016, one origin each, all sharing one pairing hash. No earlier
  // request is waiting any more, so exactly the first sixteen fit.
  for (int i = 0; i < 17; ++i) origins.push_back("http://localhost:" + std::to_string(4000 + i));
  const std::string shared = seed_clients(origins);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(core->request_files(origins[i], shared));
  EXPECT_EQ(core->request_files(origins[16], shared).error(), Error::busy());
}

TEST_F(PicksTest, RevokingTheOriginRemovesItsWaitingRequest) {
  const std::string id = request();
  EXPECT_EQ(core->snapshot()["fileRequests"][0]["origin"], kDevA);
  ASSERT_TRUE(core->revoke_origin(kDevA));
  EXPECT_TRUE(core->snapshot()["fileRequests"].empty());
  // Unlike an expired request, this one leaves no cancelled outcome behind: the revoked origin is
  // denied.
  EXPECT_EQ(core->take_file_outcome(id, kDevA, hash_a).error(), Error::access_denied());
}

TEST_F(PicksTest, MovedFileNoLongerOpensAndShowsUnavailableAfterRestart) {
  const auto a = file("a.mp4");
  const std::string name = pick({a})["added"][0]["name"];
  fsys::rename(a, media / "b.mp4");
  EXPECT_EQ(core->open_media(kDevA, name).error(), Error::access_denied());
  // After the restart the record is still listed under its old path, but no file could be opened
  // for it. The renamed file is not searched for.
  open();
  auto grants = core->snapshot()["fileGrants"];
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["available"], false);
  EXPECT_EQ(grants[0]["kind"], "file");
  EXPECT_EQ(grants[0]["writable"], false);
  EXPECT_EQ(grants[0]["path"], a.string());
}

TEST_F(PicksTest, LinkIsGrantedAsTheFileItNames) {
  const auto real = file("real.mp4", "real");
  // Link and target have different extensions, so the returned name shows which of the two was
  // granted.
  fsys::create_symlink(real, media / "link.webm");
  auto outcome = pick({media / "link.webm"});
  EXPECT_EQ(outcome["added"][0]["absPath"], real.string());
  EXPECT_TRUE(outcome["added"][0]["name"].get<std::string>().ends_with("/real.mp4"));

  // A link put in place of the picked file afterwards is not followed.
  fsys::remove(real);
  write_file(media / "other.mp4", "other");
  // The new link sits at the stored path and leads to a valid media file, so the refusal comes
  // from the link itself.
  fsys::create_symlink(media / "other.mp4", real);
  EXPECT_EQ(core->open_media(kDevA, outcome["added"][0]["name"].get<std::string>()).error(), Error::access_denied());
}

TEST_F(PicksTest, SourceQueries) {
  const std::string name = pick({file("a.mp4", "pick")})["added"][0]["name"];
  const std::string pick_id = name.substr(10, 64);
  auto folder = make_folder("granted");
  write_file(folder / "x.mp4", "grant");
  auto grant_id = core->grant_folder(kDevA, folder, false);
  ASSERT_TRUE(grant_id);

  // Gives the active folder grant, if there is one, and a map from each pick name to its grant id.
  auto selection = core->source_selection(kDevA);
  EXPECT_EQ(selection.active_grant, *grant_id);
  EXPECT_EQ(selection.picks.at(name), pick_id);
  EXPECT_FALSE(core->source_selection(kDevB).active_grant);

  // A pick grant stands for one file, so the path argument plays no part; a folder grant needs it
  // to choose the file.
  EXPECT_EQ(read_all(core->source_for_grant(kDevA, pick_id, "ignored").value()), "pick");
  EXPECT_EQ(read_all(core->source_for_grant(kDevA, *grant_id, "x.mp4").value()), "grant");
  // Another origin's id gets the same error as an unknown id, so the caller cannot tell whether it
  // exists.
  EXPECT_EQ(core->source_for_grant(kDevB, pick_id, "").error(), Error::access_denied());
  EXPECT_EQ(core->source_for_grant(kDevA, std::string(64, 'f'), "x.mp4").error(), Error::access_denied());
}

}  // namespace
}  // namespace quillmoor::test
