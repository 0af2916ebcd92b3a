#pragma once

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// A bounded first-in first-out queue between one sending and one receiving
// end, as the audio socket and its worker use it. The sender never waits: a
// full or closed queue refuses. Dropping either end closes the queue.
namespace quillmoor::audio_queue {

template <class T>
struct Channel {
  explicit Channel(std::size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;
  std::size_t capacity;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::function<void()> waker;  // run after each push and at closing, outside the lock
};

enum class Received { item, empty, closed };
enum class Sent { sent, full, closed };

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel<T>> c) : c_(std::move(c)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      c_ = std::move(other.c_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // False when the queue is full or its receiver is gone.
  bool try_send(T value) { return offer(value, c_->capacity) == Sent::sent; }
  // Queues `value` only while fewer than `below` items wait; `value` is left
  // as it was unless sent.
  Sent offer(T& value, std::size_t below) {
    std::function<void()> waker;
    {
      std::lock_guard lock(c_->mutex);
      if (!c_->receiver_alive) return Sent::closed;
      if (c_->items.size() >= std::min(below, c_->capacity)) return Sent::full;
      c_->items.push_back(std::move(value));
      waker = c_->waker;
    }
    c_->changed.notify_all();
    if (waker) waker();
    return Sent::sent;
  }
  // Waits up to `timeout` for room; `value` is left as it was unless sent.
  Sent send_for(T& value, std::chrono::steady_clock::duration timeout) {
    {
      std::unique_lock lock(c_->mutex);
      c_->changed.wait_for(lock, timeout,
                           [&] { return !c_->receiver_alive || c_->items.size() < c_->capacity; });
    }
    return offer(value, c_->capacity);
  }
  // False once the receiving end is gone.
  bool open() const {
    std::lock_guard lock(c_->mutex);
    return c_->receiver_alive;
  }
  void close() {
    if (!c_) return;
    std::function<void()> waker;
    {
      std::lock_guard lock(c_->mutex);
      c_->sender_alive = false;
      waker = c_->waker;
    }
    c_->changed.notify_all();
    if (waker) waker();
    c_.reset();
  }

 private:
  std::shared_ptr<Channel<T>> c_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel<T>> c) : c_(std::move(c)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      c_ = std::move(other.c_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits up to `timeout`; queued items are handed out before the closing.
  Received receive_for(std::chrono::steady_clock::duration timeout, std::optional<T>& out) {
    std::unique_lock lock(c_->mutex);
    c_->changed.wait_for(lock, timeout, [&] { return !c_->items.empty() || !c_->sender_alive; });
    return take(out);
  }
  Received try_receive(std::optional<T>& out) {
    std::lock_guard lock(c_->mutex);
    return take(out);
  }
  // Called (from any thread, quickly) after every push and when the sender
  // goes: an event loop uses it to wake its reader. Runs once at once.
  void set_waker(std::function<void()> waker) {
    {
      std::lock_guard lock(c_->mutex);
      c_->waker = waker;
    }
    if (waker) waker();
  }
  void close() {
    if (!c_) return;
    {
      std::lock_guard lock(c_->mutex);
      c_->receiver_alive = false;
      c_->items.clear();
      c_->waker = nullptr;
    }
    c_->changed.notify_all();
    c_.reset();
  }

 private:
  Received take(std::optional<T>& out) {
    if (!c_->items.empty()) {
      out.emplace(std::move(c_->items.front()));
      c_->items.pop_front();
      c_->changed.notify_all();  // a sender may wait for room
      return Received::item;
    }
    return c_->sender_alive ? Received::empty : Received::closed;
  }
  std::shared_ptr<Channel<T>> c_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto c = std::make_shared<Channel<T>>(capacity);
  return {Sender<T>(c), Receiver<T>(c)};
}

}  // namespace quillmoor::audio_queue
