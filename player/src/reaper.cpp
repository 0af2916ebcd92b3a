/*
 * Destroys handed-over objects on a thread of its own, so the giver does not wait for their
 * destructors. push queues them, run takes them in order, and the Reaper's destructor waits until
 * the queue is empty.
 */
#include "reaper.h"

#include <pthread.h>

#include <cstdio>
#include <system_error>

namespace player {

Reaper::Reaper() {
  try {
    thread_ = std::thread(&Reaper::run, this);
  } catch (const std::system_error&) {
    std::fprintf(stderr, "reaper-thread\n");
    std::_Exit(1);
  }
}

Reaper::~Reaper() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Reaper::push(std::unique_ptr<Grave> grave) {
  {
    std::lock_guard lock(mutex_);
    graves_.push_back(std::move(grave));
  }
  wake_.notify_one();
}

void Reaper::join(std::thread thread) {
  if (thread.joinable()) push(std::make_unique<Joined>(std::move(thread)));
}

bool Reaper::busy() const {
  std::lock_guard lock(mutex_);
  // burying_ covers the grave already off the queue but still being destroyed.
  return !graves_.empty() || burying_ != 0;
}

void Reaper::run() {
  pthread_setname_np(pthread_self(), "reaper");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return closed_ || !graves_.empty(); });
    if (graves_.empty()) return;  // closed, and everything handed over is gone
    auto grave = std::move(graves_.front());
    graves_.pop_front();
    ++burying_;
    // Unlocked so that push and busy do not wait for a slow destructor.
    lock.unlock();
    grave.reset();
    lock.lock();
    --burying_;
  }
}

}  // namespace player
