#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace quillmoor {

// The threads of the audio sockets' workers, each with its stop flag. They
// are joined here, never detached: a worker ends before what it uses goes.
// The owner must never be destroyed on one of its own threads (a thread
// cannot join itself), so a worker holds no handle that keeps its owner
// alive (see Core::unowned).
class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { stop_and_join(); }

  // Runs `body` on a thread of its own; throws std::system_error when no
  // thread can be made. Joins the threads that have ended first, so the
  // list holds no more than the workers that still run.
  void start(std::shared_ptr<std::atomic<bool>> stop, std::move_only_function<void()> body);
  // Raises every stop flag and waits for every thread to end.
  void stop_and_join();
  // How many workers have not ended yet.
  std::size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  mutable std::mutex mutex_;
  std::list<Entry> entries_;
};

}  // namespace quillmoor
