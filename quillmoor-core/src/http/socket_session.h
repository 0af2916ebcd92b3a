#pragma once

// The skeleton of a page's socket session, shared by the audio socket and
// the player session: the admission of the upgrade, the first message as the
// page's authentication, the loop's fair pick among what is ready, and the
// page's message count. Runs on the session's strand. Private to the library.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillmoor/http/router.h"
#include "quillmoor/runtime/inbox.h"
#include "quillmoor/runtime/watched.h"

namespace quillmoor {
class Core;
}

namespace quillmoor::http {

inline constexpr std::size_t kSocketAuthMessageMax = 4'096;
inline const std::string kAuthOk = R"({"protocol":1,"type":"auth-ok"})";

// The framework checks of a WebSocket upgrade request, all of them.
bool complete_upgrade(const RequestHead& head);

// Admits an upgrade request that passed the gate, for the audio and the
// player socket alike: the framework's own refusal for a malformed upgrade,
// 429 "busy" when no socket permit is free, else 101 and `session` on the
// upgraded socket, which holds the permit until it ends.
Response admit_socket(const Router& router, const Request& request, std::size_t message_max,
                      std::function<asio::awaitable<void>(WebSocket&)> session);

// What a session loop waits for besides the page's messages.
struct SessionSignals : runtime::Inbox {
  using Inbox::Inbox;
  bool stop_changed = false;  // the service's stop signal moved
  bool changed = false;       // the app's change counter moved
};

// Raises `flag` on the loop's strand whenever `counter` moves.
template <class S>
runtime::Watcher raise_on(const runtime::Revision& counter, const boost::asio::any_io_executor& executor,
                          const std::shared_ptr<S>& signals, bool SessionSignals::* flag) {
  return counter.watch(runtime::on_strand(executor, signals, [flag](S& s) { s.*flag = true; }));
}

// The page's first message must authenticate it within `limit` (zero: the
// configured WebSocket limit): a text of at most 4,096 bytes that reads as
// {"type":"auth","token"} with a token the core accepts for `origin`. The
// token's hash, or nothing when the page is to be refused. A page that sends
// nothing is left waiting on the inbox until the limit.
boost::asio::awaitable<std::optional<std::string>> authenticate(const Core& core, const std::string& origin,
                                                                runtime::Inbox& inbox,
                                                                std::chrono::steady_clock::duration limit);

// The token of a first socket message {"type":"auth","token"} (or the
// two-element array of both); nothing when it does not read.
std::optional<std::string> read_socket_auth(std::string_view text);

// The five things a session loop waits for.
enum class Branch { stop, change, tick, output, message };

// One session loop's pick and its count of the page's messages.
class SessionLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Waits until something is ready and gives one of the ready branches,
  // chosen at random so that no busy source (a frame flood) can starve the
  // others. `tick_due` and `output_ready` are asked again after every wake;
  // without another wake the wait ends at `wake_at`.
  template <class TickDue, class OutputReady>
  boost::asio::awaitable<Branch> next(SessionSignals& signals, Clock::time_point wake_at, TickDue tick_due,
                                      OutputReady output_ready) {
    for (;;) {
      ready_.clear();
      if (signals.stop_changed) ready_.push_back(Branch::stop);
      if (signals.changed) ready_.push_back(Branch::change);
      if (tick_due()) ready_.push_back(Branch::tick);
      if (output_ready()) ready_.push_back(Branch::output);
      if (signals.ready()) ready_.push_back(Branch::message);
      if (!ready_.empty()) co_return runtime::fair_pick(ready_, random_);
      co_await signals.wait(wake_at);
    }
  }

  enum class Message { over_limit, control, taken };
  // The message branch's start: every message counts, pings and pongs too
  // (the socket layer answers pings itself); a text, a binary or the end of
  // the socket is put into `in`.
  Message take(SessionSignals& signals, std::uint32_t limit, runtime::Incoming& in) {
    if (++count_ > limit) return Message::over_limit;
    if (signals.controls > 0) {
      --signals.controls;
      return Message::control;
    }
    in = signals.take();
    return Message::taken;
  }
  void restart_count() { count_ = 0; }

 private:
  std::minstd_rand random_{std::random_device{}()};
  std::vector<Branch> ready_;
  std::uint32_t count_ = 0;
};

}  // namespace quillmoor::http
