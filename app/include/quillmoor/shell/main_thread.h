#pragma once

#include <functional>
#include <future>
#include <type_traits>

namespace quillmoor::shell {

// Runs `task` on the GTK main loop (at once when already on it).
void post_to_main(std::function<void()> task);

// Runs `task` on the main loop and waits for its result; never call it from
// the main thread.
template <class F>
auto run_on_main(F task) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto promise = std::make_shared<std::promise<R>>();
  auto result = promise->get_future();
  post_to_main([promise, task = std::move(task)]() mutable {
    if constexpr (std::is_void_v<R>) {
      task();
      promise->set_value();
    } else {
      promise->set_value(task());
    }
  });
  return result.get();
}

}  // namespace quillmoor::shell
