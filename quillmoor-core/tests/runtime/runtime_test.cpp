#include "quillmoor/runtime/blocking.h"
#include "quillmoor/runtime/off_loop.h"
#include "quillmoor/runtime/semaphore.h"
#include "quillmoor/runtime/watched.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace quillmoor::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Revision, TwoBumpsBeforeTheWaiterLooksWakeItOnce) {
  Revision changes;
  auto sub = changes.subscribe();
  changes.bump();
  changes.bump();
  EXPECT_TRUE(sub.changed());
  EXPECT_TRUE(sub.wait_for(0ms));
  EXPECT_EQ(sub.seen(), 2u);
  EXPECT_FALSE(sub.wait_for(1ms));
}

TEST(Revision, EveryWaiterSeesABumpMadeAfterItSubscribed) {
  Revision changes;
  constexpr int kWaiters = 6;
  std::vector<Subscription> subs;
  for (int i = 0; i < kWaiters; ++i) subs.push_back(changes.subscribe());
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  for (auto& sub : subs)
    threads.emplace_back([&sub, &woke] {
      if (sub.wait_for(30s)) ++woke;
    });
  changes.bump();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), kWaiters);
  EXPECT_EQ(changes.value(), 1u);
}

TEST(Revision, LateSubscriberDoesNotSeeEarlierBumpsAndCopiesShareTheValue) {
  Revision changes;
  changes.bump();
  Revision copy = changes;
  auto sub = copy.subscribe();
  EXPECT_FALSE(sub.changed());
  copy.bump();
  EXPECT_EQ(changes.value(), 2u);
  EXPECT_TRUE(sub.changed());
}

TEST(Revision, WatcherRunsOnEveryBumpUntilDropped) {
  Revision changes;
  int calls = 0;
  {
    auto watcher = changes.watch([&] { ++calls; });
    changes.bump();
    changes.bump();
  }
  changes.bump();
  EXPECT_EQ(calls, 2);
}

TEST(Semaphore, FullSemaphoreRefusesAtOnceAndAReleasedPermitReturns) {
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  a.reset();
  auto c = sem.try_acquire();
  EXPECT_TRUE(c);
  c->release();
  c->release();  // a second release gives nothing extra back
  EXPECT_EQ(sem.available(), 1u);
  Permit moved = std::move(*b);
  b.reset();
  EXPECT_EQ(sem.available(), 1u);
}

// The worker thread can outlive the loop it answered: what it still holds
// when it ends must not reach into the io_context that is gone by then.
TEST(OffLoop, WorkerEndingAfterTheLoopIsGoneTouchesNothingOfIt) {
  namespace asio = boost::asio;
  std::latch loop_gone(1);
  std::promise<void> worker_ended;
  struct HeldUntilTheLoopIsGone {
    std::latch* gone;
    std::promise<void>* ended;
    HeldUntilTheLoopIsGone(std::latch* g, std::promise<void>* e) : gone(g), ended(e) {}
    HeldUntilTheLoopIsGone(HeldUntilTheLoopIsGone&& o) noexcept : gone(std::exchange(o.gone, nullptr)), ended(o.ended) {}
    ~HeldUntilTheLoopIsGone() {
      if (!gone) return;
      gone->wait();
      ended->set_value();
    }
  };
  auto ended = worker_ended.get_future();
  {
    asio::io_context io;
    auto answer = asio::co_spawn(
        io,
        off_loop<int>([held = HeldUntilTheLoopIsGone(&loop_gone, &worker_ended)](const std::atomic<bool>&) { return 42; }),
        asio::use_future);
    io.run();
    EXPECT_EQ(answer.get(), 42);
  }
  loop_gone.count_down();
  EXPECT_EQ(ended.wait_for(60s), std::future_status::ready);
}

// Requests cancelled while their pool work runs (time-outs under load) each
// still get the work's result, and nothing the cancellation leaves on the
// pool reaches into a wait that has ended. The sanitizer build sees any
// such reach.
TEST(OnPool, CancelledWaitersGetTheirResultsAndLeaveNothingBehindOnThePool) {
  namespace asio = boost::asio;
  asio::thread_pool pool(2);
  asio::io_context io;
  constexpr int kRequests = 400;
  std::vector<std::unique_ptr<asio::cancellation_signal>> cancels;
  std::vector<std::future<Result<int>>> answers;
  for (int i = 0; i < kRequests; ++i) {
    cancels.push_back(std::make_unique<asio::cancellation_signal>());
    answers.push_back(asio::co_spawn(
        io,
        [&pool, i]() -> asio::awaitable<Result<int>> {
          co_return co_await on_pool(pool.get_executor(), [i] { return Result<int>(i); });
        },
        asio::bind_cancellation_slot(cancels.back()->slot(), asio::use_future)));
    // The cancellation comes from the loop, while the work may be queued,
    // running or just done.
    asio::post(io, [&cancels, i] { cancels[static_cast<std::size_t>(i)]->emit(asio::cancellation_type::terminal); });
  }
  io.run();
  for (int i = 0; i < kRequests; ++i) {
    auto got = answers[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, i);
  }
  pool.join();
}

}  // namespace
}  // namespace quillmoor::runtime
