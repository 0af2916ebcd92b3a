#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace quillmoor::process {

// What to start. The program gets exactly these arguments: no shell ever
// sees them. Standard input is the null device unless piped; standard error
// is discarded.
struct Spec {
  std::filesystem::path program;
  std::vector<std::string> args;                  // argv[1..]
  std::optional<std::filesystem::path> cwd;       // working directory
  std::vector<std::string> extra_env;             // "NAME=value", added to the inherited environment
  std::vector<std::string> remove_env;            // names left out of the inherited environment
  bool capture_stdout = true;                     // else standard output is discarded too
  bool pipe_stdin = false;                        // a pipe the caller writes with write_stdin
  std::optional<int> inherit_fd;                  // given to the child as its descriptor 3 (kInheritedFd)
};

// The descriptor number under which a child finds `Spec::inherit_fd`.
inline constexpr int kInheritedFd = 3;

enum class SpawnError { not_started, no_pipe };

// How a child ended.
struct Exit {
  std::optional<int> code;    // set when it exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
};

enum class ReadError { failed, limit_exceeded, not_written };
enum class WriteError { failed, closed };

// A running child in its own process group. Dropping it while the child may
// still run kills the whole group and reaps the child, so no tool outlives
// the work that started it.
class Child {
 public:
  static std::expected<Child, SpawnError> spawn(const boost::asio::any_io_executor& executor, const Spec& spec);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Reads standard output to its end, keeping at most limit + 1 bytes; more
  // than `limit` bytes is limit_exceeded (the child is left running).
  boost::asio::awaitable<std::expected<std::string, ReadError>> read_stdout(std::size_t limit);

  // Writes standard output to its end into the file `fd` (borrowed) as it
  // comes, at most `limit` bytes: more is limit_exceeded, a failed write
  // not_written (the child is left running either way). Gives the bytes written.
  boost::asio::awaitable<std::expected<std::uint64_t, ReadError>> read_stdout_into(int fd, std::uint64_t limit);

  // Reads what standard output has now, up to the buffer's size: 0 at its
  // end. For callers that take the output in pieces while the child runs.
  boost::asio::awaitable<std::expected<std::size_t, ReadError>> read_some_stdout(boost::asio::mutable_buffer buffer);

  // Waits for the child to end (watched through its pidfd) and reaps it.
  boost::asio::awaitable<std::expected<Exit, ReadError>> wait();

  // SIGKILL to the child's whole group; harmless after it ended.
  void kill();

  // Closes the output pipe early.
  void close_stdout();

  // Writes all of `data` to the standard-input pipe. `closed` when the child
  // closed its end before taking it all (SIGPIPE must be ignored by the app).
  boost::asio::awaitable<std::expected<void, WriteError>> write_stdin(std::string_view data);
  // Closes the input pipe, so the child sees the end of its input.
  void close_stdin();

 private:
  Child(const boost::asio::any_io_executor& executor, pid_t pid, int pidfd, int out_fd, int in_fd);
  void reap_blocking();

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<Exit> exit_;
  std::optional<boost::asio::posix::stream_descriptor> pidfd_;
  std::optional<boost::asio::posix::stream_descriptor> out_;
  std::optional<boost::asio::posix::stream_descriptor> in_;
};

}  // namespace quillmoor::process
