#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillmoor/runtime/done_signal.h"

namespace quillmoor::runtime {

// Runs blocking `work(cancelled)` on a thread of its own and waits for its
// result. A caller that stops waiting raises `cancelled`; the work should
// look at it between steps and give up. What the work owns (and a result
// nobody takes) is dropped on that thread once it ends.
template <class R, class F>
boost::asio::awaitable<R> off_loop(F work) {
  namespace asio = boost::asio;
  struct Job {
    std::atomic<bool> cancelled{false};
    std::optional<R> result;
    DoneLink done;
  };
  auto job = std::make_shared<Job>();
  DoneWait done(co_await asio::this_coro::executor, job->done);
  std::thread([job, work = std::move(work)]() mutable {
    job->result.emplace(work(job->cancelled));
    job->done.fire();
  }).detach();
  struct CancelOnDrop {
    std::shared_ptr<Job> job;
    ~CancelOnDrop() {
      if (job) job->cancelled = true;
    }
  } cancel{job};
  co_await done.wait();
  cancel.job.reset();
  co_return std::move(*job->result);
}

}  // namespace quillmoor::runtime
