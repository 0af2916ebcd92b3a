#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quillmoor::http {

// The blocking-pool tasks a server's handlers have running. A task counts
// as ended only once its answer is queued on the handler's loop, so the owner
// of a loop that stops it and then waits here may destroy the loop: no task
// ends into a loop that is gone.
class BlockingTasks {
 public:
  void begin();
  void end();
  void wait_idle();
  std::size_t running() const;
  // How many callers wait in wait_idle.
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace quillmoor::http
