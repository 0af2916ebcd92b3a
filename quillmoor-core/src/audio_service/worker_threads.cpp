#include "quillmoor/audio_service/worker_threads.h"

#include <pthread.h>

#include <utility>

namespace quillmoor {

void WorkerThreads::start(std::shared_ptr<std::atomic<bool>> stop, std::move_only_function<void()> body) {
  std::list<Entry> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (it->ended->load()) ended.splice(ended.end(), entries_, it);
      it = next;
    }
  }
  // Those that ended have only their last steps left: joining them waits for nothing.
  for (auto& entry : ended) entry.thread.join();

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), done]() mutable {
    pthread_setname_np(pthread_self(), "audio-worker");
    {
      // What the worker holds (its queues above all) goes before it counts as ended.
      auto run = std::move(body);
      run();
    }
    done->store(true);
  });
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{std::move(thread), std::move(stop), std::move(done)});
}

void WorkerThreads::stop_and_join() {
  std::list<Entry> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(entries_);
  }
  for (auto& entry : all) entry.stop->store(true);
  for (auto& entry : all) entry.thread.join();
}

std::size_t WorkerThreads::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& entry : entries_) count += entry.ended->load() ? 0 : 1;
  return count;
}

}  // namespace quillmoor
