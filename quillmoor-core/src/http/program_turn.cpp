#include "http/program_turn.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillmoor/core/config.h"
#include "quillmoor/http/server.h"

namespace quillmoor::http {
namespace {

using Waiter = asio::any_completion_handler<void(ProgramFacts)>;

// The requests waiting for one core's look-up on this loop. Its task owns
// it; it takes newcomers until the look-up begins.
struct Round {
  const Config* key;
  std::vector<Waiter> waiting;
};

thread_local std::vector<Round*> open_rounds;

// Ends a round's entry with its task, whether the task runs or is dropped
// with its loop.
struct Close {
  void operator()(Round* round) const {
    std::erase(open_rounds, round);
    delete round;
  }
};

// Runs the round once the loop has handled what it had ready and what came
// in on the turn after: each request of those two turns that asks joins it.
// Every one of them was read before the look-up begins.
void post_round(asio::io_context& loop, std::unique_ptr<Round, Close> round, const Core* core, bool second) {
  asio::post(loop, [round = std::move(round), core, &loop, second]() mutable {
    if (!second) return post_round(loop, std::move(round), core, true);
    std::erase(open_rounds, round.get());
    std::vector<Waiter> waiting = std::move(round->waiting);
    const ProgramFacts facts = core->look_up_programs();
    for (Waiter& w : waiting) {
      const auto executor = asio::get_associated_executor(w, loop.get_executor());
      asio::dispatch(executor, [w = std::move(w), facts]() mutable { std::move(w)(facts); });
    }
  });
}

void join(asio::io_context& loop, const Core& core, Waiter waiter) {
  const Config* key = &core.config();
  const auto open = std::find_if(open_rounds.begin(), open_rounds.end(), [&](const Round* r) { return r->key == key; });
  if (open != open_rounds.end()) {
    (*open)->waiting.push_back(std::move(waiter));
    return;
  }
  std::unique_ptr<Round, Close> round(new Round{key, {}});
  round->waiting.push_back(std::move(waiter));
  open_rounds.push_back(round.get());
  // Every waiting request holds its router, and so the core, until its
  // round has answered it.
  post_round(loop, std::move(round), &core, false);
}

}  // namespace

asio::awaitable<ProgramFacts> programs_this_turn(const Core& core) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(ProgramFacts)>(
      [&core](auto handler) {
        const auto executor = asio::get_associated_executor(handler);
        asio::io_context* loop = this_loop();
        asio::execution_context* on = &asio::query(executor, asio::execution::context);
        if (loop != nullptr && on == loop) return join(*loop, core, Waiter(std::move(handler)));
        const ProgramFacts facts = core.look_up_programs();
        asio::post(executor, [handler = std::move(handler), facts]() mutable { std::move(handler)(facts); });
      },
      asio::use_awaitable);
}

}  // namespace quillmoor::http
