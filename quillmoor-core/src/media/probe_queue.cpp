// The background probes of a listing: each origin's names in their order,
// probed two at a time after the request that asked has been answered.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillmoor/core/core.h"
#include "quillmoor/media/tools.h"

namespace quillmoor {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

}  // namespace

// One caller of wait_idle. The channel holds one signal, so a wake sent before the receive has
// begun is kept for it.
struct ProbeQueue::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : idle(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> idle;
};

// The caller holds mutex_. try_send never blocks, so waking under the lock is fine, and the
// emptied list means each waiter is signalled once.
void ProbeQueue::wake_all() {
  for (const auto& w : waiters_) w->idle.try_send(boost::system::error_code{});
  waiters_.clear();
}

bool ProbeQueue::idle() const {
  std::lock_guard lock(mutex_);
  return workers_ == 0;
}

std::optional<Error> ProbeQueue::failure(const std::string& name) const {
  std::lock_guard lock(mutex_);
  if (auto it = failures_.find(name); it != failures_.end()) return it->second;
  return std::nullopt;
}

// Returns nothing to tell idle from a passed deadline; a caller that needs to know asks idle()
// afterwards.
asio::awaitable<void> ProbeQueue::wait_idle(std::chrono::steady_clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  {
    std::lock_guard lock(mutex_);
    // Checked and enlisted under one lock, so the last worker cannot leave between the two and
    // miss this waiter.
    if (workers_ == 0) co_return;
    waiters_.push_back(waiter);
  }
  // Takes the waiter off the list after a time-out or a cancelled wait; after wake_all there is
  // nothing left to erase.
  struct Leave {
    ProbeQueue& queue;
    std::shared_ptr<Waiter> waiter;
    ~Leave() {
      std::lock_guard lock(queue.mutex_);
      std::erase(queue.waiters_, waiter);
    }
  } leave{*this, waiter};
  asio::steady_timer clock(executor, deadline);
  co_await (waiter->idle.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            clock.async_wait(asio::as_tuple(asio::use_awaitable)));
}

std::shared_ptr<ProbeQueue> MediaTools::probe_in_background(const Core& core, const std::string& origin,
                                                            const std::string& token_hash,
                                                            std::vector<std::string> names,
                                                            const asio::any_io_executor& executor) const {
  std::shared_ptr<ProbeQueue> queue;
  std::size_t start = 0;
  {
    std::lock_guard lock(s_->queue_mutex);
    auto& slot = s_->queues[origin];
    if (!slot) {
      slot = std::make_shared<ProbeQueue>();
      slot->origin_ = origin;
    }
    queue = slot;
    // Lock order: queue_mutex first, then the queue's own mutex_.
    std::lock_guard inner(queue->mutex_);
    // The latest listing is what the page shows: its names replace those
    // still waiting; probes under way finish.
    for (const auto& name : names) queue->failures_.erase(name);
    // Moves the strings out, so it has to follow the loop that still reads them.
    queue->names_.assign(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
    queue->token_hash_ = token_hash;
    queue->stopped_ = false;
    // Tops the workers up to the limit: with kRunPermits at 2 and one still running, start is 1.
    // They are counted before they are spawned, so the returned queue is not idle while they have
    // yet to run.
    if (!queue->names_.empty() && queue->workers_ < kRunPermits) start = kRunPermits - queue->workers_;
    queue->workers_ += start;
    // With no names and no worker, nobody would be left to take the entry out of the map.
    if (queue->workers_ == 0) s_->queues.erase(origin);
  }
  for (std::size_t i = 0; i < start; ++i) asio::co_spawn(executor, probe_worker(*this, core, queue), asio::detached);
  return queue;
}

asio::awaitable<void> MediaTools::probe_worker(MediaTools tools, Core core, std::shared_ptr<ProbeQueue> queue) {
  // The worker's end, also when its loop is torn down with it waiting.
  struct Leaving {
    MediaTools& tools;
    std::shared_ptr<ProbeQueue> queue;
    // Set only when the loop ends by itself; otherwise waiters stay until their deadline.
    bool wake = false;
    ~Leaving() {
      {
        std::lock_guard lock(queue->mutex_);
        if (--queue->workers_ != 0) return;
        if (wake) queue->wake_all();
      }
      // mutex_ is released first to keep the lock order. In that gap a new listing may have added
      // workers or another queue taken the slot, hence both checks before erasing.
      std::lock_guard lock(tools.s_->queue_mutex);
      auto it = tools.s_->queues.find(queue->origin_);
      if (it != tools.s_->queues.end() && it->second == queue && queue->idle()) tools.s_->queues.erase(it);
    }
  } leaving{tools, queue};
  const std::string& origin = queue->origin_;
  for (;;) {
    std::string name;
    std::string token_hash;
    {
      std::lock_guard lock(queue->mutex_);
      if (queue->stopped_ || queue->names_.empty()) break;
      name = std::move(queue->names_.front());
      queue->names_.pop_front();
      token_hash = queue->token_hash_;
    }
    // A page whose pairing ended has nobody to show the files to.
    if (!core.authorized_hash(origin, token_hash)) {
      std::lock_guard lock(queue->mutex_);
      // Makes the other workers quit at their next turn too, until a new listing clears it.
      queue->stopped_ = true;
      break;
    }
    auto probing = tools.probe(core, origin, token_hash, name, RunFor::background);
    auto outcome = co_await std::move(probing);
    std::lock_guard lock(queue->mutex_);
    // Only failures are kept here; a summary is found again through the probe cache.
    if (outcome)
      queue->failures_.erase(name);
    else
      queue->failures_.insert_or_assign(name, outcome.error());
  }
  leaving.wake = true;
}

}  // namespace quillmoor
