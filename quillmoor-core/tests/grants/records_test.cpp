/*
 * Checks the functions that keep the list of grant records and the map of live grants opened from
 * it. open_all tries each record and leaves out those whose folder no longer opens, while the list
 * itself keeps them; snapshot joins the two and marks a record as available when it is live. The
 * containers are separate, so revoking an origin has to be done in both. A granted folder's record
 * goes to the end of the list, and the tests check that order.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_folder.h"
#include "quillmoor/grants/grants.h"

namespace quillmoor {
namespace {

using testing::TempFolder;
namespace stdfs = std::filesystem;

const std::string kA = "https://tarnwick.app";
const std::string kB = "https://strandel.tarnwick.app";

std::string id_of(char c) { return std::string(64, c); }

// What the core does when the user grants a folder, built from the predicates.
void grant_folder(std::vector<GrantRecord>& records, const std::string& origin, const stdfs::path& folder,
                  bool writable, const std::string& fresh_id) {
  // An id this origin already holds for the folder wins over fresh_id, so ids handed out earlier
  // stay valid. It is looked up before put because it goes into the new record.
  auto id = grants::existing_id(records, origin, folder).value_or(fresh_id);
  grants::put(records, {id, origin, folder, writable});
}

TEST(GrantRecords, RegrantingTheSameFolderKeepsTheIdAndMovesTheRecordLast) {
  TempFolder root;
  std::vector<GrantRecord> records;
  // None of these folders is created: the record functions compare origin and path without looking
  // at the disk.
  grant_folder(records, kA, root / "Media", false, id_of('1'));
  grant_folder(records, kA, root / "Other", false, id_of('2'));
  grant_folder(records, kB, root / "Media", false, id_of('3'));
  EXPECT_FALSE(grants::held_writable(records, kA, root / "Media"));

  // The list goes from 1, 2, 3 to 2, 3, 1. The id '4' is offered but not used, and the write flag
  // is taken from the new grant.
  grant_folder(records, kA, root / "Media", true, id_of('4'));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.back(), (GrantRecord{id_of('1'), kA, root / "Media", true}));
  EXPECT_EQ(records[0].id, id_of('2'));
  EXPECT_EQ(records[1].id, id_of('3'));
  EXPECT_TRUE(grants::held_writable(records, kA, root / "Media"));
  // The other origin's record for the same folder keeps its own flag.
  EXPECT_FALSE(grants::held_writable(records, kB, root / "Media"));
}

TEST(GrantRecords, MovedFolderStaysRecordedButUnavailableAndRegrantGetsANewId) {
  TempFolder root;
  stdfs::create_directories(root / "Media");
  stdfs::create_directories(root / "Kept");
  std::vector<GrantRecord> records = {{id_of('1'), kA, root / "Media", false},
                                      {id_of('2'), kA, root / "Kept", true}};
  stdfs::rename(root / "Media", root / "Renamed");

  grants::LiveGrants live = grants::open_all(records);
  EXPECT_EQ(records.size(), 2u);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_TRUE(live.contains(id_of('2')));
  nlohmann::json snapshot = grants::snapshot(records, live);
  // The dumps are compared as text. The JSON library sorts object keys by default, so the order in
  // which they are written here does not matter.
  EXPECT_EQ(snapshot.dump(), nlohmann::json::array({
                                 {{"available", false}, {"id", id_of('1')}, {"origin", kA},
                                  {"path", (root / "Media").string()}, {"writable", false}},
                                 {{"available", true}, {"id", id_of('2')}, {"origin", kA},
                                  {"path", (root / "Kept").string()}, {"writable", true}},
                             }).dump());
  EXPECT_TRUE(snapshot[0].dump().starts_with(R"({"available":false,"id":")"));

  // Records are matched by path, so the renamed folder counts as a new one and takes '5'. The
  // unavailable record for the old path stays, which makes three.
  grant_folder(records, kA, root / "Renamed", false, id_of('5'));
  EXPECT_EQ(records.back().id, id_of('5'));
  EXPECT_EQ(records.size(), 3u);
}

TEST(GrantRecords, RevocationTouchesOnlyTheNamedGrantOrOrigin) {
  TempFolder root;
  stdfs::create_directories(root / "Media");
  std::vector<GrantRecord> records = {{id_of('1'), kA, root / "Media", false},
                                      {id_of('2'), kB, root / "Media", false},
                                      {id_of('3'), kA, root / "Media", true}};
  // Live grants are keyed by id, so one folder can be open under several of them.
  grants::LiveGrants live = grants::open_all(records);
  ASSERT_EQ(live.size(), 3u);

  grants::remove_origin(records, kA);
  grants::remove_origin(live, kA);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, id_of('2'));
  ASSERT_EQ(live.size(), 1u);
  EXPECT_TRUE(live.contains(id_of('2')));

  // An id that is not in the list changes nothing and is no error.
  grants::remove_id(records, id_of('9'));
  EXPECT_EQ(records.size(), 1u);
  grants::remove_id(records, id_of('2'));
  EXPECT_TRUE(records.empty());
}

TEST(GrantRecords, ConfiguredFolderIsTheFirstLiveGrantByIdWithTheExactText) {
  TempFolder root;
  stdfs::create_directories(root / "Media");
  // The ids are listed as 9, 2, 1 so that list order and id order give different answers. '1' is
  // the lowest but belongs to kB, which leaves '2' for kA.
  std::vector<GrantRecord> records = {{id_of('9'), kA, root / "Media", false},
                                      {id_of('2'), kA, root / "Media", true},
                                      {id_of('1'), kB, root / "Media", true}};
  grants::LiveGrants live = grants::open_all(records);
  auto found = grants::configured(live, kA, (root / "Media").string());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id(), id_of('2'));
  // The path is compared as text and not normalised, so one extra slash is enough to miss.
  EXPECT_FALSE(grants::configured(live, kA, (root / "Media").string() + "/"));
  EXPECT_FALSE(grants::configured(live, "https://elsewhere.example", (root / "Media").string()));
}

}  // namespace
}  // namespace quillmoor
