#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/seams.h"
#include "core/state.h"
#include "http/routes.h"
#include "quillmoor/core/security.h"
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
    Config config;
    config.data_dir = dir_.path();
    CoreSeams seams;
    seams.clock = clock_;
    seams.recheck_interval = 1h;  // so only a bump wakes the wait in time
    core_.emplace(*Core::open(std::move(config), seams));
    hash_ = security::hash(security::secret());
    core_->with_state([&](Inner& in) {
      in.store.clients[kOrigin] = Client{hash_, {}, {}};
      in.pick_requests["req"] = PickRequest{kOrigin, hash_, clock_->now() + 120s, std::nullopt};
    });
  }
  void TearDown() override {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  std::future<Result<nlohmann::json>> start(std::string token_hash) {
    auto result = asio::co_spawn(asio::make_strand(io_), await_file_pick(*core_, "req", kOrigin, token_hash_ = token_hash),
                                 asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
    return result;
  }
  void answer(nlohmann::json outcome) {
    core_->with_state([&](Inner& in) { in.pick_requests["req"].outcome = std::move(outcome); });
    core_->bump();
  }
  bool pick_left() const {
    return core_->with_state([](Inner& in) { return in.pick_requests.contains("req"); });
  }

  quillmoor::test::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::optional<Core> core_;
  std::string hash_;
  std::string token_hash_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
};

TEST_F(PickWait, AnswerInTheCoreReturnsAtTheBump) {
  auto result = start(hash_);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "nothing answered yet";
  const nlohmann::json outcome = {{"added", {{{"absPath", "/x/a.mp4"}, {"name", "__picks__/id/a.mp4"}}}},
                                  {"count", 1},
                                  {"ok", true}};
  answer(outcome);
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
  // The user answers at the last instant; the wait wakes only after the expiry.
  clock_->advance(119s);
  const nlohmann::json outcome = {{"added", {{{"absPath", "/x/CLIP.MOV"}, {"name", "__picks__/id/CLIP.MOV"}}}},
                                  {"count", 1},
                                  {"ok", true}};
  core_->with_state([&](Inner& in) { in.pick_requests["req"].outcome = outcome; });
  clock_->advance(1s);
  core_->bump();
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
  core_->with_state([](Inner& in) {
    in.store.clients.clear();
    in.pick_requests.clear();
  });
  core_->bump();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get().error(), Error::access_denied());
}

}  // namespace
}  // namespace quillmoor::http
