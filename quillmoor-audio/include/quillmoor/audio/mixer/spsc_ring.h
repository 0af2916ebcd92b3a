#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace quillmoor::audio {

// Bounded single-producer single-consumer queue of floats. Neither side
// ever blocks or allocates; the storage is fixed at construction.
class SpscRing {
 public:
  explicit SpscRing(std::size_t capacity) : capacity_(capacity), slots_(new float[capacity + 1]) {}

  std::size_t capacity() const { return capacity_; }

  // Producer side. False when full.
  bool push(float v) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t next = head + 1 == capacity_ + 1 ? 0 : head + 1;
    if (next == tail_.load(std::memory_order_acquire)) return false;
    slots_[head] = v;
    head_.store(next, std::memory_order_release);
    return true;
  }

  // Consumer side. False when empty.
  bool pop(float& v) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return false;
    v = slots_[tail];
    tail_.store(tail + 1 == capacity_ + 1 ? 0 : tail + 1, std::memory_order_release);
    return true;
  }

  bool empty() const { return tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_acquire); }

 private:
  std::size_t capacity_;
  std::unique_ptr<float[]> slots_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace quillmoor::audio
