#pragma once

#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmoor::runtime {

class DoneWait;

// What a worker thread holds to tell a waiting coroutine it has finished.
// The channel itself belongs to the waiting side (DoneWait) and dies on its
// loop: a worker that ends after the io_context is gone, and with it the
// channel's service, must not be the one destroying the channel.
class DoneLink {
 public:
  // Wakes the waiter, now or as soon as one starts waiting.
  void fire() {
    std::lock_guard lock(mutex_);
    fired_ = true;
    if (waiter_ != nullptr) waiter_->try_send(boost::system::error_code{});
  }

 private:
  friend class DoneWait;
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::mutex mutex_;
  bool fired_ = false;
  Channel* waiter_ = nullptr;
};

// The waiting side of a DoneLink, for the life of the waiting frame. The
// link must outlive it (the frame keeps the shared job that holds both).
class DoneWait {
 public:
  DoneWait(const boost::asio::any_io_executor& executor, DoneLink& link) : channel_(executor, 1), link_(link) {
    std::lock_guard lock(link_.mutex_);
    link_.waiter_ = &channel_;
    if (link_.fired_) channel_.try_send(boost::system::error_code{});
  }
  DoneWait(const DoneWait&) = delete;
  DoneWait& operator=(const DoneWait&) = delete;
  ~DoneWait() {
    std::lock_guard lock(link_.mutex_);
    link_.waiter_ = nullptr;
  }

  auto wait() { return channel_.async_receive(boost::asio::use_awaitable); }

 private:
  DoneLink::Channel channel_;
  DoneLink& link_;
};

}  // namespace quillmoor::runtime
