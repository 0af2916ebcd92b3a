#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmoor::runtime {

// Runs blocking `work(cancelled)` on a thread of its own and waits for its
// result. A caller that stops waiting raises `cancelled`; the work should
// look at it between steps and give up. What the work owns (and a result
// nobody takes) is dropped on that thread once it ends.
template <class R, class F>
boost::asio::awaitable<R> off_loop(F work) {
  namespace asio = boost::asio;
  struct Job {
    explicit Job(const asio::any_io_executor& executor) : done(executor, 1) {}
    std::atomic<bool> cancelled{false};
    std::optional<R> result;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  };
  auto job = std::make_shared<Job>(co_await asio::this_coro::executor);
  std::thread([job, work = std::move(work)]() mutable {
    job->result.emplace(work(job->cancelled));
    job->done.try_send(boost::system::error_code{});
  }).detach();
  struct CancelOnDrop {
    std::shared_ptr<Job> job;
    ~CancelOnDrop() {
      if (job) job->cancelled = true;
    }
  } cancel{job};
  co_await job->done.async_receive(asio::use_awaitable);
  cancel.job.reset();
  co_return std::move(*job->result);
}

}  // namespace quillmoor::runtime
