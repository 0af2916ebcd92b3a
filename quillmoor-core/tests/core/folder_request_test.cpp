/*
 * Follows a folder request from the moment an origin asks until it is answered, cancelled, expired
 * or cut off by a change of pairing. request_folder gives an id, mark_folder_request may add a
 * kind and a finish call settles it, while http::await_folder waits for the outcome as a
 * coroutine. That wait runs on a loop thread when the test has to act meanwhile, and on the test's
 * own thread when the outcome is already fixed. Expiry follows a clock the tests advance, while
 * the recheck interval passed to open runs in real time.
 */
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/routes.h"
#include "support/core_fixture.h"

namespace quillmoor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CoreTest;
using test::kDevA;
using test::kDevB;

// Given for a cancelled request and an expired one alike. It is a successful result, unlike the
// access error a waiter gets once its pairing is gone.
const nlohmann::json kNoFolder = {{"ok", false}, {"path", nullptr}};

class FolderRequestTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    token = pair(kDevA);
    hash = security::hash(token);
  }
  void TearDown() override {
    // The loop is stopped first, because a waiter still pending would keep run() busy and the join
    // would never return. Tests that start no thread skip the join.
    loop.stop();
    if (loop_thread.joinable()) loop_thread.join();
  }
  // The routes' wait, on an event loop of its own thread.
  std::future<Result<nlohmann::json>> wait_async(const std::string& id) {
    // The coroutine is spawned before the thread starts, since run() returns at once when the loop
    // has no work. A test may call this only once: assigning to a thread that is still joinable
    // ends the program.
    auto result = asio::co_spawn(loop, http::await_folder(*core, id, kDevA, hash), asio::use_future);
    loop_thread = std::thread([this] { loop.run(); });
    return result;
  }
  // The same wait run to its end on this thread.
  Result<nlohmann::json> wait(const std::string& id, const std::string& token_hash) {
    asio::io_context here;
    auto result = asio::co_spawn(here, http::await_folder(*core, id, kDevA, token_hash), asio::use_future);
    // Returns when the coroutine has finished, so get() below does not block. A request that
    // nobody settles would hold the test here until it expires.
    here.run();
    return result.get();
  }
  std::string request(std::optional<FolderKind> kind = std::nullopt) {
    auto id = core->request_folder(kDevA, hash);
    EXPECT_TRUE(id);
    if (kind) {
      EXPECT_TRUE(core->mark_folder_request(*id, *kind));
    }
    // A refusal has already been reported above, and the empty id lets the test go on without
    // reading a value that is not there.
    return id.value_or("");
  }
  std::string token, hash;
  asio::io_context loop;
  std::thread loop_thread;
};

TEST_F(FolderRequestTest, CancelAnswersTheWaiterAtTheBump) {
  open(/*recheck=*/60s);  // so only the bump can wake the waiter in time
  // The token and hash from SetUp belong to the pairing that this one replaces, so both are taken
  // anew.
  token = pair(kDevA);
  hash = security::hash(token);
  const std::string id = request();
  auto waiter = wait_async(id);
  // Shows that the waiter really is waiting. Without this, an answer given too early would look
  // the same as one brought by the cancel.
  ASSERT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(core->finish_folder_request(id));
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get().value(), kNoFolder);
  // The waiter has collected the answer, so the id is no longer known.
  EXPECT_EQ(core->finish_folder_request(id).error(), Error::access_denied());
  EXPECT_TRUE(core->request_folder(kDevA, hash)) << "the collected request no longer blocks the origin";
}

TEST_F(FolderRequestTest, UnansweredRequestExpiresAt120Seconds) {
  // Moving the test clock wakes nobody, so the waiter has to look again by itself, here every 10
  // ms of real time.
  open(/*recheck=*/10ms);
  token = pair(kDevA);
  hash = security::hash(token);
  const std::string id = request();
  auto waiter = wait_async(id);
  clock->advance(119s);
  // Leaves time for about ten rechecks, each of which must still find the request open at 119 s.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(core->snapshot()["folderRequests"].size(), 1u);
  const auto before = bumps();
  // 119 s and 1 s make exactly 120 s, which already counts as expired.
  clock->advance(1s);
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get().value(), kNoFolder);
  EXPECT_EQ(bumps(), before) << "expiry does not move the change counter";
  EXPECT_EQ(core->snapshot()["folderRequests"].size(), 0u);
}

TEST_F(FolderRequestTest, PlainRequestThroughASymlinkGrantsTheResolvedFolderWritableAndActive) {
  auto real = make_folder("real");
  std::filesystem::create_directory_symlink(real, home.path() / "link");
  const std::string id = request();
  ASSERT_TRUE(core->finish_folder_request_with_access(id, home.path() / "link", true));
  // The request was settled before anyone waited, and the answer is kept until it is collected.
  // The path is that of the folder behind the link.
  EXPECT_EQ(wait(id, hash).value(), nlohmann::json({{"ok", true}, {"path", real.string()}}));
  auto active = core->active_grant(kDevA);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->path(), real);
  EXPECT_TRUE(active->writable());
}

TEST_F(FolderRequestTest, DrumRequestForANewFolderIsReadOnlyLinkedAndLeavesTheActiveFolder) {
  auto videos = make_folder("videos");
  auto drums = make_folder("drums");
  // This grant makes videos the active folder, which the drum answers below must leave alone.
  auto active_id = core->grant_folder(kDevA, videos, true);
  ASSERT_TRUE(active_id);
  const std::string id = request(FolderKind::drum);
  EXPECT_EQ(core->snapshot()["folderRequests"][0]["drum"], true);
  // Write access is asked for here, yet the new grant is stored read-only, as the check on
  // grants[1] shows.
  ASSERT_TRUE(core->finish_folder_request_with_access(id, drums, /*writable=*/true));
  EXPECT_EQ(wait(id, hash).value()["path"], drums.string());
  auto stored = Store::parse(state_text()).value();
  ASSERT_EQ(stored.grants.size(), 2u);
  EXPECT_EQ(stored.grants[1].path, drums);
  EXPECT_FALSE(stored.grants[1].writable);
  EXPECT_EQ(stored.drums.at(kDevA), stored.grants[1].id);
  EXPECT_EQ(stored.clients.at(kDevA).active_grant, *active_id);
  // What the core serves agrees with the file.
  EXPECT_EQ(core->drum_grant(kDevA).value().record(), stored.grants[1]);
  EXPECT_EQ(core->active_grant(kDevA)->id(), stored.clients.at(kDevA).active_grant);

  // The same folder already held writable keeps its id and its write access.
  const std::string drum_id = stored.drums.at(kDevA);
  // Granting drums directly makes its existing record writable but also makes it the active
  // folder. That is why videos is granted once more on the next line, before the second drum
  // request.
  ASSERT_EQ(core->grant_folder(kDevA, drums, true).value(), drum_id);
  ASSERT_TRUE(core->grant_folder(kDevA, videos, true));
  const std::string again = request(FolderKind::drum);
  ASSERT_TRUE(core->finish_folder_request_with_access(again, drums, false));
  stored = Store::parse(state_text()).value();
  ASSERT_EQ(stored.grants.size(), 2u);
  EXPECT_EQ(stored.grants[1], (GrantRecord{drum_id, kDevA, drums, true}));
  EXPECT_EQ(stored.drums.at(kDevA), drum_id);
  EXPECT_EQ(stored.clients.at(kDevA).active_grant, *active_id);
}

TEST_F(FolderRequestTest, FailedSaveOfADrumAnswerChangesNothingAtAll) {
  auto videos = make_folder("videos");
  auto drums = make_folder("drums");
  ASSERT_TRUE(core->grant_folder(kDevA, videos, true));
  const std::string id = request(FolderKind::drum);
  // Everything an answer could change is recorded before saving is broken, so that the failed call
  // can be compared with it piece by piece.
  const auto before = core->snapshot()["grants"];
  const auto live_before = test::live_grant_ids(*core).size();
  const auto bumps_before = bumps();
  const std::string text_before = state_text();

  test::break_saves(data());
  auto answered = core->finish_folder_request_with_access(id, drums, false);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), Error::storage());
  EXPECT_EQ(core->snapshot()["grants"], before);
  EXPECT_EQ(test::live_grant_ids(*core).size(), live_before);
  EXPECT_FALSE(core->drum_grant(kDevA)) << "no drum library was linked";
  EXPECT_EQ(bumps(), bumps_before);
  EXPECT_EQ(core->active_grant(kDevA)->path(), videos);
  EXPECT_EQ(core->folder_request_origin(id).value(), kDevA) << "the request stays pending";
  EXPECT_EQ(test::temp_files_in(data()), 0);

  test::mend_saves(data());
  // The same id is used again, which works only because the failed answer left the request
  // pending.
  ASSERT_TRUE(core->finish_folder_request_with_access(id, drums, false));
  EXPECT_EQ(core->active_grant(kDevA)->path(), videos);
  EXPECT_EQ(stored().drums.size(), 1u);
}

TEST_F(FolderRequestTest, PictureAndExportKinds) {
  auto videos = make_folder("videos");
  auto pictures = make_folder("pictures");
  auto exports = make_folder("exports");
  ASSERT_TRUE(core->grant_folder(kDevA, videos, false));
  // The second round picks the same folder and must add neither a grant nor a library entry. That
  // leaves three grants in all, for videos, pictures and exports, and one id in the list.
  for (int i = 0; i < 2; ++i) {
    const std::string id = request(FolderKind::picture);
    ASSERT_TRUE(core->finish_folder_request_with_access(id, pictures, true));
    // Collecting the answer frees the origin for its next request, as each origin may have only
    // one.
    ASSERT_TRUE(wait(id, hash));
  }
  const std::string id = request(FolderKind::export_destination);
  ASSERT_TRUE(core->finish_folder_request_with_access(id, exports, true));
  // The local variable has the name of the fixture's method, so the call needs this->.
  auto stored = this->stored();
  ASSERT_EQ(stored.grants.size(), 3u);
  EXPECT_EQ(stored.picture_libraries.at(kDevA), std::vector<std::string>{stored.grants[1].id});
  EXPECT_FALSE(stored.grants[1].writable);
  EXPECT_EQ(stored.grants[2].path, exports);
  EXPECT_TRUE(stored.grants[2].writable) << "an export folder takes the access the window asked for";
  EXPECT_EQ(core->active_grant(kDevA)->path(), videos);
}

TEST_F(FolderRequestTest, LimitsAndRefusals) {
  // All 16 origins share the one hash returned here. Together with the fixture's own origin, that
  // is one more than the table holds.
  auto hashes = seed_clients([] {
    std::vector<std::string> origins;
    for (int i = 0; i < 16; ++i) origins.push_back("https://o" + std::to_string(i) + ".example");
    return origins;
  }());
  const std::string mine = request();
  EXPECT_EQ(core->request_folder(kDevA, hash).error(), Error::busy()) << "one per origin";
  // o0 to o14 add 15 requests to the one above and fill the table at 16, so o15 is the first to be
  // turned away.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(core->request_folder("https://o" + std::to_string(i) + ".example", hashes));
  EXPECT_EQ(core->request_folder("https://o15.example", hashes).error(), Error::busy()) << "16 in the table";
  // The table is full here, and still the answer is access denied and not busy: the pairing is
  // judged before the limit.
  EXPECT_EQ(core->request_folder(kDevB, hash).error(), Error::access_denied()) << "not paired";
  EXPECT_EQ(core->request_folder(kDevA + "x", hash).error(), Error::access_denied());
  EXPECT_EQ(core->mark_folder_request("nope", FolderKind::drum).error(), Error::access_denied());
  EXPECT_EQ(wait(mine, security::hash("other")).error(), Error::access_denied());
}

TEST_F(FolderRequestTest, ChoosingAfterExpiryIsRefusedAndGrantsNothing) {
  auto folder = make_folder("late");
  const std::string id = request();
  EXPECT_EQ(core->folder_request_origin(id).value(), kDevA);
  clock->advance(120s);
  // No waiter is there to notice the expiry, so the age of the request is checked when its id is
  // used.
  EXPECT_EQ(core->folder_request_origin(id).error(), Error::access_denied());
  EXPECT_EQ(core->finish_folder_request_with_access(id, folder, true).error(), Error::access_denied());
  EXPECT_TRUE(core->snapshot()["grants"].empty() && test::live_grant_ids(*core).empty());
}

TEST_F(FolderRequestTest, RevokingTheOriginAnswersTheWaiter403AtTheBump) {
  open(/*recheck=*/60s);
  token = pair(kDevA);
  hash = security::hash(token);
  const std::string id = request();
  auto waiter = wait_async(id);
  ASSERT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  // With a recheck of 60 s, only the bump from revoking can bring the answer within the 10 s
  // allowed below.
  ASSERT_TRUE(core->revoke_origin(kDevA));
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get().error(), Error::access_denied());
}

TEST_F(FolderRequestTest, NewPairingWhileWaitingRefusesTheOldRequest) {
  const std::string id = request();
  pair(kDevA);
  // The hash is still the one the request was made with. Pairing again has replaced it, so the
  // wait ends with a refusal although nobody settled the request.
  EXPECT_EQ(wait(id, hash).error(), Error::access_denied());
}

}  // namespace
}  // namespace quillmoor
