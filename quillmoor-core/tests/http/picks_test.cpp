#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/seams.h"
#include "core/requests.h"
#include "http/routes.h"
#include "quillmoor/core/security.h"
#include "support/http_fixture.h"
#include "support/loopback_client.h"
#include "support/pairing.h"
#include "support/test_support.h"

namespace quillmoor::http {
namespace {
using namespace std::chrono_literals;

constexpr const char* kOrigin = "https://tarnwick.app";
const nlohmann::json kEmpty = {{"added", nlohmann::json::array()}, {"count", 0}, {"ok", false}};

// A core with one paired origin and one parked file-pick request, and the
// wait for it running on its own event loop.
class PickWait : public ::testing::Test {
 protected:
  void SetUp() override {
    hash_ = security::hash(security::secret());
    quillmoor::test::edit_stored(dir_.path(), [&](Store& s) { s.clients[kOrigin] = Client{hash_, {}, {}}; });
    Config config;
    config.data_dir = dir_.path();
    CoreSeams seams;
    seams.clock = clock_;
    seams.recheck_interval = 1h;  // so only a bump wakes the wait in time
    core_.emplace(*Core::open(std::move(config), seams));
    id_ = core_->request_files(kOrigin, hash_).value();
    std::filesystem::create_directories(dir_.path() / "x");
  }
  void TearDown() override {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  std::future<Result<nlohmann::json>> start(std::string token_hash) {
    auto result = asio::co_spawn(asio::make_strand(io_), await_file_pick(*core_, id_, kOrigin, token_hash_ = token_hash),
                                 asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
    return result;
  }
  // The user picks the file `name` in the window: gives the outcome the page
  // is to get.
  nlohmann::json answer(const std::string& name) {
    const auto path = dir_.path() / "x" / name;
    quillmoor::test::write_file(path, "clip");
    EXPECT_TRUE(core_->finish_file_request(id_, std::vector<std::filesystem::path>{path}));
    const std::string grant = core_->snapshot()["fileGrants"].at(0)["id"];
    return {{"added", {{{"absPath", path.string()}, {"name", "__picks__/" + grant + "/" + name}}}},
            {"count", 1},
            {"ok", true}};
  }
  // Whether the request is still in the table: a look finds it, answered or not.
  bool pick_left() const { return core_->take_file_outcome(id_, kOrigin, hash_).has_value(); }

  quillmoor::test::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::optional<Core> core_;
  std::string hash_;
  std::string id_;
  std::string token_hash_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
};

TEST_F(PickWait, AnswerInTheCoreReturnsAtTheBump) {
  auto result = start(hash_);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "nothing answered yet";
  const nlohmann::json outcome = answer("a.mp4");
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << "the bump wakes the wait";
  EXPECT_EQ(result.get().value(), outcome);
  EXPECT_FALSE(pick_left()) << "the wait removes the answered request";
}

TEST_F(PickWait, ExpiryAnswersTheEmptyOutcome) {
  auto result = start(hash_);
  clock_->advance(120s);
  core_->bump();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get().value(), kEmpty);
  EXPECT_FALSE(pick_left());
}

TEST_F(PickWait, AnAnswerGivenInTimeIsPickedEvenWhenTheWaitLooksAfterTheExpiry) {
  auto result = start(hash_);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  // The user answers at the last instant; the wait wakes only after the
  // expiry: its loop is held until then.
  std::promise<void> held, release;
  asio::post(io_, [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  clock_->advance(119s);
  const nlohmann::json outcome = answer("CLIP.MOV");
  clock_->advance(1s);
  core_->bump();
  release.set_value();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get().value(), outcome);
  EXPECT_FALSE(pick_left());
}

TEST_F(PickWait, LostAccessOrAnotherTokenIsDenied) {
  auto other = start(security::hash("other"));
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(other.get().error(), Error::access_denied());
  EXPECT_TRUE(pick_left()) << "a refused look leaves the request alone";
}

TEST_F(PickWait, RevokedWhileWaitingIsDeniedAtTheNextLook) {
  auto result = start(hash_);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(core_->revoke_origin(kOrigin));
  core_->bump();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get().error(), Error::access_denied());
}

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// The ids the window lists for the folder or file pick kind.
std::vector<std::string> window_requests(const Core& core, bool folder) {
  std::vector<std::string> ids;
  const nlohmann::json snapshot = core.snapshot();
  for (const auto& entry : snapshot[folder ? "folderRequests" : "fileRequests"])
    ids.push_back(entry["id"].get<std::string>());
  return ids;
}

std::string sole_request_of(const Core& core, bool folder) {
  const auto ids = window_requests(core, folder);
  return ids.size() == 1 ? ids.front() : std::string();
}

// A page reloads while its pick waits in the window: the dropped request is
// withdrawn at once, from the table and the window, and the reloaded page's
// request is taken and answered.
TEST(HttpPicks, AWaiterThatGoesAwayWithdrawsItsRequestAndTheNextIsTaken) {
  for (const bool folder : {true, false}) {
    const std::string path = folder ? "/api/pick-folder" : "/api/pick-files";
    CoreSeams seams;
    seams.recheck_interval = 1h;  // so nothing but the page's going away ends the first wait
    testing::TestServer server(false, {}, seams);
    const std::string token = server.pair(testing::kOrigin);

    // The page's fetch sends a small JSON body after its head, as a fetch
    // wrapper may: the body is not yet there when the head is read.
    const int page = quillmoor::testing::connect_to(server.port());
    ASSERT_GE(page, 0);
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nOrigin: " + testing::kOrigin + "\r\nx-tarnwick-token: " + token +
                             "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n";
    ASSERT_EQ(::send(page, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::send(page, "{}", 2, MSG_NOSIGNAL), 2);
    ASSERT_TRUE(wait_for([&] { return !sole_request_of(server.core(), folder).empty(); })) << path;
    const std::string first = sole_request_of(server.core(), folder);
    EXPECT_EQ(window_requests(server.core(), folder), std::vector<std::string>{first});

    ::close(page);  // the reload
    ASSERT_TRUE(wait_for([&] { return window_requests(server.core(), folder).empty(); }))
        << path << ": the window still asks for the dropped request";
    EXPECT_TRUE(!server.core().folder_request_origin(first) && !server.core().file_request_origin(first));

    auto second = std::async(std::launch::async, [&] {
      return server.curl("-X POST -H 'x-tarnwick-token: " + token + "'", path);
    });
    ASSERT_TRUE(wait_for([&] { return !sole_request_of(server.core(), folder).empty(); }))
        << path << ": the reloaded page's request was not taken";
    const std::string next = sole_request_of(server.core(), folder);
    EXPECT_NE(next, first);
    EXPECT_EQ(window_requests(server.core(), folder), std::vector<std::string>{next});
    ASSERT_TRUE(folder ? server.core().finish_folder_request(next) : server.core().finish_file_request(next, {}));
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
    const auto answer = second.get();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, folder ? R"({"ok":false,"path":null})" : kEmpty.dump());
  }
}

// Cancel in the window frees the origin at once, before the waiting page has
// collected its answer: a second tab may ask straight away. A pending
// request still refuses the second tab.
TEST(CorePicks, AnAnsweredRequestNoLongerBlocksItsOrigin) {
  quillmoor::test::TempDir dir;
  const std::string hash = security::hash(security::secret());
  quillmoor::test::edit_stored(dir.path(), [&](Store& s) { s.clients[kOrigin] = Client{hash, {}, {}}; });
  Config config;
  config.data_dir = dir.path();
  const Core core = *Core::open(std::move(config));

  auto folder = core.request_folder(kOrigin, hash);
  ASSERT_TRUE(folder);
  EXPECT_EQ(core.request_folder(kOrigin, hash).error(), Error::busy()) << "one pending request per origin";
  ASSERT_TRUE(core.finish_folder_request(*folder));
  auto again = core.request_folder(kOrigin, hash);
  ASSERT_TRUE(again) << "cancelled, not yet collected";
  EXPECT_EQ(core.look_folder(*folder, kOrigin, hash).value(), (nlohmann::json{{"ok", false}, {"path", nullptr}}))
      << "the first page still collects its answer";

  auto files = core.request_files(kOrigin, hash);
  ASSERT_TRUE(files);
  EXPECT_EQ(core.request_files(kOrigin, hash).error(), Error::busy());
  ASSERT_TRUE(core.finish_file_request(*files, std::nullopt));
  EXPECT_TRUE(core.request_files(kOrigin, hash));
  EXPECT_EQ(core.take_file_outcome(*files, kOrigin, hash).value(), kEmpty);

  // Only the asker takes a request back.
  withdraw_folder_request(core, *again, kOrigin, security::hash("other"));
  EXPECT_EQ(core.folder_request_origin(*again).value(), kOrigin);
  withdraw_folder_request(core, *again, kOrigin, hash);
  EXPECT_FALSE(core.folder_request_origin(*again));
}

}  // namespace
}  // namespace quillmoor::http
