#pragma once

// The app's blocking pool: file work, opens of user files that may wait on
// more than a local disk's metadata, and other calls that may block run
// here, never on the threads that serve requests.

#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillmoor/base/error.h"

namespace quillmoor::runtime {

// The one blocking pool of the process.
boost::asio::any_io_executor blocking_pool();

// The token for awaiting a coroutine spawned on another executor, such as
// the pool. Its waiter's cancellation is not passed on: Asio 1.81's co_spawn
// hands a cancellation to the other executor as a pointer into the waiting
// operation, which is freed when the spawned coroutine ends first, so a
// request cancelled while its pool work was queued crashed the process once
// that work ran. Pool work cannot be cancelled midway anyway.
inline auto uncancelled_await() {
  return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
}

// Runs `work` on `pool` (the app's pool when empty) and waits for it. `work`
// returns a Result; a task that does not complete is the storage failure.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(boost::asio::any_io_executor pool, F work) {
  using R = std::invoke_result_t<F&>;
  if (!pool) pool = blocking_pool();
  auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); };
  try {
    co_return co_await boost::asio::co_spawn(pool, std::move(task), uncancelled_await());
  } catch (...) {
    co_return fail(Error::storage());
  }
}

}  // namespace quillmoor::runtime
