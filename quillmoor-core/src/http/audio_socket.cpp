#include "quillmoor/http/audio_socket.h"

#include <deque>
#include <random>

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
#include "quillmoor/audio_service/worker.h"
#include "quillmoor/core/security.h"
#include "http/socket_inbox.h"
#include "strandel/strict_json.h"

namespace quillmoor::http {
namespace {

using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace ws = beast::websocket;

using runtime::Incoming;

// What the session loop waits for besides the page's messages. Everything
// here is touched only on the connection's strand; other threads post to it.
struct Signals : runtime::Inbox {
  using Inbox::Inbox;
  bool stop_changed = false;
  bool changed = false;
  bool worker_ready = false;
};

asio::awaitable<bool> send(WebSocket& socket, std::string text) {
  auto write = [&socket, &text](boost::system::error_code& ec) -> asio::awaitable<void> {
    co_await socket.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
  };
  co_return co_await within(socket, kAudioSendTimeout, write);
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Sends a close frame. The closing handshake after it is bounded like a
// send, so that a peer that never answers cannot hold the socket.
asio::awaitable<void> close_with(WebSocket& socket, ws::close_reason reason) {
  if (!socket.is_open()) co_return;
  auto close = [&socket, &reason](boost::system::error_code& ec) -> asio::awaitable<void> {
    co_await socket.async_close(reason, asio::redirect_error(use_awaitable, ec));
  };
  co_await within(socket, kAudioSendTimeout, close);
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

  // Waits for the next change of the signals, or `deadline`.
  asio::awaitable<void> wait(Clock::time_point deadline) { co_await signals.wait(deadline); }

  // The loop's clock: the steady clock, or the test's ticks.
  Clock::time_point now() const { return seams.audio_ticks ? seams.audio_ticks->now() : Clock::now(); }
  // Waits for the signals to change or the next tick to come.
  asio::awaitable<void> wait_for_tick(Clock::time_point next_tick) {
    co_await wait(seams.audio_ticks ? Clock::time_point::max() : next_tick);
  }

  Incoming take() { return signals.take(); }

  asio::awaitable<std::optional<std::string>> authenticate() {
    if (identity.token_hash) co_return *identity.token_hash;
    const auto limit = seams.socket_auth_timeout != Clock::duration::zero()
                           ? seams.socket_auth_timeout
                           : Clock::duration(core.config().ws_auth_timeout);
    const auto deadline = Clock::now() + limit;
    while (signals.controls == 0 && signals.messages.empty() && Clock::now() < deadline) co_await wait(deadline);
    if (signals.controls > 0 || signals.messages.empty()) co_return std::nullopt;
    Incoming first = take();
    if (first.kind != Incoming::text || first.data.size() > kSocketAuthMessageMax) co_return std::nullopt;
    auto token = read_socket_auth(first.data);
    if (!token || !core.authenticated(identity.origin, *token)) co_return std::nullopt;
    co_return security::hash(*token);
  }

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
      co_await wait(deadline);
    }
    co_return Ending::stopped;
  }

  asio::awaitable<Ending> run() {
    auto hash = co_await authenticate();
    if (!hash) co_return Ending::refuse;
    const std::string& origin = identity.origin;
    if (!core.authorized_hash(origin, *hash)) co_return Ending::refuse;
    {
      boost::system::error_code ec;
      const std::string ok = R"({"protocol":1,"type":"auth-ok"})";
      co_await socket.async_write(asio::buffer(ok), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return Ending::end;
    }

    auto stop_watch = core.audio().stop.watch(runtime::on_strand(executor, shared, [](Signals& s) { s.stop_changed = true; }));
    auto worker = Worker::start(core, origin, *hash, WorkerSeams{seams.make_mixer});
    if (!worker) co_return Ending::end;
    worker->events.set_waker(runtime::on_strand(executor, shared, [](Signals& s) { s.worker_ready = true; }));

    // Manual ticks wake the loop as the steady timer would.
    std::optional<runtime::Watcher> tick_watch;
    if (seams.audio_ticks)
      tick_watch.emplace(seams.audio_ticks->moved().watch(runtime::on_strand(executor, shared, [](Signals&) {})));
    const auto started = now();
    auto next_tick = started + kAudioTick;
    auto window_start = started;
    std::uint32_t count = 0;
    bool state_subscribed = false;
    double meters_rate = 0;
    auto last_state = started;
    auto last_meters = started;
    std::minstd_rand pick(std::random_device{}());

    enum Source { stop, change, tick, output, message };
    for (;;) {
      if (!core.authorized_hash(origin, *hash)) co_return Ending::refuse;
      std::vector<Source> ready;
      for (;;) {
        if (signals.stop_changed) ready.push_back(stop);
        if (signals.changed) ready.push_back(change);
        if (now() >= next_tick) ready.push_back(tick);
        if (signals.worker_ready) ready.push_back(output);
        if (signals.controls > 0 || !signals.messages.empty()) ready.push_back(message);
        if (!ready.empty()) break;
        co_await wait_for_tick(next_tick);
      }
      switch (runtime::fair_pick(ready, pick)) {
        case stop:
          co_return co_await finish_after_stop(*worker);
        case change:
          signals.changed = false;  // the check at the top of the pass decides
          break;
        case tick: {
          const auto now = this->now();
          while (next_tick <= now) next_tick += kAudioTick;  // missed ticks are skipped
          if (now - window_start >= std::chrono::seconds(1)) {
            window_start = now;
            count = 0;
          }
          const bool state_due = state_subscribed && now - last_state >= kAudioStatePacing;
          const bool meters_due =
              meters_rate > 0 && std::chrono::duration<double>(now - last_meters).count() >= 1.0 / meters_rate;
          if ((state_due || meters_due) && worker->commands.try_send(Tick{state_due, meters_due})) {
            if (state_due) last_state = now;
            if (meters_due) last_meters = now;
          }
          if (seams.audio_ticks) seams.audio_ticks->taken().bump();
          break;
        }
        case output: {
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
        case message: {
          if (++count > kAudioMessageLimit) co_return Ending::refuse;
          if (signals.controls > 0) {
            --signals.controls;  // the socket layer answers pings itself
            break;
          }
          Incoming in = take();
          if (in.kind != Incoming::text) co_return Ending::end;
          auto request = audio_protocol::Request::deserialize(in.data);
          if (!request) co_return Ending::refuse;
          const std::uint64_t id = request->id;
          std::optional<Json> reply;
          if (auto valid = audio_protocol::validate(*request); !valid) {
            reply = Json{{"code", std::string(valid.error().code)},
                         {"error", std::string(valid.error().message)},
                         {"id", id},
                         {"ok", false}};
          } else if (const std::string& type = request->type; type == "subscribe.state") {
            state_subscribed = true;
            reply = Json{{"id", id}, {"ok", true}};
          } else if (type == "unsubscribe.state") {
            state_subscribed = false;
            reply = Json{{"id", id}, {"ok", true}};
          } else if (type == "subscribe.meters") {
            const auto& payload = request->payload;
            const bool given = payload.is_object() && payload.contains("rateHz") && payload["rateHz"].is_number();
            meters_rate = given ? payload["rateHz"].get<double>() : kDefaultMetersRate;
            reply = Json{{"id", id}, {"ok", true}};
          } else if (type == "unsubscribe.meters") {
            meters_rate = 0;
            reply = Json{{"id", id}, {"ok", true}};
          } else {
            // A microphone prompt this worker waits for would hold the request up.
            if (type == "session.destroy" || type == "recording.stop") core.audio().cancel_for(worker->key);
            if (!worker->commands.try_send(std::move(*request)))
              reply = Json{{"code", "busy"}, {"error", "Audio command queue is full"}, {"id", id}, {"ok", false}};
          }
          if (reply && !co_await send(socket, dump(*reply))) co_return Ending::end;
          break;
        }
      }
    }
  }
};

asio::awaitable<void> run_with_permit(WebSocket& socket, Core core, Identity identity, RouterSeams seams,
                                      std::shared_ptr<runtime::Permit> permit) {
  co_await ws_loop(socket, std::move(core), std::move(identity), std::move(seams));
  permit->release();
}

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

std::optional<std::string> read_socket_auth(std::string_view text) {
  auto parsed = strandel::json::parse_strict(text, 128);
  if (!parsed) return std::nullopt;
  const nlohmann::ordered_json* type = nullptr;
  const nlohmann::ordered_json* token = nullptr;
  if (parsed->is_object()) {
    if (parsed->size() != 2 || !parsed->contains("type") || !parsed->contains("token")) return std::nullopt;
    type = &(*parsed)["type"];
    token = &(*parsed)["token"];
  } else if (parsed->is_array() && parsed->size() == 2) {
    type = &(*parsed)[0];
    token = &(*parsed)[1];
  } else {
    return std::nullopt;
  }
  if (!type->is_string() || !token->is_string() || *type != "auth") return std::nullopt;
  return token->get<std::string>();
}

bool complete_upgrade(const RequestHead& head) {
  namespace bhttp = beast::http;
  if (head.version() != 11 || head.method() != bhttp::verb::get || !head.count(bhttp::field::host)) return false;
  auto has_token = [&](bhttp::field name, std::string_view token) {
    auto it = head.find(name);
    return it != head.end() && bhttp::token_list{it->value()}.exists(token);
  };
  if (!has_token(bhttp::field::connection, "upgrade") || !has_token(bhttp::field::upgrade, "websocket")) return false;
  auto key = head.find(bhttp::field::sec_websocket_key);
  if (key == head.end() || key->value().size() > 24) return false;
  auto version = head.find(bhttp::field::sec_websocket_version);
  return version != head.end() && version->value() == "13";
}

Response websocket(const Server& server, const Request& request) {
  Response answer;
  answer.status = 101;
  if (!complete_upgrade(request.head())) {
    // No session: the server's upgrade step answers with its own refusal.
    answer.body = Upgrade{kAudioSocketMessageMax, nullptr};
    return answer;
  }
  auto permit = try_permit(server.core.socket_permits());
  if (!permit) return Response::error(permit.error());
  auto held = std::make_shared<runtime::Permit>(std::move(*permit));
  // Dropping the answer without a completed upgrade drops the permit with it.
  answer.body = Upgrade{kAudioSocketMessageMax,
                        [held, core = server.core, identity = request.identity.value_or(Identity{}),
                         seams = server.seams](WebSocket& socket) {
                          return run_with_permit(socket, core, identity, seams, held);
                        }};
  return answer;
}

asio::awaitable<void> ws_loop(WebSocket& socket, Core core, Identity identity, RouterSeams seams) {
  auto executor = co_await asio::this_coro::executor;
  auto signals = std::make_shared<Signals>(executor);
  socket.text(true);
  auto change_watch = core.changes().watch(runtime::on_strand(executor, signals, [](Signals& s) { s.changed = true; }));
  start_reading(socket, signals, executor);

  SocketSession session{socket, core, identity, seams, *signals, signals, executor};
  const Ending ending = co_await session.run();
  change_watch.reset();
  if (seams.audio_ticks) seams.audio_ticks->taken().bump();
  if (ending == Ending::refuse) co_await deny(socket);
  if (ending == Ending::stopped) co_await close_with(socket, ws::close_reason(ws::close_code::normal));
  // No further close frame: the connection just ends.
  close_socket(socket);
  co_await signals->stop_reader();
  socket.control_callback();
}

}  // namespace quillmoor::http
