/*
 * Starts a tool in its own process group and talks to it through pipes on an event loop. spawn()
 * builds the pipes, file actions, argv and environment, then returns a Child that owns the
 * process, its pidfd and the parent's pipe ends. Callers read or write through the coroutines and
 * collect the result with wait(), which caches it. Destruction kills the group, and reaps the
 * leader if wait() has not. The coroutines use the Child's members, so it must stay in place until
 * they finish.
 */
#include "quillmoor/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>

#include "quillmoor/fs/write.h"

extern char** environ;

namespace quillmoor::process {
namespace asio = boost::asio;

namespace {

struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};

struct Attributes {
  posix_spawnattr_t value;
  Attributes() { posix_spawnattr_init(&value); }
  ~Attributes() { posix_spawnattr_destroy(&value); }
};

constexpr std::size_t kIntoChunk = 1'048'576;

// A status holds either an exit code or a signal, and the other field keeps its default: 256 gives
// code 1, while 9 gives signal 9.
Exit exit_from_status(int status) {
  Exit e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

}  // namespace

std::expected<Child, SpawnError> Child::spawn(const asio::any_io_executor& executor, const Spec& spec) {
  int pipe_fds[2] = {-1, -1};
  int in_fds[2] = {-1, -1};
  if (spec.capture_stdout && pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(SpawnError::no_pipe);
  if (spec.pipe_stdin && pipe2(in_fds, O_CLOEXEC) != 0) {
    if (spec.capture_stdout) {
      close(pipe_fds[0]);
      close(pipe_fds[1]);
    }
    return std::unexpected(SpawnError::no_pipe);
  }
  auto close_parent_ends = [&] {
    if (spec.capture_stdout) close(pipe_fds[0]);
    if (spec.pipe_stdin) close(in_fds[1]);
  };

  FileActions actions;
  if (spec.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions.value, in_fds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.capture_stdout) {
    posix_spawn_file_actions_adddup2(&actions.value, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions.value, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions.value, 2, "/dev/null", O_WRONLY, 0);
  // After the standard ones, so that a pipe end on descriptor 3 is already moved.
  if (spec.inherit_fd) posix_spawn_file_actions_adddup2(&actions.value, *spec.inherit_fd, kInheritedFd);
  // Nothing else goes along: the app's sockets are not close-on-exec, and a
  // child holding a copy of a listener or a page's connection would keep it
  // open after the app closed it.
  posix_spawn_file_actions_addclosefrom_np(&actions.value, spec.inherit_fd ? kInheritedFd + 1 : kInheritedFd);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions.value, spec.cwd->c_str());

  Attributes attrs;
  // Own process group, so killing the group reaches the tool's own children;
  // default signal handling and an empty mask, whatever the app set.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setflags(&attrs.value, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attrs.value, 0);
  posix_spawnattr_setsigdefault(&attrs.value, &all);
  posix_spawnattr_setsigmask(&attrs.value, &none);

  std::vector<std::string> argv_text;
  argv_text.reserve(spec.args.size() + 1);
  argv_text.push_back(spec.program.string());
  for (const auto& a : spec.args) argv_text.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete, since growing it could move the strings.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool removed = false;
    for (const auto& r : spec.remove_env) removed = removed || name == r;
    if (!removed) env_text.emplace_back(entry);
  }
  // Added after the filter, so a name in both lists loses its inherited value and gets this one.
  for (const auto& extra : spec.extra_env) env_text.push_back(extra);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, spec.program.c_str(), &actions.value, &attrs.value, argv.data(), envp.data());
  // The child has its own copies now. An open write end here would keep reads from reaching end of
  // file, and an open read end would hide that the tool stopped reading.
  if (spec.capture_stdout) close(pipe_fds[1]);
  if (spec.pipe_stdin) close(in_fds[0]);
  if (rc != 0) {
    close_parent_ends();
    return std::unexpected(SpawnError::not_started);
  }
  // An unreaped child keeps its pid, so the pidfd refers to the process just started.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // Without a pidfd wait() could not work, so the new group is killed and its leader reaped before
  // failing, which leaves no zombie.
  if (pidfd < 0) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close_parent_ends();
    return std::unexpected(SpawnError::not_started);
  }
  return Child(executor, pid, pidfd, spec.capture_stdout ? pipe_fds[0] : -1, spec.pipe_stdin ? in_fds[1] : -1);
}

Child::Child(const asio::any_io_executor& executor, pid_t pid, int pidfd, int out_fd, int in_fd) : pid_(pid) {
  pidfd_.emplace(executor, pidfd);
  if (out_fd >= 0) out_.emplace(executor, out_fd);
  if (in_fd >= 0) in_.emplace(executor, in_fd);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      reaped_(other.reaped_),
      exit_(other.exit_),
      pidfd_(std::move(other.pidfd_)),
      out_(std::move(other.out_)),
      in_(std::move(other.in_)) {
  // A moved-from optional still holds a value, so each is reset by hand, and pid -1 keeps the old
  // object's destructor from signalling the group.
  other.pid_ = -1;
  other.pidfd_.reset();
  other.out_.reset();
  other.in_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process held so far is killed and reaped first, which can block, or nothing would own it
    // any more.
    reap_blocking();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    exit_ = other.exit_;
    pidfd_ = std::move(other.pidfd_);
    out_ = std::move(other.out_);
    in_ = std::move(other.in_);
    other.pid_ = -1;
    other.pidfd_.reset();
    other.out_.reset();
    other.in_.reset();
  }
  return *this;
}

Child::~Child() { reap_blocking(); }

void Child::kill() {
  // The negative pid addresses the whole group. This does not wait, so wait() or the destructor
  // still has to reap; after a reap it does nothing.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

void Child::close_stdout() {
  if (out_) {
    boost::system::error_code ignored;
    out_->close(ignored);
    out_.reset();
  }
}

// Closing the write end is how the tool sees the end of its input.
void Child::close_stdin() {
  if (in_) {
    boost::system::error_code ignored;
    in_->close(ignored);
    in_.reset();
  }
}

// Returns once all of data is written, and the bytes behind the view must live until then. A tool
// that closed its input gives closed, which callers can tell from other failures.
asio::awaitable<std::expected<void, WriteError>> Child::write_stdin(std::string_view data) {
  if (!in_) co_return std::unexpected(WriteError::failed);
  boost::system::error_code ec;
  co_await asio::async_write(*in_, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::broken_pipe) co_return std::unexpected(WriteError::closed);
  if (ec) co_return std::unexpected(WriteError::failed);
  co_return std::expected<void, WriteError>{};
}

void Child::reap_blocking() {
  close_stdin();
  close_stdout();
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  } else if (pid_ > 0) {
    // The leader is gone, but what it left in its group must not outlive it.
    ::kill(-pid_, SIGKILL);
  }
  if (pidfd_) {
    boost::system::error_code ignored;
    pidfd_->close(ignored);
    pidfd_.reset();
  }
  pid_ = -1;
}

asio::awaitable<std::expected<std::string, ReadError>> Child::read_stdout(std::size_t limit) {
  std::string out;
  if (!out_) co_return out;
  char buffer[65536];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await out_->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(ReadError::failed);
    // One byte past the limit is enough to detect excess: with limit 10 and 8 bytes held, room is
    // 3, so a read of 5 grows out to 11 and fails.
    const std::size_t room = limit + 1 - out.size();
    out.append(buffer, n < room ? n : room);
    if (out.size() > limit) co_return std::unexpected(ReadError::limit_exceeded);
  }
  co_return out;
}

asio::awaitable<std::expected<std::uint64_t, ReadError>> Child::read_stdout_into(int fd, std::uint64_t limit) {
  if (!out_) co_return std::uint64_t{0};
  // A larger pipe lets the tool run on while this side writes; best effort.
  (void)::fcntl(out_->native_handle(), F_SETPIPE_SZ, static_cast<int>(kIntoChunk));
  // Through one reused buffer: splice would move the pages without a copy,
  // but it can sleep on the pipe even when told not to, and this runs on an
  // event loop.
  std::vector<char> buffer(kIntoChunk);
  std::uint64_t total = 0;
  for (;;) {
    // Asks for at most one byte over the limit: with limit 100 and 100 bytes written, want is 1,
    // so end of file succeeds and one more byte fails. That byte has reached fd by then, so a
    // failed call leaves partial output there.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kIntoChunk, limit + 1 - total));
    boost::system::error_code ec;
    const std::size_t n = co_await out_->async_read_some(asio::buffer(buffer.data(), want),
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return total;
    if (ec) co_return std::unexpected(ReadError::failed);
    if (!fs::write_all(fd, std::string_view(buffer.data(), n))) co_return std::unexpected(ReadError::not_written);
    total += n;
    if (total > limit) co_return std::unexpected(ReadError::limit_exceeded);
  }
}

// Zero means end of file, so a missing pipe is an error here, and buffer must not be empty, as an
// empty read also gives zero.
asio::awaitable<std::expected<std::size_t, ReadError>> Child::read_some_stdout(asio::mutable_buffer buffer) {
  if (!out_) co_return std::unexpected(ReadError::failed);
  boost::system::error_code ec;
  const std::size_t n = co_await out_->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(ReadError::failed);
  co_return n;
}

asio::awaitable<std::expected<Exit, ReadError>> Child::wait() {
  // A finished process can be reaped only once, so later calls answer from the cached exit.
  if (exit_) co_return *exit_;
  if (!pidfd_ || reaped_) co_return std::unexpected(ReadError::failed);
  boost::system::error_code ec;
  // The pidfd becomes readable when the process ends, so the waitpid() below collects it without
  // holding up the event loop.
  co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ReadError::failed);
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) co_return std::unexpected(ReadError::failed);
  reaped_ = true;
  exit_ = exit_from_status(status);
  co_return *exit_;
}

}  // namespace quillmoor::process
