#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmoor::runtime {

// One message that a peer's reader took off its connection, or its end.
struct Incoming {
  enum Kind { text, binary, end } kind = end;
  std::string data;
};

// Waits on `timer` until `deadline` or until someone cancels it.
inline boost::asio::awaitable<void> wait_until(boost::asio::steady_timer& timer,
                                               std::chrono::steady_clock::time_point deadline) {
  timer.expires_at(deadline);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// What a session loop waits for, and one peer's messages. A long-lived
// reader puts at most one message here and starts its next read only once
// the loop took it, so a peer that floods is held back by its connection.
// Everything is touched on the loop's strand only; other threads post to it.
struct Inbox {
  explicit Inbox(const boost::asio::any_io_executor& executor) : wake(executor), reader_go(executor) {}

  boost::asio::steady_timer wake;       // cancelled whenever something the loop waits for changes
  boost::asio::steady_timer reader_go;  // cancelled when the loop has taken a message, or quits
  std::deque<Incoming> messages;        // at most one waits
  std::uint32_t controls = 0;           // pings and pongs not yet counted
  bool reader_done = false;
  bool quit = false;  // the loop is over: the reader stops

  void poke() { wake.cancel(); }
  void took() { reader_go.cancel(); }
  bool ready() const { return controls > 0 || !messages.empty(); }

  // The loop's side.
  boost::asio::awaitable<void> wait(std::chrono::steady_clock::time_point deadline) {
    co_await wait_until(wake, deadline);
  }
  Incoming take() {
    Incoming in = std::move(messages.front());
    messages.pop_front();
    took();
    return in;
  }

  // The reader's side: wait for room, then put; an `end` is the last message.
  boost::asio::awaitable<void> await_room() {
    while (!messages.empty() && !quit) co_await wait_until(reader_go, std::chrono::steady_clock::time_point::max());
  }
  void put(Incoming in) {
    messages.push_back(std::move(in));
    poke();
  }
  void reader_finished() {
    reader_done = true;
    poke();
  }

  // Tells the reader to stop and waits until it has (its connection must be
  // dropped first if a read may still be pending).
  boost::asio::awaitable<void> stop_reader() {
    quit = true;
    took();
    while (!reader_done) co_await wait(std::chrono::steady_clock::time_point::max());
  }
};

// A callback for any thread that runs `f` on the loop's strand and wakes
// the loop, unless the loop's state is gone.
template <class S, class F>
std::function<void()> on_strand(const boost::asio::any_io_executor& executor, const std::shared_ptr<S>& state, F f) {
  return [executor, weak = std::weak_ptr<S>(state), f] {
    boost::asio::post(executor, [weak, f] {
      if (auto s = weak.lock()) {
        f(*s);
        s->poke();
      }
    });
  };
}

// A uniformly random choice among the branches that are ready, so that no
// busy source (a frame flood) can starve the others the way a fixed order does.
template <class T>
const T& fair_pick(const std::vector<T>& ready, std::minstd_rand& random) {
  return ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(random)];
}

}  // namespace quillmoor::runtime
