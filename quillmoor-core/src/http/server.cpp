#include "quillmoor/http/server.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "http/response_head.h"
#include "quillmoor/fs/write.h"

namespace quillmoor::http {
namespace bhttp = beast::http;
using asio::use_awaitable;

namespace {

// A request body kept in memory, or written into a file as it arrives when
// the handler gives one, so that a large upload is never held whole.
struct SinkBody {
  struct value_type {
    std::string text;
    int fd = -1;
    std::uint64_t length = 0;
    bool unwritten = false;  // the file refused a write
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // Runs when the head ends, before a handler says where the body goes.
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        const std::string_view bytes(static_cast<const char*>(b.data()), b.size());
        if (body_.fd < 0) {
          body_.text.append(bytes);
        } else if (!fs::write_all(body_.fd, bytes)) {
          body_.unwritten = true;
          ec = bhttp::error::body_limit;
          return taken;
        }
        taken += bytes.size();
      }
      body_.length += taken;
      return taken;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace

Response Response::json(std::string text, unsigned status) {
  Response r;
  r.status = status;
  r.headers.set(bhttp::field::content_type, "application/json");
  r.body = std::move(text);
  return r;
}

Response Response::error(const Error& e) { return json(e.json(), e.status); }

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::bytes(std::string content_type, std::string data) {
  Response r;
  r.headers.set(bhttp::field::content_type, content_type);
  r.body = std::move(data);
  return r;
}

Response Response::not_found() { return empty(404); }
Response Response::method_not_allowed() { return empty(405); }

// One connection: reads requests one after another and writes their answers.
class Session : public std::enable_shared_from_this<Session> {
 public:
  static constexpr std::size_t kBodyReadSize = 65'536;

  Session(tcp::socket socket, ConnectionLimits limits)
      : stream_(std::move(socket)), idle_timer_(stream_.get_executor()), body_taken_(stream_.get_executor()),
        limits_(limits) {}

  asio::awaitable<void> run(Handler handler) {
    for (bool first = true;; first = false) {
      parser_.emplace();
      parser_->header_limit(16 * 1024);
      parser_->body_limit(boost::none);
      body_read_ = false;
      body_done_ = false;
      boost::system::error_code ec;
      if (!first && buffer_.size() == 0) {
        watch_idle();
        idle_waiting_ = true;
        // The page has only just been answered, so a read now would nearly
        // always find nothing and cost a call for it. The loop's other
        // ready work goes first, which gives the page time to ask again.
        co_await asio::post(stream_.get_executor(), use_awaitable);
        const std::size_t n = co_await stream_.socket().async_read_some(buffer_.prepare(1024),
                                                                        asio::redirect_error(use_awaitable, ec));
        idle_waiting_ = false;
        if (ec) co_return;
        buffer_.commit(n);
      }
      // A head already read whole is parsed here, as the read would parse
      // it, without an operation and a turn of the loop for it.
      if (buffer_.size() != 0) {
        buffer_.consume(parser_->put(buffer_.data(), ec));
        if (ec == bhttp::error::need_more) ec = {};
      }
      if (!ec && !parser_->is_header_done()) {
        // The whole head must come in time: a client that trickles it a byte
        // at a time would otherwise hold the connection for ever.
        stream_.expires_after(limits_.head);
        co_await bhttp::async_read_header(stream_, buffer_, *parser_, asio::redirect_error(use_awaitable, ec));
      }
      // Bodies, handlers and answers are bounded elsewhere, or not at all.
      stream_.expires_never();
      if (ec) co_return;

      Request request(shared_from_this());
      Response response = co_await handler(request);
      // A body nobody read cannot be skipped safely, and a handler left
      // running after a time-out may still use this connection: either way
      // the connection ends after this answer.
      const bool keep_alive = parser_->get().keep_alive() && (body_read_ || parser_->is_done()) && !abandoned_;

      if (std::holds_alternative<Upgrade>(response.body)) {
        // The upgrade step itself refuses a malformed upgrade request.
        if (response.status == 101) {
          co_await run_websocket(std::move(response));
          co_return;
        }
        response.body = std::string();
      }
      const bool ok = co_await write(request, response, keep_alive);
      if (!ok || !keep_alive) break;
    }
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // A handler left running after a time-out may still be reading the body.
    if (!parser_->is_done() && !(abandoned_ && body_read_)) co_await drain_body();
  }

  const RequestHead& head() const { return parser_->get().base(); }
  void abandon() { abandoned_ = true; }

  // Ends with true once the page has closed or reset the connection while
  // nothing of it waits to be read. Bytes that wait cannot be looked past:
  // a body the handler has yet to read is waited for, a next request ends
  // the watch with false.
  asio::awaitable<bool> peer_closed() {
    auto& socket = stream_.socket();
    for (;;) {
      boost::system::error_code ec;
      co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return false;
      char byte;
      const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        if (body_done_ || parser_->is_done()) co_return false;
        body_taken_.expires_at(asio::steady_timer::time_point::max());
        co_await body_taken_.async_wait(asio::redirect_error(use_awaitable, ec));
        if (!body_done_) co_return false;  // the watch itself was stopped
        continue;
      }
      if (n == 0) co_return true;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return true;
    }
  }

  asio::awaitable<Result<std::string>> read_body(std::size_t limit) {
    auto read = read_body_to(-1, limit);
    if (auto done = co_await std::move(read); !done) co_return fail(done.error());
    co_return std::move(parser_->get().body().text);
  }

  asio::awaitable<Result<std::uint64_t>> read_body_into(int fd, std::size_t limit) {
    auto read = read_body_to(fd, limit);
    co_return co_await std::move(read);
  }

 private:
  // The body into memory (`fd` < 0) or into the file `fd`; gives its length.
  asio::awaitable<Result<std::uint64_t>> read_body_to(int fd, std::size_t limit) {
    if (body_read_ || abandoned_) co_return fail(Error::body_too_large());
    body_read_ = true;
    // A watch of the page that waits for this body looks again once it is read.
    struct Taken {
      bool& done;
      asio::steady_timer& timer;
      ~Taken() {
        done = true;
        timer.cancel();
      }
    } taken{body_done_, body_taken_};
    parser_->get().body().fd = fd;
    if (parser_->is_done()) co_return std::uint64_t{0};
    // A declared length is checked up front: the parser only applies its
    // limit to a declared length while it reads the head.
    const auto declared = parser_->content_length();
    if (declared && *declared > limit) {
      broken_ = true;
      co_return fail(Error::body_too_large());
    }
    parser_->body_limit(limit);
    if (declared && fd < 0) parser_->get().body().text.reserve(static_cast<std::size_t>(*declared));
    boost::system::error_code ec;
    // A client that waits to be told to send its body (curl does for large
    // ones) would otherwise wait out its own time-out first, a second.
    if (head().version() == 11 && beast::iequals(head()[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kGoOn = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(stream_, asio::buffer(kGoOn), asio::redirect_error(use_awaitable, ec));
      if (ec) {
        broken_ = true;
        co_return fail(Error::body_too_large());
      }
    }
    // Beast reads no more than the buffer's spare room (at least 512 bytes):
    // a body read into the small buffer of a head took a call every 512 bytes.
    buffer_.reserve(kBodyReadSize);
    co_await bhttp::async_read(stream_, buffer_, *parser_, asio::redirect_error(use_awaitable, ec));
    buffer_.shrink_to_fit();
    if (ec) {
      // The rest of the body is still on the wire: this connection cannot go on.
      broken_ = true;
      co_return fail(parser_->get().body().unwritten ? Error::storage() : Error::body_too_large());
    }
    co_return parser_->get().body().length;
  }

  // Reads what the page still sends of a body nobody read, and throws it
  // away, so that the answer already sent is not lost to a reset. Bounded in
  // bytes and in time: past either the connection just closes.
  asio::awaitable<void> drain_body() {
    std::uint64_t left = limits_.drain_bytes;
    left -= std::min<std::uint64_t>(left, buffer_.size());
    buffer_.clear();
    stream_.expires_after(limits_.drain);
    while (left > 0) {
      boost::system::error_code ec;
      const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBodyReadSize));
      const std::size_t n =
          co_await stream_.async_read_some(buffer_.prepare(room), asio::redirect_error(use_awaitable, ec));
      if (ec) break;  // the end of the stream, the time limit or a failure
      left -= n;
    }
    stream_.expires_never();
    buffer_.clear();
    buffer_.shrink_to_fit();
  }

  // The idle limit between requests. Its timer is moved only when it goes
  // off before the limit, not for every request: arming and cancelling a
  // timer for each one costs more than the rest of a small answer's reading.
  void watch_idle() {
    idle_until_ = std::chrono::steady_clock::now() + limits_.idle;
    if (!idle_armed_) arm_idle();
  }

  void arm_idle() {
    idle_armed_ = true;
    idle_timer_.expires_at(idle_until_);
    idle_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (auto self = weak.lock()) self->idle_went_off(ec);
    });
  }

  void idle_went_off(const boost::system::error_code& ec) {
    idle_armed_ = false;
    // Between idle waits nothing is due: the next wait arms it again.
    if (ec || !idle_waiting_) return;
    if (std::chrono::steady_clock::now() < idle_until_) return arm_idle();
    // As a timed-out read: the connection is closed and its read ends.
    boost::system::error_code ignored;
    stream_.socket().close(ignored);
  }

  // One try to send `head` and then `body` without waiting: the bytes the
  // socket took (none when its buffer is full), nothing on an error.
  std::optional<std::size_t> send_now(const std::string& head, const std::string& body) {
    std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                               iovec{const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    for (;;) {
      const ssize_t n = ::sendmsg(stream_.socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return std::nullopt;
    }
  }

  void fill(auto& message, const Response& response, bool keep_alive) {
    http::fill(message, response, parser_->get().version(), keep_alive && !broken_);
  }

  asio::awaitable<bool> write(const Request& request, Response& response, bool keep_alive) {
    boost::system::error_code ec;
    const bool head_only = request.method() == bhttp::verb::head;
    if (auto* text = std::get_if<std::string>(&response.body)) {
      if (head_only || response.status == 204 || response.status == 304) {
        bhttp::response<bhttp::empty_body> message;
        fill(message, response, keep_alive);
        if (head_only && response.status != 204 && response.status != 304) message.content_length(text->size());
        bhttp::response_serializer<bhttp::empty_body> sr{message};
        co_await bhttp::async_write_header(stream_, sr, asio::redirect_error(use_awaitable, ec));
      } else if (plain_head(response, parser_->get().version())) {
        write_head(head_, response, parser_->get().version(), keep_alive && !broken_, text->size());
        // An answer that fits the socket's buffer, nearly every one, goes out
        // in this call; only what is left waits on the loop.
        const auto sent = send_now(head_, *text);
        if (!sent) co_return false;
        const std::size_t in_head = std::min(*sent, head_.size());
        const std::array<asio::const_buffer, 2> rest{asio::buffer(head_) + in_head,
                                                     asio::buffer(*text) + (*sent - in_head)};
        if (asio::buffer_size(rest) != 0)
          co_await asio::async_write(stream_.socket(), rest, asio::redirect_error(use_awaitable, ec));
      } else {
        bhttp::response<bhttp::string_body> message;
        fill(message, response, keep_alive);
        message.body() = std::move(*text);
        message.prepare_payload();
        co_await bhttp::async_write(stream_, message, asio::redirect_error(use_awaitable, ec));
      }
      co_return !ec && !broken_;
    }

    auto& streamed = std::get<StreamBody>(response.body);
    bhttp::response<bhttp::empty_body> message;
    fill(message, response, keep_alive);
    message.content_length(streamed.length);
    bhttp::response_serializer<bhttp::empty_body> sr{message};
    co_await bhttp::async_write_header(stream_, sr, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    if (head_only) co_return !broken_;
    if (streamed.send) {
      auto sending = streamed.send(stream_.socket());
      const bool sent = co_await std::move(sending);
      co_return sent && !broken_;
    }
    // The length is announced, so the body goes out as it is: straight to
    // the socket, without the serializer's framing.
    auto& socket = stream_.socket();
    auto sending = std::make_shared<bool>(true);
    runtime::Watcher watch;
    if (streamed.changes && streamed.allowed) {
      auto executor = co_await asio::this_coro::executor;
      watch = streamed.changes->watch([executor, sending, allowed = &streamed.allowed, &socket] {
        asio::post(executor, [sending, allowed, &socket] {
          boost::system::error_code ignored;
          // Still true only while this frame runs, and so while the body and the socket live.
          if (*sending && !(*allowed)()) socket.cancel(ignored);
        });
      });
    }
    struct Ended {
      bool& sending;
      ~Ended() { sending = false; }
    } ended{*sending};
    std::uint64_t sent = 0;
    while (sent < streamed.length) {
      auto piece = co_await streamed.next();
      if (!piece || piece->size() > streamed.length - sent) co_return false;  // break off
      if (piece->empty()) continue;
      co_await asio::async_write(stream_.socket(), asio::buffer(piece->data(), piece->size()),
                                 asio::redirect_error(use_awaitable, ec));
      if (ec) co_return false;
      sent += piece->size();
    }
    co_return !broken_;
  }

  asio::awaitable<void> run_websocket(Response response) {
    // The answer is this frame's own: a moved-from one would have lost its run.
    Upgrade& upgrade = std::get<Upgrade>(response.body);
    WebSocket ws(std::move(stream_));
    Fields extra = std::move(response.headers);
    ws.set_option(beast::websocket::stream_base::decorator([extra](beast::websocket::response_type& res) {
      for (const auto& field : extra) res.set(field.name_string(), field.value());
    }));
    // The session's own reader holds messages to this limit and tells the
    // page when one passes it; the socket layer would only drop the
    // connection with a bare 1009.
    ws.read_message_max(upgrade.run ? 0 : upgrade.max_message);
    // A quiet socket is fine once open; its handshakes are bounded like a head.
    ws.set_option(beast::websocket::stream_base::timeout{limits_.head, beast::websocket::stream_base::none(), false});
    boost::system::error_code ec;
    co_await ws.async_accept(parser_->release(), asio::redirect_error(use_awaitable, ec));
    if (ec || !upgrade.run) co_return;
    co_await upgrade.run(ws);
  }

  beast::tcp_stream stream_;
  asio::steady_timer idle_timer_;
  asio::steady_timer body_taken_;  // cancelled once a handler has read the body
  std::chrono::steady_clock::time_point idle_until_{};
  bool idle_waiting_ = false;
  bool idle_armed_ = false;
  ConnectionLimits limits_;
  beast::flat_buffer buffer_;
  std::string head_;  // the head of the answer being written, reused
  std::optional<bhttp::request_parser<SinkBody>> parser_;
  bool body_read_ = false;
  bool body_done_ = false;  // the handler's read of the body has ended
  bool broken_ = false;
  bool abandoned_ = false;
};

const RequestHead& Request::head() const { return session_->head(); }

std::string_view Request::method_string() const {
  auto m = head().method_string();
  return {m.data(), m.size()};
}

std::string_view Request::target() const {
  auto t = head().target();
  return {t.data(), t.size()};
}

std::string_view Request::path() const {
  std::string_view t = target();
  const auto q = t.find('?');
  std::string_view p = q == std::string_view::npos ? t : t.substr(0, q);
  return p.empty() ? std::string_view("/") : p;
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target();
  const auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}


asio::awaitable<Result<std::string>> Request::read_body(std::size_t limit) { return session_->read_body(limit); }

asio::awaitable<Result<std::uint64_t>> Request::read_body_into(int fd, std::size_t limit) {
  return session_->read_body_into(fd, limit);
}

std::expected<Listeners, boost::system::error_code> bind_port(const asio::any_io_executor& executor,
                                                             std::uint16_t port) {
  auto listen_on = [&](const asio::ip::address& address) -> std::expected<tcp::acceptor, boost::system::error_code> {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) return std::unexpected(ec);
    return acceptor;
  };
  auto v4 = listen_on(asio::ip::address_v4::loopback());
  if (!v4) return std::unexpected(v4.error());
  auto v6 = listen_on(asio::ip::address_v6::loopback());
  if (v6) return Listeners{std::move(*v4), std::move(*v6)};
  if (v6.error() == asio::error::address_in_use) {
    boost::system::error_code ignored;
    v4->close(ignored);
    return std::unexpected(v6.error());
  }
  return Listeners{std::move(*v4), std::nullopt};
}

namespace {

// What the handler of `answer_within` leaves for the waiting side. Both run
// on the connection's strand, so no lock is needed.
struct Race {
  explicit Race(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  asio::cancellation_signal cancel;
  asio::cancellation_signal stop_watching;
  std::optional<Response> answer;
  bool done = false;
  bool peer_gone = false;

  void finish(std::optional<Response> r) {
    answer = std::move(r);
    done = true;
    wake.cancel();
  }
  void gone() {
    peer_gone = true;
    wake.cancel();
  }
};

// Tells the race when the page goes away before its answer is ready.
asio::awaitable<void> watch_peer(std::shared_ptr<Race> race, std::shared_ptr<Session> session) {
  auto closed = session->peer_closed();
  if (co_await std::move(closed) && !race->done) race->gone();
}

asio::awaitable<void> run_handler(std::shared_ptr<Race> race, Request request, Handler handler) {
  Response response = co_await handler(request);
  race->finish(std::move(response));
}

}  // namespace

asio::awaitable<std::optional<Response>> answer_within(Request& request, std::chrono::steady_clock::duration limit,
                                                       const Handler& handler, const std::function<bool()>& give_up) {
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(executor);
  asio::co_spawn(executor, run_handler(race, request, handler),
                 asio::bind_cancellation_slot(race->cancel.slot(), [race](std::exception_ptr failure) {
                   // A handler that throws has no answer: the caller's error stands in.
                   if (failure && !race->done) race->finish(Response::error(Error::storage()));
                 }));
  // A page that closes its connection no longer waits for the answer: its
  // work stops as it does when the caller is cancelled.
  asio::co_spawn(executor, watch_peer(race, request.session_),
                 asio::bind_cancellation_slot(race->stop_watching.slot(), [race](std::exception_ptr) {}));
  // Stopped on every way out; a frame torn down with its loop emits nothing,
  // as the loop's operations are gone by then.
  auto stop_watching = [&race] { race->stop_watching.emit(asio::cancellation_type::terminal); };
  race->wake.expires_after(limit);
  bool limited = true;
  while (!race->done) {
    boost::system::error_code ec;
    co_await race->wake.async_wait(asio::redirect_error(use_awaitable, ec));
    if (race->done) break;
    if (ec == asio::error::operation_aborted || race->peer_gone) {
      // The caller itself was cancelled, or its page went away: stop the handler too.
      race->cancel.emit(asio::cancellation_type::terminal);
      stop_watching();
      request.session_->abandon();
      co_return std::nullopt;
    }
    if (limited && give_up()) {
      race->cancel.emit(asio::cancellation_type::terminal);
      stop_watching();
      request.session_->abandon();
      co_return std::nullopt;
    }
    limited = false;
    race->wake.expires_at(asio::steady_timer::time_point::max());
  }
  stop_watching();
  co_return std::move(race->answer);
}

namespace {

// A connection's session, run on `executor` until the peer is done.
void start_session(const asio::any_io_executor& executor, tcp::socket socket, const Handler& handler,
                   ConnectionLimits limits) {
  asio::co_spawn(
      executor,
      [](tcp::socket s, Handler h, ConnectionLimits l) -> asio::awaitable<void> {
        auto session = std::make_shared<Session>(std::move(s), l);
        co_await session->run(std::move(h));
      }(std::move(socket), handler, limits),
      [](std::exception_ptr) {});
}

// Accept failures that last until descriptors or memory are given back.
// The listening socket stays readable meanwhile, so retrying at once spins.
bool out_of_resources(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  // Compared as conditions: the accept reports them in the system category.
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

// Waits before the next accept after a failure: longer after each
// resource failure in a row, up to half a second; false when the acceptor
// was closed meanwhile.
class AcceptPause {
 public:
  asio::awaitable<bool> after(tcp::acceptor& acceptor, const boost::system::error_code& ec) {
    if (!out_of_resources(ec)) co_return acceptor.is_open();
    wait_ = std::min(wait_ == std::chrono::milliseconds::zero() ? std::chrono::milliseconds(10) : wait_ * 2,
                     std::chrono::milliseconds(500));
    asio::steady_timer timer(acceptor.get_executor(), wait_);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ignored));
    co_return acceptor.is_open();
  }
  void reset() { wait_ = std::chrono::milliseconds::zero(); }

 private:
  std::chrono::milliseconds wait_{0};
};

}  // namespace

asio::awaitable<void> serve(tcp::acceptor& acceptor, Handler handler, ConnectionLimits limits) {
  AcceptPause pause;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      if (!co_await pause.after(acceptor, ec)) co_return;
      continue;
    }
    pause.reset();
    // One strand a connection: its handler, and a handler left running
    // after a time-out, never touch the connection at the same time.
    auto strand = asio::make_strand(socket.get_executor());
    start_session(strand, std::move(socket), handler, limits);
  }
}

namespace {
thread_local asio::io_context* current_loop = nullptr;
}  // namespace

asio::io_context* this_loop() { return current_loop; }

Loops::Loops(std::size_t count) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    auto& loop = *loops_.emplace_back(std::make_unique<Loop>());
    loop.thread = std::thread([&io = loop.io] {
      current_loop = &io;
      io.run();
    });
  }
}

Loops::~Loops() {
  stop();
  // Every loop's queued work goes before any loop does: what one loop drops
  // may hold sockets or timers of another.
  for (auto& loop : loops_) loop->guard.reset();
  for (auto& loop : loops_) loop->io.shutdown();
  loops_.clear();
}

std::size_t loops_for_this_machine() { return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 16u); }

asio::io_context& Loops::next() { return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io; }

void Loops::stop() {
  for (auto& loop : loops_) loop->io.stop();
  for (auto& loop : loops_)
    if (loop->thread.joinable()) loop->thread.join();
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, Handler handler, Loops& loops, ConnectionLimits limits) {
  AcceptPause pause;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(loops.next(), asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      if (!co_await pause.after(acceptor, ec)) co_return;
      continue;
    }
    pause.reset();
    // The loop has one thread: the connection's handler, and a handler left
    // running after a time-out, never run at the same time without a strand.
    auto executor = socket.get_executor();
    start_session(executor, std::move(socket), handler, limits);
  }
}

}  // namespace quillmoor::http
