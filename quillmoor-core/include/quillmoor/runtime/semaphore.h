#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace quillmoor::runtime {

class Permit;

// A counting semaphore that is only ever tried, never waited on. Copies share
// the same permits; safe from any thread.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // A permit when one is free, else nothing (the caller answers "busy").
  std::optional<Permit> try_acquire() const;
  std::size_t available() const;
  std::size_t capacity() const { return state_->capacity; }

 private:
  friend class Permit;
  // A counter, not a lock: the request permits are taken and given back by
  // every request on every serving loop.
  struct State {
    std::size_t capacity;
    std::atomic<std::size_t> free;
  };
  std::shared_ptr<State> state_;
};

// One taken permit; given back when dropped (also on error or cancellation).
class Permit {
 public:
  Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Gives the permit back now; later calls do nothing.
  void release();

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<Semaphore::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Semaphore::State> state_;
};

}  // namespace quillmoor::runtime
