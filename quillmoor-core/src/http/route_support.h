#pragma once

// What the route files share: the blocking pool, the answer of a result and
// the reader of typed bodies. Private to the HTTP routes.

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillmoor/http/blocking_tasks.h"
#include "quillmoor/http/router.h"
#include "quillmoor/runtime/blocking.h"
#include "quillmoor/runtime/cancel.h"
#include "quillmoor/runtime/watched.h"
#include "strandel/strict_json.h"

namespace quillmoor::http {

template <class J>
Response answer(const Result<J>& result) {
  if (!result) return Response::error(result.error());
  // Texts that are not UTF-8 (paths from the disk) must not stop the answer.
  return Response::json(result->dump(-1, ' ', false, J::error_handler_t::replace));
}

// Waits until the change counter moves past what `seen` saw, or `most` has
// passed. False when the request's handling was cancelled meanwhile.
asio::awaitable<bool> next_change(const Core& core, runtime::Subscription& seen, std::chrono::milliseconds most);

// Parks a folder request of `kind` (none: a plain one) for the window and
// waits for its answer, {"ok", "path"}; 403 without a token hash.
asio::awaitable<Result<nlohmann::json>> ask_for_folder(const Core& core, const Identity& identity,
                                                       std::optional<FolderKind> kind);

inline Response not_available() { return Response::error(Error::route_not_available()); }

// The executor of blocking work: the test's seam or the app's pool.
inline asio::any_io_executor blocking_executor(const Router& router) {
  return router.seams.blocking ? router.seams.blocking : runtime::blocking_pool();
}

// One task of run_blocking on the pool. Its members go in reverse order, so
// the router's record lets go of it last, even when a pool that is torn down
// drops it without running it.
template <class R, class F, class Handler>
struct BlockingTask {
  struct Ending {
    std::shared_ptr<BlockingTasks> tasks;
    explicit Ending(std::shared_ptr<BlockingTasks> t) : tasks(std::move(t)) { tasks->begin(); }
    Ending(Ending&& other) noexcept = default;
    ~Ending() {
      if (tasks) tasks->end();
    }
  };
  Ending ending;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> guard;
  Handler handler;
  std::shared_ptr<runtime::CancelFlag> flag;
  F work;

  void operator()() {
    std::optional<R> result;
    {
      runtime::CommitScope scope(std::move(flag));
      F run = std::move(work);
      try {
        result.emplace(run());
      } catch (...) {
        result.emplace(fail(Error::storage()));
      }
    }
    asio::post(guard.get_executor(), [handler = std::move(handler), answer = std::move(*result)]() mutable {
      std::move(handler)(std::move(answer));
    });
    guard.reset();
  }
};

// Runs `work` on the blocking pool and waits for it. Its commits count as the
// request's own (see CommitScope); a task that throws is the storage failure.
// The task stays on the router's record until its answer is queued on the
// handler's loop, and holds nothing of the request's after that.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(const Router& router, const Request& request, F work) {
  using R = std::invoke_result_t<F&>;
  auto initiate = [pool = blocking_executor(router), tasks = router.seams.tasks, flag = request.cancel,
                   work = std::move(work)]<class Handler>(Handler handler) mutable {
    auto loop = asio::get_associated_executor(handler);
    using Task = BlockingTask<R, F, Handler>;
    asio::post(pool, Task{typename Task::Ending(tasks), asio::make_work_guard(loop), std::move(handler),
                          std::move(flag), std::move(work)});
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(initiate),
                                                                                  asio::use_awaitable);
}

// The typed bodies' reader, strandel's: the strict reader has already
// refused repeated members.
using strandel::json::record_fields;

}  // namespace quillmoor::http
