#include "quillmoor/http/audio_socket.h"


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "quillmoor/audio/mixer/mixer.h"
#include "quillmoor/audio_service/service.h"
#include "quillmoor/audio_service/worker.h"
#include "http/socket_inbox.h"
#include "http/socket_session.h"

namespace quillmoor::http {
namespace {

using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace ws = beast::websocket;

using runtime::Incoming;

// Touched only on the connection's strand; other threads post to it.
struct Signals : SessionSignals {
  using SessionSignals::SessionSignals;
  bool worker_ready = false;
};

asio::awaitable<bool> send(WebSocket& socket, std::string text) {
  co_return co_await write_within(socket, text, kAudioSendTimeout);
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

asio::awaitable<void> close_with(WebSocket& socket, ws::close_reason reason) {
  co_await close_within(socket, reason, kAudioSendTimeout);
}

asio::awaitable<void> deny(WebSocket& socket) {
  co_await close_with(socket, ws::close_reason(ws::close_code::policy_error, "Access denied"));
}

// refuse: the refusal close frame; stopped: a normal close frame, so that
// the page tells the user's stop from a failure; end: no frame.
enum class Ending { refuse, stopped, end };

struct SocketSession {
  WebSocket& socket;
  const Core& core;
  const Identity& identity;
  const RouterSeams& seams;
  Signals& signals;
  std::shared_ptr<Signals> shared;
  asio::any_io_executor executor;

  // The loop's clock: the steady clock, or the test's ticks.
  Clock::time_point now() const { return seams.audio_ticks ? seams.audio_ticks->now() : Clock::now(); }

  // The user stopped audio: the worker ends after the command it runs, and
  // what it still answers (a "recording.start" whose prompt was withdrawn)
  // reaches the page before the close frame. A worker that does not end in
  // time is not waited for.
  asio::awaitable<Ending> finish_after_stop(Worker& worker) {
    // This worker's prompt is answered no before the worker can see the stop.
    core.audio().cancel_for(worker.key);
    worker.stop->store(true);
    const auto deadline = Clock::now() + kAudioSendTimeout;
    for (;;) {
      std::optional<Json> value;
      const auto got = worker.events.try_receive(value);
      if (got == audio_queue::Received::closed) break;
      if (got == audio_queue::Received::item) {
        if (!co_await send(socket, dump(*value))) co_return Ending::end;
        continue;
      }
      signals.worker_ready = false;
      if (Clock::now() >= deadline) break;
      co_await signals.wait(deadline);
    }
    co_return Ending::stopped;
  }

  asio::awaitable<Ending> run() {
    auto hash = identity.token_hash;
    if (!hash) hash = co_await authenticate(core, identity.origin, signals, seams.socket_auth_timeout);
    if (!hash) co_return Ending::refuse;
    const std::string& origin = identity.origin;
    if (!core.authorized_hash(origin, *hash)) co_return Ending::refuse;
    {
      // Not bounded in time, unlike every later send.
      boost::system::error_code ec;
      co_await socket.async_write(asio::buffer(kAuthOk), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return Ending::end;
    }

    auto stop_watch = raise_on(core.audio().stop, executor, shared, &SessionSignals::stop_changed);
    auto worker = Worker::start(core, origin, *hash, WorkerSeams{seams.make_mixer});
    if (!worker) co_return Ending::end;
    worker->events.set_waker(runtime::on_strand(executor, shared, [](Signals& s) { s.worker_ready = true; }));
    // A page that closes lets go of its session as its close frame comes:
    // the reloaded page may ask for one before this loop has seen the close.
    count_controls(socket, shared, [stop = worker->stop] { stop->store(true); });

    // Manual ticks wake the loop as the steady timer would.
    std::optional<runtime::Watcher> tick_watch;
    if (seams.audio_ticks)
      tick_watch.emplace(seams.audio_ticks->moved().watch(runtime::on_strand(executor, shared, [](Signals&) {})));
    const auto started = now();
    auto next_tick = started + kAudioTick;
    auto window_start = started;
    audio_protocol::Subscriptions subscriptions;
    auto last_state = started;
    auto last_meters = started;
    SessionLoop loop;

    for (;;) {
      if (!core.authorized_hash(origin, *hash)) co_return Ending::refuse;
      // Manual ticks wake the loop themselves.
      const auto wake_at = seams.audio_ticks ? Clock::time_point::max() : next_tick;
      const auto branch = co_await loop.next(
          signals, wake_at, [&] { return now() >= next_tick; }, [&] { return signals.worker_ready; });
      switch (branch) {
        case Branch::stop:
          co_return co_await finish_after_stop(*worker);
        case Branch::change:
          signals.changed = false;  // the check at the top of the pass decides
          break;
        case Branch::tick: {
          const auto now = this->now();
          while (next_tick <= now) next_tick += kAudioTick;  // missed ticks are skipped
          if (now - window_start >= std::chrono::seconds(1)) {
            window_start = now;
            loop.restart_count();
          }
          const bool state_due = subscriptions.state && now - last_state >= kAudioStatePacing;
          const double rate = subscriptions.meters_rate;
          const bool meters_due = rate > 0 && std::chrono::duration<double>(now - last_meters).count() >= 1.0 / rate;
          if ((state_due || meters_due) && worker->commands.try_send(Tick{state_due, meters_due})) {
            if (state_due) last_state = now;
            if (meters_due) last_meters = now;
          }
          if (seams.audio_ticks) seams.audio_ticks->taken().bump();
          break;
        }
        case Branch::output: {
          std::optional<Json> value;
          const auto got = worker->events.try_receive(value);
          // A worker that ended because access went is a revocation all the same.
          if (got == audio_queue::Received::closed)
            co_return core.authorized_hash(origin, *hash) ? Ending::end : Ending::refuse;
          if (got == audio_queue::Received::empty) {
            signals.worker_ready = false;
            break;
          }
          if (!co_await send(socket, dump(*value))) co_return Ending::end;
          break;
        }
        case Branch::message: {
          Incoming in;
          const auto taken = loop.take(signals, kAudioMessageLimit, in);
          if (taken == SessionLoop::Message::over_limit) co_return Ending::refuse;
          if (taken == SessionLoop::Message::control) break;
          if (in.kind != Incoming::text) co_return Ending::end;
          auto request = audio_protocol::Request::deserialize(in.data);
          if (!request) co_return Ending::refuse;
          const std::uint64_t id = request->id;
          std::optional<Json> reply;
          auto checked = audio_protocol::check(std::move(*request));
          if (!checked) {
            reply = Json{{"code", std::string(checked.error().code)},
                         {"error", std::string(checked.error().message)},
                         {"id", id},
                         {"ok", false}};
          } else if (const auto& row = checked->row(); row.runs == audio_protocol::Runs::socket) {
            row.on_socket(subscriptions, checked->request().payload);
            reply = Json{{"id", id}, {"ok", true}};
          } else {
            if (row.withdraws_prompt) core.audio().cancel_for(worker->key);
            Command command = std::move(*checked);
            const auto sent = worker->commands.offer(command, Worker::kQueueSize);
            if (sent == audio_queue::Sent::full)
              reply = Json{{"code", "busy"}, {"error", "Audio command queue is full"}, {"id", id}, {"ok", false}};
            // The worker has ended; the socket ends as soon as the loop sees it.
            if (sent == audio_queue::Sent::closed)
              reply = Json{{"code", "invalid_request"}, {"error", "Audio session ended"}, {"id", id}, {"ok", false}};
          }
          if (reply && !co_await send(socket, dump(*reply))) co_return Ending::end;
          break;
        }
      }
    }
  }
};

}  // namespace

Clock::time_point SocketTicks::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void SocketTicks::advance(Clock::duration by) {
  {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  moved_.bump();
}

Response websocket(const Router& router, const Request& request) {
  // Arguments by value: the session outlives the answer that started it.
  return admit_socket(router, request, kAudioSocketMessageMax,
                      [core = router.core, identity = request.identity.value_or(Identity{}),
                       seams = router.seams](WebSocket& socket) { return ws_loop(socket, core, identity, seams); });
}

asio::awaitable<void> ws_loop(WebSocket& socket, Core core, Identity identity, RouterSeams seams) {
  auto executor = co_await asio::this_coro::executor;
  auto signals = std::make_shared<Signals>(executor);
  socket.text(true);
  auto change_watch = raise_on(core.changes(), executor, signals, &SessionSignals::changed);
  const ReadLimits limits{kAudioSocketMessageMax, kAudioSocketMessageMax};
  start_reading(socket, signals, executor, limits);

  SocketSession session{socket, core, identity, seams, *signals, signals, executor};
  const Ending ending = co_await session.run();
  change_watch.reset();
  if (seams.audio_ticks) seams.audio_ticks->taken().bump();
  if (*limits.too_large)
    co_await close_with(socket, ws::close_reason(ws::close_code::too_big, kMessageTooLarge));
  else if (ending == Ending::refuse)
    co_await deny(socket);
  else if (ending == Ending::stopped)
    co_await close_with(socket, ws::close_reason(ws::close_code::normal));
  // No further close frame: the connection just ends.
  close_socket(socket);
  co_await signals->stop_reader();
  socket.control_callback();
}

}  // namespace quillmoor::http
