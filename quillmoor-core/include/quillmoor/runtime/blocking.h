#pragma once

// The app's blocking pool: file work, opens of user files that may wait on
// more than a local disk's metadata, and other calls that may block run
// here, never on the threads that serve requests.

#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillmoor/core/error.h"

namespace quillmoor::runtime {

// The one blocking pool of the process.
boost::asio::any_io_executor blocking_pool();

// Runs `work` on `pool` (the app's pool when empty) and waits for it. `work`
// returns a Result; a task that does not complete is the storage failure.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(boost::asio::any_io_executor pool, F work) {
  using R = std::invoke_result_t<F&>;
  if (!pool) pool = blocking_pool();
  auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); };
  try {
    co_return co_await boost::asio::co_spawn(pool, std::move(task), boost::asio::use_awaitable);
  } catch (...) {
    co_return fail(Error::storage());
  }
}

}  // namespace quillmoor::runtime
