#pragma once

// The HTTP server layer: listeners on the loopback addresses, one coroutine a
// connection, requests whose body is read only when a handler asks for it,
// and answers that are whole texts, streamed bodies or WebSocket upgrades.
// Beast and Asio stay inside the few files that include this header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "quillmoor/base/error.h"
#include "quillmoor/runtime/watched.h"

namespace quillmoor::runtime {
class CancelFlag;
}

namespace quillmoor::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

using Fields = beast::http::fields;
using RequestHead = beast::http::request_header<Fields>;
using WebSocket = beast::websocket::stream<beast::tcp_stream>;

// The caller of an admitted request: its origin and, where it sent one, the
// hash of its verified token.
struct Identity {
  std::string origin;
  std::optional<std::string> token_hash;
};

class Session;
struct Response;

// One request: its head at once, its body only when a handler reads it.
class Request {
 public:
  const RequestHead& head() const;
  beast::http::verb method() const { return head().method(); }
  std::string_view method_string() const;
  std::string_view target() const;
  // The target's path without the query; an empty path counts as "/".
  std::string_view path() const;
  // The raw text after "?", absent when there is no "?".
  std::optional<std::string_view> query() const;

  // Collects the body, refusing as soon as more than `limit` bytes arrive; a
  // body over the limit or a client that breaks off is 413.
  asio::awaitable<Result<std::string>> read_body(std::size_t limit);
  // The same, the body written into the file `fd` (borrowed) as it arrives;
  // gives its length. A file that refuses a write is a storage error.
  asio::awaitable<Result<std::uint64_t>> read_body_into(int fd, std::size_t limit);

  // Set by the gate on admitted requests.
  std::optional<Identity> identity;
  // Set by the gate: marks the request as answered by a time-out, so that
  // work it handed elsewhere commits nothing afterwards.
  std::shared_ptr<runtime::CancelFlag> cancel;

 private:
  friend class Session;
  friend asio::awaitable<std::optional<Response>> answer_within(
      Request&, std::chrono::steady_clock::duration, const std::function<asio::awaitable<Response>(Request&)>&,
      const std::function<bool()>&);
  explicit Request(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  // Copies share the connection; it stays alive while any copy does.
  std::shared_ptr<Session> session_;
};

// A body sent in pieces after the head. Content-Length is `length`; each call
// of `next` gives the following piece, or nothing to stop. A piece stays
// valid until the next call, so a stream can reuse one buffer. Stopping
// before `length` bytes were sent breaks the connection off instead of
// finishing.
struct StreamBody {
  std::uint64_t length = 0;
  std::function<asio::awaitable<std::optional<std::string_view>>()> next;
  // Set in place of `next` by a body that writes itself: it gets the
  // connection's socket once the head is out and tells whether all `length`
  // bytes went out. False breaks the connection off.
  std::function<asio::awaitable<bool>(tcp::socket&)> send;
  // Where both are set (with `next`), a body waiting for room on the socket
  // asks `allowed` again at every move of `changes` and breaks off once it
  // says no: a page that stopped reading is no chunk away from that check.
  std::optional<runtime::Revision> changes;
  std::function<bool()> allowed;
};

// Answers a WebSocket upgrade with 101 (the answer's headers are added to
// it), then runs the socket.
struct Upgrade {
  std::size_t max_message = 16 * 1024 * 1024;
  std::function<asio::awaitable<void>(WebSocket&)> run;
};

struct Response {
  unsigned status = 200;
  Fields headers;
  std::variant<std::string, StreamBody, Upgrade> body;

  static Response json(std::string text, unsigned status = 200);
  static Response error(const Error& e);
  static Response empty(unsigned status = 204);
  static Response bytes(std::string content_type, std::string data);
  // The server's own answers for a path without a route and a method without a handler.
  static Response not_found();
  static Response method_not_allowed();

  void set(std::string_view name, std::string_view value) { headers.set(name, value); }
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// The loopback listeners of one port.
struct Listeners {
  tcp::acceptor v4;
  std::optional<tcp::acceptor> v6;
};

// Binds 127.0.0.1 and, when possible, [::1] on `port`, never any other
// address. A port in use on [::1] fails as a whole (the IPv4 socket is
// closed again); any other IPv6 failure leaves IPv4 alone.
std::expected<Listeners, boost::system::error_code> bind_port(const asio::any_io_executor& executor,
                                                             std::uint16_t port);

// Runs `handler` with a limit on the time until it gives its answer. When
// the limit passes first and `give_up()` agrees, the handler is cancelled and
// left to end on its own, nothing is returned, and the connection closes after
// the caller's answer; when `give_up()` refuses, the answer is awaited without
// a limit. The handler gets its own copy of the request.
asio::awaitable<std::optional<Response>> answer_within(Request& request, std::chrono::steady_clock::duration limit,
                                                       const Handler& handler, const std::function<bool()>& give_up);

// How long a connection may keep the server waiting before it has sent a
// request head. The handling of a request is not bounded here.
struct ConnectionLimits {
  // From the connection's start, or from the first byte of a kept-alive
  // connection's next request, until that request's head is complete; also
  // a WebSocket's opening and closing handshakes.
  std::chrono::steady_clock::duration head = std::chrono::seconds(10);
  // A kept-alive connection's wait for the first byte of its next request.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
  // A request answered before its body was read whole: what is read of the
  // rest, and for how long, before the connection closes. Closing with bytes
  // unread resets the connection, and a page still sending loses the answer.
  std::chrono::steady_clock::duration drain = std::chrono::seconds(10);
  std::uint64_t drain_bytes = 188'743'680;  // the largest body a route reads
};

// Accepts connections until the acceptor is closed, serving each with
// `handler`. When the process runs out of descriptors, accepting pauses
// (up to half a second at a time) instead of retrying at once, and goes on
// as connections close.
asio::awaitable<void> serve(tcp::acceptor& acceptor, Handler handler, ConnectionLimits limits = {});

// Event loops of one thread each. A connection lives on one of them, so its
// reads, writes, timers and handlers never change threads; blocking work
// still goes to the blocking pool and ends on the connection's loop.
class Loops {
 public:
  explicit Loops(std::size_t count);
  // Stops the loops; see stop.
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  std::size_t size() const { return loops_.size(); }
  asio::io_context& at(std::size_t index) { return loops_[index]->io; }
  // The loop of the next connection, in turn.
  asio::io_context& next();
  // Stops every loop and waits for its thread. What was left queued on them
  // is destroyed with the loops, all loops stopped first.
  void stop();

 private:
  // A loop whose queued work can be destroyed before the loop itself is.
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}
    using asio::io_context::shutdown;
  };
  struct Loop {
    Context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> turn_ = 0;
};

// How many loops the listeners run on this machine: one for every two cores.
// Their peers always run on this machine too, and a loop on every core left
// both sides preempting each other under load (a p99 of 3 ms instead of 0.3).
std::size_t loops_for_this_machine();

// Accepts connections until the acceptor is closed, each on the next of
// `loops`, serving it there with `handler`.
asio::awaitable<void> serve(tcp::acceptor& acceptor, Handler handler, Loops& loops, ConnectionLimits limits = {});

// The loop this thread runs, on a thread of Loops; null elsewhere. Work
// posted to it from here runs on this thread, after what it has ready now.
asio::io_context* this_loop();

}  // namespace quillmoor::http
