/*
 * Runs a program as a child process and exchanges framed messages with it over one socket pair
 * that serves as the child's stdin and stdout. The constructor prepares the environment and
 * arguments, forks, and starts a thread that collects stderr; sends then go out as encoded frames,
 * and reads block until a frame arrives or the stream ends. The stderr text and its closed flag
 * are shared with that thread under mutex_. Destruction kills a child whose exit was not yet
 * collected, then joins the thread.
 */
#include "support/driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "quillmoor/link/message.h"

extern char** environ;

namespace player::testing {

namespace qlink = quillmoor::link;

Driver::Driver(Options options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  // Dropped before the options are applied, so a caller can still set either one.
  env.erase("QUILLMOOR_LOG");
  env.erase("DISPLAY");
  env["SDL_VIDEODRIVER"] = "offscreen";
  env["QUILLMOOR_MEDIA_ROOT"] = folder().string();
  env["QUILLMOOR_EXPORT_FILE"] = (folder() / "output.mp4").string();
  // An entry without a value removes the variable, even one of the defaults set above.
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers reach into env_text, which must not change again before execve.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text{options.program};
  arg_text.insert(arg_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  int pair[2];
  // Close-on-exec drops the original descriptors in the child; the dup2 copies on 0, 1 and 2 lack
  // the flag and survive.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) std::abort();
  const std::string cwd = folder().string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pair[1], 0);
    ::dup2(pair[1], 1);
    ::dup2(err[1], 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pair[1]);
  ::close(err[1]);
  // The child's ends are closed here first, or reads in this process would never see end of file.
  link_ = pair[0];
  stderr_reader_ = std::thread([this, fd = err[0]] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Taken only after the blocking read, so waiting for output never holds up stderr_text.
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        stderr_closed_ = true;
        changed_.notify_all();
        break;
      }
      stderr_.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
  });
}

Driver::~Driver() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait_exit();
  }
  if (link_ >= 0) ::close(link_);
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

// Loops because a send may accept only part of the bytes. MSG_NOSIGNAL turns a closed peer into a
// false result instead of a fatal SIGPIPE.
bool Driver::send_bytes(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(link_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Driver::send_frame(qlink::Kind kind, std::string_view body) { return send_bytes(qlink::encode_frame(kind, body)); }

bool Driver::send(const json& message) { return send_frame(qlink::Kind::text, qlink::write_json(message)); }

bool Driver::send_packet(const json& header, std::string_view payload) {
  return send_frame(qlink::Kind::packet, qlink::write_packet(header, payload));
}

// Half a close: the child reads end of file, while its remaining output can still be read here.
void Driver::close_input() { ::shutdown(link_, SHUT_WR); }

void Driver::close_output() { ::shutdown(link_, SHUT_RD); }

std::optional<qlink::Frame> Driver::read() {
  auto frame = qlink::read_frame(link_, qlink::Side::app);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

// Frames of another kind and text that does not parse are consumed and lost.
std::optional<json> Driver::next_text() {
  while (auto frame = read()) {
    if (frame->kind != 0) continue;
    auto value = qlink::parse_json(frame->body);
    if (value) return value;
  }
  return std::nullopt;
}

// Messages before the match are gone unless skipped is given, which receives them in order.
std::optional<json> Driver::wait_for(std::string_view type, std::vector<json>* skipped) {
  while (auto message = next_text()) {
    if (message->value("type", "") == type) return message;
    if (skipped) skipped->push_back(std::move(*message));
  }
  return std::nullopt;
}

// A child can be reaped only once, so the status is kept for later calls. Exit code 3 gives 3;
// death by SIGKILL gives 128 + 9 = 137.
int Driver::wait_exit() {
  if (!status_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return *status_;
}

// Searches everything since the start, so text printed earlier matches at once. A closed stderr
// also ends the wait, hence the second search.
bool Driver::wait_stderr(std::string_view text) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stderr_.find(text) != std::string::npos || stderr_closed_; });
  return stderr_.find(text) != std::string::npos;
}

std::string Driver::stderr_text() {
  std::lock_guard lock(mutex_);
  return stderr_;
}

json project(double seconds, double fps, const json& extra) {
  json p = {{"name", "proef"},
            {"settings", {{"width", 640}, {"height", 360}, {"fps", fps}}},
            {"timeline",
             {{"tracks", json::array({{{"id", "v1"},
                                       {"type", "video"},
                                       {"clips", json::array({{{"id", "c1"},
                                                               {"type", "placeholder"},
                                                               {"label", "proef"},
                                                               {"startTime", 0},
                                                               {"duration", seconds}}})}}})}}}};
  // Replaces whole top-level keys: an extra "settings" holding only fps loses width and height.
  p.update(extra);
  return p;
}

}  // namespace player::testing
