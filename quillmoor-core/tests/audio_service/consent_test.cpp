/*
 * Tests the wait for the user's answer to a recording request. A test starts the blocking
 * approve_recording on a thread of its own through ask, polls snapshot until the prompt shows, and
 * then ends the wait by an answer, a cancel, the clock, the stop flag or a new pairing; outcome
 * turns the worker's result into text. The prompt's lifetime runs on a manual clock, the helpers'
 * own waits on real time. The prompt must show before the ending event, or that event would find
 * nothing to end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/audio_service.h"
#include "quillmoor/audio_service/service.h"

namespace quillmoor {
namespace {

using namespace std::chrono_literals;
using test::kOriginA;
using test::kTokenA;

class AudioConsent : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env.core); }
  Audio& audio() { return env.core->audio(); }

  // Starts a worker's wait for the user's answer.
  std::future<Status> ask(const std::string& key = "worker-1", std::atomic<bool>* stop_flag = nullptr) {
    std::atomic<bool>* flag = stop_flag ? stop_flag : &stop;
    // A future from std::async joins its thread when destroyed. It is a local of the test body, so
    // the worker has ended before the fixture's core and stop flag go away.
    return std::async(std::launch::async, [this, key, flag] {
      return audio().approve_recording(key, *env.core, kOriginA, security::hash(kTokenA), *flag);
    });
  }
  // The id of the waiting prompt once the window can see it.
  std::string shown_id() {
    for (int i = 0; i < 60000; ++i) {
      auto request = audio().snapshot()["request"];
      if (!request.is_null()) {
        EXPECT_EQ(request["origin"], kOriginA);
        return request["id"];
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no prompt shown";
    return {};
  }
  static std::string outcome(std::future<Status>& f) {
    // get would block without limit on a stuck worker, so the bounded wait comes first. get also
    // empties the future: call this once for each.
    if (f.wait_for(60s) != std::future_status::ready) return "still waiting";
    auto s = f.get();
    return s ? "allowed" : std::string(s.error().message);
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Takes a copy of clock, so clock must stay declared above it.
  test::PairedCore env{CoreSeams{clock}};
  std::atomic<bool> stop{false};
};

TEST_F(AudioConsent, TheUsersAnswerReachesTheWaitingWorkerOnce) {
  for (bool allow : {true, false}) {
    auto waiting = ask();
    const std::string id = shown_id();
    EXPECT_EQ(id.size(), 64u);
    ASSERT_TRUE(audio().decide(id, allow));
    EXPECT_EQ(outcome(waiting), allow ? "allowed" : "Microphone request denied");
    EXPECT_TRUE(audio().snapshot()["request"].is_null());
    EXPECT_EQ(audio().decide(id, true).error(), Error::access_denied());  // already answered
  }
}

TEST_F(AudioConsent, OnePromptAtATimeAndOnlyItsOwnIdAnswersIt) {
  auto waiting = ask("worker-1");
  const std::string id = shown_id();
  std::atomic<bool> other_stop{false};
  auto second = ask("worker-2", &other_stop);
  EXPECT_EQ(outcome(second), "Too many requests");
  EXPECT_EQ(audio().decide(std::string(64, '0'), true).error(), Error::access_denied());
  // This worker was refused and owns no prompt, so its cancel must not end the wait of worker-1.
  audio().cancel_for("worker-2");
  EXPECT_EQ(audio().snapshot()["request"]["id"], id);  // left untouched
  audio().cancel_for("worker-1");
  EXPECT_EQ(outcome(waiting), "Microphone request denied");
  EXPECT_TRUE(audio().snapshot()["request"].is_null());
}

TEST_F(AudioConsent, UnansweredPromptExpiresAfterTwoMinutes) {
  auto waiting = ask();
  const std::string id = shown_id();
  clock->advance(Audio::kPromptLifetime);  // exactly 120 s is still in time
  // Real time for the worker to notice the moved clock; a timeout here means that it still waits.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  clock->advance(1ms);
  EXPECT_EQ(outcome(waiting), "Access denied");
  EXPECT_TRUE(audio().snapshot()["request"].is_null());
  EXPECT_EQ(audio().decide(id, true).error(), Error::access_denied());  // too late
}

TEST_F(AudioConsent, StopsAndLostAccessEndTheWait) {
  {
    auto waiting = ask();
    shown_id();
    env.core->stop_audio();  // the window's stop command answers no
    EXPECT_EQ(outcome(waiting), "Microphone request denied");
  }
  {
    auto waiting = ask();
    shown_id();
    stop = true;  // the socket went away
    EXPECT_EQ(outcome(waiting), "Access denied");
    // The next worker watches the same flag and would otherwise end at once, for the wrong reason.
    stop = false;
  }
  {
    auto waiting = ask();
    shown_id();
    env.repair(kOriginA);  // the page paired again elsewhere
    EXPECT_EQ(outcome(waiting), "Access denied");
    EXPECT_TRUE(audio().snapshot()["request"].is_null());
  }
  audio().cancel_prompt();  // nothing waits: nothing happens
  EXPECT_EQ(audio().snapshot(), (nlohmann::json{{"recording", false}, {"request", nullptr}, {"running", false}}));
}

}  // namespace
}  // namespace quillmoor
