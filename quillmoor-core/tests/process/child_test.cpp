/*
 * Runs real system programs through Child::spawn and checks their output, their exit status and
 * what becomes of their processes and descriptors. Where output and exit are enough, a test calls
 * run, which spawns, reads and then waits on an io_context of its own. The other tests use Child
 * directly, some with their own coroutine. The coroutines advance inside io.run() on the test's
 * thread, so a future is read after that call has returned.
 */
#include "quillmoor/process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quillmoor::process {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The two results are kept apart because a read that fails at the limit still leaves an exit to
// collect.
struct Outcome {
  std::expected<std::string, ReadError> out;
  std::expected<Exit, ReadError> exit;
};

Spec spec_of(std::filesystem::path program, std::vector<std::string> args,
             std::optional<std::filesystem::path> cwd = std::nullopt, bool capture = true) {
  Spec s;
  s.program = std::move(program);
  s.args = std::move(args);
  s.cwd = std::move(cwd);
  s.capture_stdout = capture;
  return s;
}

Outcome run(const Spec& spec, std::size_t limit = 1 << 20) {
  asio::io_context io;
  // The lambda captures by reference and its coroutine keeps using it, so it needs a name that
  // lives past io.run(); a temporary would be gone at the first resume.
  auto task = [&]() -> asio::awaitable<Outcome> {
    auto child = Child::spawn(io.get_executor(), spec);
    EXPECT_TRUE(child.has_value());
    auto out = co_await child->read_stdout(limit);
    // After a failed read nobody empties the pipe, so a child that still writes could block for
    // good, and the wait below with it.
    if (!out) child->kill();
    auto exit = co_await child->wait();
    co_return Outcome{out, exit};
  };
  auto fut = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  return fut.get();
}

std::filesystem::path temp_dir() {
  // The process id and the test's name keep parallel runs apart, and remove_all clears what an
  // earlier run left. current_test_info() is null outside a running test, so call this from a test
  // body.
  auto dir = std::filesystem::temp_directory_path() / ("qm-child-" + std::to_string(getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(ProcessChild, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  // printf applies its format again for each argument left over, so every argument ends in a bar.
  // The empty last one shows as the second of the two closing bars.
  auto r = run(spec_of("/usr/bin/printf", {"%s|", "a b", "$HOME", "'q'", ";rm -rf x", ""}));
  ASSERT_TRUE(r.out.has_value());
  EXPECT_EQ(*r.out, "a b|$HOME|'q'|;rm -rf x||");
  ASSERT_TRUE(r.exit.has_value());
  EXPECT_TRUE(r.exit->success());
}

TEST(ProcessChild, StandardInputIsEmptyAndWorkingDirectoryIsSet) {
  auto dir = temp_dir();
  // Without arguments cat copies its input until the end, so an input left open would hang here.
  auto cat = run(spec_of("/bin/cat", {}));
  EXPECT_EQ(cat.out.value(), "");
  auto pwd = run(spec_of("/bin/pwd", {}, dir));
  EXPECT_EQ(pwd.out.value(), dir.string() + "\n");
  std::filesystem::remove_all(dir);
}

TEST(ProcessChild, ExitCodesAndSignalsAreReported) {
  auto failed = run(spec_of("/bin/sh", {"-c", "echo partial; exit 3"}));
  EXPECT_EQ(failed.out.value(), "partial\n");
  EXPECT_EQ(failed.exit->code, 3);
  EXPECT_FALSE(failed.exit->success());
  // $$ is the shell's own pid: it dies by the signal and so has no exit code.
  auto killed = run(spec_of("/bin/sh", {"-c", "kill -TERM $$"}));
  EXPECT_FALSE(killed.exit->code.has_value());
  EXPECT_EQ(killed.exit->signal, SIGTERM);
}

TEST(ProcessChild, OutputLimitAllowsExactlyTheLimit) {
  auto exact = run(spec_of("/usr/bin/head", {"-c", "100000", "/dev/zero"}), 100000);
  ASSERT_TRUE(exact.out.has_value());
  EXPECT_EQ(exact.out->size(), 100000u);
  auto over = run(spec_of("/usr/bin/head", {"-c", "100001", "/dev/zero"}), 100000);
  ASSERT_FALSE(over.out.has_value());
  EXPECT_EQ(over.out.error(), ReadError::limit_exceeded);
}

// Output written into a file as it comes: a large output passes whole (more
// than the pipe holds at once), the limit is exact, and a file that refuses
// the bytes is reported as such.
TEST(ProcessChild, OutputIntoAFileKeepsTheLimitAndReportsFailedWrites) {
  auto dir = temp_dir();
  std::string sent(3'000'000, '\0');
  // 251 is prime, so the pattern (0, 138, 25, ...) does not line up with power-of-two buffers, and
  // a block lost, repeated or swapped changes the content.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7919 % 251);
  quillmoor::test::write_file(dir / "sent", sent);
  const std::string script = "cat " + (dir / "sent").string();
  const struct {
    const char* name;
    std::string file;
    std::uint64_t limit;
    std::expected<std::uint64_t, ReadError> expected;
  } cases[] = {
      {"whole", (dir / "got").string(), 3'000'000, 3'000'000},
      {"one over", (dir / "over").string(), 2'999'999, std::unexpected(ReadError::limit_exceeded)},
      {"no room", "/dev/full", 3'000'000, std::unexpected(ReadError::not_written)},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // /dev/full opens like any file but fails writes with ENOSPC, which gives the "no room" case
    // its error.
    const int fd = ::open(c.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << c.name;
    auto task = [&]() -> asio::awaitable<std::expected<std::uint64_t, ReadError>> {
      auto child = Child::spawn(io.get_executor(), spec_of("/bin/sh", {"-c", script}));
      EXPECT_TRUE(child.has_value());
      auto written = co_await child->read_stdout_into(fd, c.limit);
      if (!written) child->kill();
      co_await child->wait();
      co_return written;
    };
    auto fut = asio::co_spawn(io, task(), asio::use_future);
    io.run();
    EXPECT_EQ(fut.get(), c.expected) << c.name;
    ::close(fd);
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MB.
  EXPECT_TRUE(quillmoor::test::read_file(dir / "got") == sent);
  std::filesystem::remove_all(dir);
}

TEST(ProcessChild, MissingProgramIsNotStarted) {
  asio::io_context io;
  // The loop never runs in this test, so the error has to come from spawn itself.
  auto child = Child::spawn(io.get_executor(), spec_of("/nonexistent/tool", {}));
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), SpawnError::not_started);
}

TEST(ProcessChild, DroppingTheChildKillsItsWholeGroup) {
  auto dir = temp_dir();
  auto pidfile = dir / "grandchild";
  asio::io_context io;
  pid_t leader = -1;
  {
    // The shell puts a sleeper in the background, records its pid and waits, so two processes are
    // alive when the child goes out of scope.
    auto child = Child::spawn(io.get_executor(),
                              spec_of("/bin/sh", {"-c", "sleep 300 & echo $! > " + pidfile.string() + "; wait"}));
    ASSERT_TRUE(child.has_value());
    leader = child->pid();
    // The shell writes the pid in one go once it has started the sleeper.
    for (int i = 0; i < 6000 && quillmoor::test::read_file(pidfile).empty(); ++i) std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  // Stays 0 if the pid never got written within the 60 s of polling (6000 times 10 ms).
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(quillmoor::test::process_gone(leader));
  EXPECT_TRUE(quillmoor::test::process_gone(grandchild));
  std::filesystem::remove_all(dir);
}

TEST(ProcessChild, CompletionCanBeRacedAgainstATimer) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto task = [&]() -> asio::awaitable<std::pair<bool, std::optional<int>>> {
    auto child = Child::spawn(io.get_executor(), spec_of("/bin/sleep", {"30"}, std::nullopt, false));
    asio::steady_timer timer(io, 100ms);
    // The operator cancels the side that loses. Index 0 would be the exit, index 1 is the timer,
    // which wins at 100 ms against a sleep of 30 s.
    auto first = co_await (child->wait() || timer.async_wait(asio::use_awaitable));
    const bool timed_out = first.index() == 1;
    child->kill();
    // A second wait on the same child: the cancelled first one must not have used up the exit
    // status.
    auto exit = co_await child->wait();
    co_return std::pair{timed_out, exit ? exit->signal : std::nullopt};
  };
  auto fut = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  auto [timed_out, signal] = fut.get();
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(signal, SIGKILL);
}

// The app's sockets are not close-on-exec. A connection the app closes must
// end at its peer, and its listener must be free, while a child started
// during the connection still runs; the one descriptor given still arrives.
TEST(ProcessChild, TheAppsSocketsAndFilesStayWithTheApp) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 lets the kernel choose, so the real endpoint is read now, while the listener is open;
  // the last check needs it.
  const auto endpoint = listener.local_endpoint();
  asio::ip::tcp::socket page(io);
  page.connect(endpoint);
  asio::ip::tcp::socket served = listener.accept();
  // Guards the premise: were this socket close-on-exec, exec alone would keep it from the child
  // and the test would prove nothing.
  ASSERT_EQ(::fcntl(served.native_handle(), F_GETFD) & FD_CLOEXEC, 0);

  auto dir = temp_dir();
  {
    std::ofstream(dir / "given") << "given";
  }
  const int given = ::open((dir / "given").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(given, 0);
  // The script reads the given file as descriptor 3, although it was opened close-on-exec above.
  // The exec then keeps the child alive with whatever descriptors it got.
  Spec spec = spec_of("/bin/sh", {"-c", "cat <&3; exec sleep 300"});
  spec.inherit_fd = given;
  auto child = Child::spawn(io.get_executor(), spec);
  ::close(given);
  ASSERT_TRUE(child.has_value());
  auto read_given = [&]() -> asio::awaitable<std::string> {
    std::string text(5, '\0');
    auto got = co_await child->read_some_stdout(asio::buffer(text));
    co_return got ? text.substr(0, *got) : std::string();
  };
  auto given_text = asio::co_spawn(io, read_given(), asio::use_future);
  io.run();
  EXPECT_EQ(given_text.get(), "given");

  // TCP sends the end of the connection when the last descriptor for the socket closes, so a copy
  // in the child would hold it back.
  served.close();
  listener.close();
  // The page sees the end: a read that returns nothing. With the fault it
  // would wait for the child's 300 s.
  pollfd ready{page.native_handle(), POLLIN, 0};
  // The 120 s limit is shorter than the child's sleep, so a held connection fails here instead of
  // ending by itself.
  ASSERT_EQ(::poll(&ready, 1, 120'000), 1);
  char byte = 0;
  EXPECT_EQ(::recv(page.native_handle(), &byte, 1, 0), 0);
  // Nobody listens on the app's port any more.
  asio::ip::tcp::socket late(io);
  boost::system::error_code ec;
  // If the child held the listener, the kernel would still complete this connection from the
  // backlog without any accept.
  late.connect(endpoint, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  child->kill();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillmoor::process
