#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "reaper.h"

namespace player {
namespace {

// A worker whose end waits until the test lets it go, as a decoder inside a
// slow read does.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool ended = false;
};

struct StuckWorker {
  explicit StuckWorker(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
  ~StuckWorker() {
    if (!gate) return;
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return gate->open; });
    gate->ended = true;
  }
  StuckWorker(StuckWorker&&) noexcept = default;
  std::shared_ptr<Gate> gate;
};

TEST(Reaper, AStuckWorkerHoldsOnlyTheReaperAndItsEndWaitsForIt) {
  auto gate = std::make_shared<Gate>();
  std::thread ending;
  {
    auto reaper = std::make_unique<Reaper>();
    // The caller goes on at once: taking waits for nothing.
    reaper->take(StuckWorker(gate));
    reaper->take(std::make_unique<StuckWorker>(nullptr));
    EXPECT_TRUE(reaper->busy());
    // The reaper's own end waits for the worker, however long it takes.
    std::atomic<bool> reaped{false};
    ending = std::thread([&] {
      reaper.reset();
      reaped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a faulty reaper would end meanwhile
    EXPECT_FALSE(reaped.load());
    {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
    }
    gate->changed.notify_all();
    ending.join();
    EXPECT_TRUE(reaped.load());
  }
  std::lock_guard lock(gate->mutex);
  EXPECT_TRUE(gate->ended);
}

TEST(Reaper, JoinsAThreadHandedToIt) {
  std::atomic<bool> done{false};
  {
    Reaper reaper;
    reaper.join(std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done = true;
    }));
  }
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace player
