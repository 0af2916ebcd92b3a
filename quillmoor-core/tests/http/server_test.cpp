#include "quillmoor/http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/free_port.h"
#include "support/loopback_client.h"
#include "support/run_command.h"

namespace quillmoor::http {
namespace {
using quillmoor::testing::run_command;

// A server on a free loopback port, serving `handler` on its own thread.
class TestServer {
 public:
  explicit TestServer(Handler handler, ConnectionLimits limits = {}) {
    auto bound = bind_port(io_.get_executor(), 0);
    EXPECT_TRUE(bound.has_value());
    listeners_.emplace(std::move(*bound));
    port_ = listeners_->v4.local_endpoint().port();
    asio::co_spawn(io_, serve(listeners_->v4, std::move(handler), limits), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    asio::post(io_, [this] {
      listeners_->v4.close();
      if (listeners_->v6) listeners_->v6->close();
    });
    io_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  std::optional<Listeners> listeners_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

asio::awaitable<Response> echo_handler(Request& request) {
  if (request.path() == "/body") {
    auto body = co_await request.read_body(1000);
    if (!body) co_return Response::error(body.error());
    co_return Response::json("{\"size\":" + std::to_string(body->size()) + "}");
  }
  if (request.path() == "/file") {
    // Into the file the query names, up to 4 MB.
    const int fd = ::open(std::string(request.query().value_or("")).c_str(), O_WRONLY | O_CLOEXEC);
    auto length = co_await request.read_body_into(fd, 4'000'000);
    ::close(fd);
    if (!length) co_return Response::error(length.error());
    co_return Response::json("{\"size\":" + std::to_string(*length) + "}");
  }
  if (request.path() == "/slow") {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(3));
    co_await timer.async_wait(asio::use_awaitable);
    co_return Response::json("{\"slow\":true}");
  }
  if (request.path() == "/stream" || request.path() == "/broken") {
    Response r;
    const bool broken = request.path() == "/broken";
    auto sent = std::make_shared<int>(0);
    auto piece = std::make_shared<std::string>();
    r.body = StreamBody{300000, [sent, piece, broken]() -> asio::awaitable<std::optional<std::string_view>> {
                          if (broken && *sent == 2) co_return std::nullopt;
                          ++*sent;
                          piece->assign(*sent <= 4 ? 65536 : 300000 - 4 * 65536, 'a');
                          co_return std::string_view(*piece);
                        },
                        {},
                        {},
                        {}};
    r.set("content-type", "video/mp4");
    co_return r;
  }
  if (request.path() == "/big") co_return Response::bytes("text/plain", std::string(8 << 20, 'b'));
  co_return Response::json("{\"path\":\"" + std::string(request.path()) + "\",\"query\":\"" +
                           std::string(request.query().value_or("-")) + "\"}");
}

TEST(HttpServer, AnswersRequestsOnOneKeptAliveConnection) {
  TestServer server(echo_handler);
  auto r = run_command("curl -s -w ' %{num_connects}' '" + server.url("/a?x=1") + "' '" + server.url("") + "'");
  EXPECT_EQ(r.out, "{\"path\":\"/a\",\"query\":\"x=1\"} 1{\"path\":\"/\",\"query\":\"-\"} 0");
}

TEST(HttpServer, BodyIsReadOnDemandUpToItsLimit) {
  TestServer server(echo_handler);
  auto at = run_command("head -c 1000 /dev/zero | curl -s --data-binary @- -H 'content-type: x' " + server.url("/body"));
  EXPECT_EQ(at.out, "{\"size\":1000}");
  auto over = run_command("head -c 1001 /dev/zero | curl -s -w ' %{http_code}' --data-binary @- " + server.url("/body"));
  EXPECT_EQ(over.out, "{\"code\":\"body_too_large\",\"error\":\"Request body too large\"} 413");
  auto chunked = run_command("head -c 1001 /dev/zero | curl -s -w ' %{http_code}' -H 'Transfer-Encoding: chunked' "
                             "--data-binary @- " + server.url("/body"));
  EXPECT_EQ(chunked.out, "{\"code\":\"body_too_large\",\"error\":\"Request body too large\"} 413");
  // A client that waits to be told to send its body is told when the body is
  // read, not when it is refused by its declared length.
  const std::string waits = "curl -sv -w ' %{http_code}' -H 'Expect: 100-continue' --expect100-timeout 60 ";
  auto told = run_command("head -c 1000 /dev/zero | " + waits + "--data-binary @- " + server.url("/body") + " 2>&1");
  EXPECT_NE(told.out.find("< HTTP/1.1 100 Continue"), std::string::npos) << told.out;
  EXPECT_TRUE(told.out.ends_with("{\"size\":1000} 200")) << told.out;
  auto refused = run_command("head -c 1001 /dev/zero | " + waits + "--data-binary @- " + server.url("/body") + " 2>&1");
  EXPECT_EQ(refused.out.find("100 Continue"), std::string::npos) << refused.out;
  EXPECT_TRUE(refused.out.ends_with("\"Request body too large\"} 413")) << refused.out;
  // A body nobody read ends the connection, but the answer still arrives.
  auto unread = run_command("curl -s -w ' %{http_code}' --data-binary 'abc' " + server.url("/elsewhere"));
  EXPECT_EQ(unread.out, "{\"path\":\"/elsewhere\",\"query\":\"-\"} 200");
}

// A body written into a file as it arrives: whole, sent with a length or in
// chunks; over the limit it is refused as in memory, and a file that refuses
// the bytes is a storage error.
TEST(HttpServer, BodyIntoAFileArrivesWholeOrIsRefused) {
  TestServer server(echo_handler);
  const auto dir = std::filesystem::temp_directory_path() / ("qm-body-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto sent = dir / "sent";
  const auto got = dir / "got";
  {
    std::ofstream out(sent, std::ios::binary);
    for (std::size_t i = 0; i < 3'000'000; ++i) out.put(static_cast<char>(i * 7919 % 251));
  }
  const std::string post = "curl -s -w ' %{http_code}' -H 'Expect: 100-continue' --expect100-timeout 60 ";
  const struct {
    const char* name;
    std::string command;
    std::string answer;
  } cases[] = {
      {"with its length", post + "--data-binary @" + sent.string(), "{\"size\":3000000} 200"},
      {"in chunks", post + "-H 'Transfer-Encoding: chunked' --data-binary @" + sent.string(),
       "{\"size\":3000000} 200"},
  };
  for (const auto& c : cases) {
    std::ofstream(got, std::ios::trunc).close();
    auto r = run_command(c.command + " '" + server.url("/file?" + got.string()) + "'");
    EXPECT_EQ(r.out, c.answer) << c.name;
    std::ifstream a(sent, std::ios::binary), b(got, std::ios::binary);
    EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b), {})) << c.name;
  }
  auto over = run_command("head -c 4000001 /dev/zero | " + post + "--data-binary @- '" +
                          server.url("/file?" + got.string()) + "'");
  EXPECT_EQ(over.out, "{\"code\":\"body_too_large\",\"error\":\"Request body too large\"} 413");
  // A short body, read whole before the answer: a longer one still on the
  // wire when the connection ends may reset it before curl reads the answer.
  auto full = run_command("head -c 1000 /dev/zero | " + post + "--data-binary @- '" +
                          server.url("/file?/dev/full") + "'");
  EXPECT_TRUE(full.out.ends_with(" 500")) << full.out;
  EXPECT_NE(full.out.find("storage_error"), std::string::npos) << full.out;
  std::filesystem::remove_all(dir);
}

TEST(HttpServer, StreamedBodyAnnouncesItsLengthAndBreaksOffWhenStopped) {
  TestServer server(echo_handler);
  auto whole = run_command("curl -s -o /dev/null -w '%{size_download} %{http_code}' " + server.url("/stream"));
  EXPECT_EQ(whole.out, "300000 200");
  auto head = run_command("curl -s -I " + server.url("/stream") + " | tr -d '\\r' | tr A-Z a-z | grep content-length");
  EXPECT_EQ(head.out, "content-length: 300000\n");
  auto broken = run_command("curl -s -o /dev/null -w '%{size_download}' " + server.url("/broken"));
  EXPECT_EQ(broken.out, "131072");
  EXPECT_EQ(broken.exit_code, 18) << "curl must see a truncated transfer";
}

TEST(HttpServer, BindsOnlyLoopbackAndRefusesAPortInUse) {
  asio::io_context io;
  auto first = bind_port(io.get_executor(), 0);
  ASSERT_TRUE(first.has_value());
  const auto port = first->v4.local_endpoint().port();
  EXPECT_EQ(first->v4.local_endpoint().address().to_string(), "127.0.0.1");
  if (first->v6) {
    EXPECT_EQ(first->v6->local_endpoint().address().to_string(), "::1");
  }
  // The ephemeral port chosen for IPv4 says nothing of IPv6: bind a fixed one instead.
  auto again = bind_port(io.get_executor(), port);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), asio::error::address_in_use);

  // Taken on ::1 only: the IPv4 socket is closed again and the whole bind fails.
  // The port lies below the ephemeral range, so no outgoing connection of
  // another program holds it on 127.0.0.1.
  tcp::acceptor blocker(io);
  boost::system::error_code ec;
  blocker.open(tcp::v6(), ec);
  if (ec) GTEST_SKIP() << "no IPv6 on this machine";
  const std::uint16_t v6_port = quillmoor::test::free_port();
  ASSERT_NE(v6_port, 0);
  blocker.bind({asio::ip::address_v6::loopback(), v6_port}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback on this machine";
  blocker.listen(1);
  auto partial = bind_port(io.get_executor(), v6_port);
  ASSERT_FALSE(partial.has_value());
  tcp::acceptor probe(io);
  probe.open(tcp::v4());
  probe.bind({asio::ip::address_v4::loopback(), v6_port}, ec);
  EXPECT_FALSE(ec) << "the IPv4 listener must have been closed";
}

using quillmoor::testing::connect_to;

// Reads until what arrived ends with `end`; false when the connection ends first.
bool read_through(int fd, const std::string& end) {
  std::string got;
  char chunk[4096];
  while (!got.ends_with(end)) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the server closes the connection: what arrived, or nullopt when
// the read timed out (the server kept the connection).
std::optional<std::string> read_until_closed(int fd) {
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || errno == ECONNRESET) return got;
    if (errno == EINTR) continue;
    return std::nullopt;
  }
}

using Clock = std::chrono::steady_clock;

// A next request sent while the first is handled (for its three seconds)
// waits unread on the socket: the watch for a page that went away must not
// take it for one.
TEST(HttpServer, ARequestSentWhileTheLastIsHandledIsNotTakenForAClose) {
  std::promise<void> handling;
  auto entered = handling.get_future();
  Handler waits = [&handling](Request& request) -> asio::awaitable<Response> {
    if (request.path() == "/slow") handling.set_value();
    co_return co_await echo_handler(request);
  };
  Handler limited = [waits](Request& request) -> asio::awaitable<Response> {
    auto answer = co_await answer_within(request, std::chrono::seconds(60), waits, [] { return true; });
    co_return answer ? std::move(*answer) : Response::error(Error::timeout());
  };
  TestServer server(limited);
  const int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  const std::string first = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string second = "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  entered.wait();
  ASSERT_EQ(::send(fd, second.data(), second.size(), MSG_NOSIGNAL), static_cast<ssize_t>(second.size()));
  const auto got = read_until_closed(fd);
  ::close(fd);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("{\"slow\":true}"), std::string::npos) << *got;
  EXPECT_NE(got->find("{\"path\":\"/after\""), std::string::npos) << *got;
}

// The next request on a kept-alive connection, whether it came in one piece
// with the one before, came in two pieces, or stopped halfway; and an
// answer far larger than the socket takes at once.
TEST(HttpServer, KeptAliveRequestsInAnyPiecesAndLargeAnswersArriveWhole) {
  const ConnectionLimits limits{std::chrono::seconds(1), std::chrono::seconds(30)};
  TestServer server(echo_handler, limits);
  const auto send_all = [](int fd, std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  const std::string a = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string b = "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string answer_a = "{\"path\":\"/a\",\"query\":\"-\"}";
  const std::string answer_b = "{\"path\":\"/b\",\"query\":\"-\"}";
  {
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, a + b));
    const auto got = read_until_closed(fd);
    ::close(fd);
    ASSERT_TRUE(got);
    const auto first = got->find(answer_a);
    EXPECT_NE(first, std::string::npos) << *got;
    EXPECT_NE(got->find(answer_b, first), std::string::npos) << *got;
  }
  {
    // The first answer is read before the next head is sent in two pieces.
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, a));
    ASSERT_TRUE(read_through(fd, answer_a));
    ASSERT_TRUE(send_all(fd, b.substr(0, 20)));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 100), 0) << "answered half a head";
    ASSERT_TRUE(send_all(fd, b.substr(20)));
    const auto rest = read_until_closed(fd);
    ::close(fd);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->ends_with(answer_b)) << *rest;
  }
  {
    // Half a next head is held to the head's limit, as a first one is.
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, a));
    ASSERT_TRUE(read_through(fd, answer_a));
    const auto start = Clock::now();
    ASSERT_TRUE(send_all(fd, b.substr(0, 20)));
    const auto rest = read_until_closed(fd);
    ::close(fd);
    ASSERT_TRUE(rest) << "half a kept-alive head stayed open";
    EXPECT_EQ(*rest, "");
    EXPECT_GE(Clock::now() - start, limits.head);
  }
  {
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    const std::string big = "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(send_all(fd, big));
    const auto got = read_until_closed(fd);
    ::close(fd);
    ASSERT_TRUE(got);
    const auto body = got->find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_NE(got->find("Content-Length: 8388608\r\n"), std::string::npos) << got->substr(0, body);
    EXPECT_EQ(got->substr(body + 4), std::string(8 << 20, 'b'));
  }
}

// A client that sends nothing, one that trickles a head a byte at a time,
// and a kept-alive one that goes quiet after its answer: each is closed by
// the server, none before its limit.
TEST(HttpServer, ConnectionsThatSendNoRequestHeadAreClosedAfterTheirLimit) {
  const ConnectionLimits limits{std::chrono::seconds(1), std::chrono::seconds(2)};
  TestServer server(echo_handler, limits);

  // Each clock starts before the connection: the server's own starts at its
  // accept, which may come before this thread runs again after connect.
  {
    const auto start = Clock::now();
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    const auto got = read_until_closed(fd);
    ASSERT_TRUE(got) << "a silent connection stayed open";
    EXPECT_EQ(*got, "");
    EXPECT_GE(Clock::now() - start, limits.head);
    ::close(fd);
  }
  {
    const auto start = Clock::now();
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Trickle: " + std::string(4000, 'a');
    std::optional<std::string> got;
    // One byte every 50 ms; the server must end it long before the head is out.
    for (std::size_t i = 0; i < head.size() && !got; ++i) {
      if (::send(fd, &head[i], 1, MSG_NOSIGNAL) != 1) {
        got = read_until_closed(fd);
        break;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) got = read_until_closed(fd);
    }
    ASSERT_TRUE(got) << "a trickled head was let through";
    EXPECT_EQ(*got, "");
    EXPECT_GE(Clock::now() - start, limits.head);
    ::close(fd);
  }
  {
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET /kept HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto start = Clock::now();
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const auto got = read_until_closed(fd);
    ASSERT_TRUE(got) << "a quiet kept-alive connection stayed open";
    EXPECT_TRUE(got->starts_with("HTTP/1.1 200")) << *got;
    EXPECT_TRUE(got->ends_with("{\"path\":\"/kept\",\"query\":\"-\"}")) << *got;
    EXPECT_GE(Clock::now() - start, limits.idle);
    ::close(fd);
  }
  // The limits bound the wait for a head, not the handling: a handler slower
  // than both still answers, and the connection goes on after it.
  auto slow = run_command("curl -s '" + server.url("/slow") + "' '" + server.url("/a") + "' -w ' %{num_connects}'");
  EXPECT_EQ(slow.out, "{\"slow\":true} 1{\"path\":\"/a\",\"query\":\"-\"} 0");
}

// CPU time (user and system) of process `pid` so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// A server in a child process allowed 64 descriptors, filled with idle
// connections: while full it waits instead of spinning on its accepts, and
// it serves again by itself once the connections close.
TEST(HttpServer, AServerOutOfDescriptorsWaitsAndServesAgainWhenConnectionsClose) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens a pipe to tell whether memory is readable
  // before it checks an object's type; in a process with no descriptor left
  // that fails and every virtual call is reported as a fault of its own.
  GTEST_SKIP() << "needs a process without the sanitizer runtime";
#endif
  constexpr rlim_t kLimit = 64;
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ports[0]);
    const rlimit limit{kLimit, kLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    asio::io_context io;
    auto bound = bind_port(io.get_executor(), 0);
    if (!bound) ::_exit(3);
    const std::uint16_t port = bound->v4.local_endpoint().port();
    // Only the clients' closing may free descriptors here.
    const ConnectionLimits patient{std::chrono::hours(1), std::chrono::hours(1)};
    asio::co_spawn(io, serve(bound->v4, echo_handler, patient), asio::detached);
    if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(4);
    io.run();
    ::_exit(0);
  }
  ::close(ports[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ports[0]);

  // More connections than the child may hold; the rest wait in its backlog.
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  while (open_descriptors(child) < kLimit) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const long before = cpu_ticks(child);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long spent = cpu_ticks(child) - before;
  // Retrying at once burns a whole core (200 ticks here); a paused loop next to nothing.
  EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) * 2 / 5) << "ticks spent while full";

  for (const int fd : idle) ::close(fd);
  auto served = run_command("curl -s --max-time 120 'http://127.0.0.1:" + std::to_string(port) + "/again'");
  EXPECT_EQ(served.out, "{\"path\":\"/again\",\"query\":\"-\"}");
}

// Serves `handler` on three loops, accepting on the first, as the app does.
struct LoopServer {
  explicit LoopServer(Handler handler) {
    auto bound = bind_port(loops->at(0).get_executor(), 0);
    EXPECT_TRUE(bound.has_value());
    listeners.emplace(std::move(*bound));
    port = listeners->v4.local_endpoint().port();
    asio::co_spawn(loops->at(0), serve(listeners->v4, std::move(handler), *loops), asio::detached);
  }
  // The acceptor goes while its loop is stopped but still there.
  ~LoopServer() {
    if (loops) loops->stop();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::unique_ptr<Loops> loops = std::make_unique<Loops>(3);
  std::optional<Listeners> listeners;
  std::uint16_t port = 0;
};

std::string thread_name() {
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

TEST(HttpServer, EachConnectionStaysOnOneLoopAndConnectionsTakeTheLoopsInTurn) {
  asio::thread_pool pool(2);
  // The thread that reads the request, after a timer, and after work on
  // another pool: one name when all three are the same thread.
  LoopServer server([&pool](Request&) -> asio::awaitable<Response> {
    const std::string first = thread_name();
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    const bool after_timer = thread_name() == first;
    co_await asio::post(pool, asio::use_awaitable);
    const bool after_pool = thread_name() == first;
    co_return Response::json(first + (after_timer && after_pool ? " same" : " moved") + ";");
  });
  std::set<std::string> threads;
  for (int connection = 0; connection < 3; ++connection) {
    // Three requests on one kept-alive connection.
    auto r = run_command("curl -s '" + server.url("/a") + "' '" + server.url("/b") + "' '" + server.url("/c") + "'");
    std::istringstream answers(r.out);
    std::string thread, state, seen;
    for (int request = 0; request < 3; ++request) {
      std::getline(answers, thread, ' ');
      std::getline(answers, state, ';');
      EXPECT_EQ(state, "same") << r.out;
      if (request == 0) seen = thread;
      EXPECT_EQ(thread, seen) << "one connection, one loop: " << r.out;
    }
    threads.insert(seen);
  }
  EXPECT_EQ(threads.size(), 3u) << "three connections on three loops";
}

TEST(HttpServer, DestroyingTheLoopsEndsTheHandlersStillWaitingOnThem) {
  std::atomic<int> waiting = 0;
  struct Count {
    std::atomic<int>& n;
    ~Count() { --n; }
  };
  LoopServer server([&waiting](Request&) -> asio::awaitable<Response> {
    ++waiting;
    Count count{waiting};
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return Response::empty();
  });
  std::vector<std::future<quillmoor::testing::CommandResult>> clients;
  for (int i = 0; i < 4; ++i)
    clients.push_back(std::async(std::launch::async, [url = server.url("/wait")] {
      return run_command("curl -s --max-time 120 -o /dev/null -w '%{http_code}' '" + url + "'");
    }));
  while (waiting < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server.loops->stop();
  server.listeners.reset();
  server.loops.reset();
  // No handler is left behind its loop, and every client sees its connection end.
  EXPECT_EQ(waiting, 0);
  for (auto& client : clients) EXPECT_EQ(client.get().out, "000");
}

}  // namespace
}  // namespace quillmoor::http
