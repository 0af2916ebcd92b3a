#pragma once

// An Xvfb display of the test's own, for windows that should be real X
// windows as on a user's desktop.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quillmoor::testing {

class XServer {
 public:
  explicit XServer(const std::string& screen = "1024x768x24") {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with the test even when the test is killed, and keeps none of
      // the test's output open.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", screen.c_str(),
               nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes its number once it accepts clients; an end of file first
    // means it did not start.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number_ += c;
    ::close(fds[0]);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const { return !number_.empty(); }
  // The DISPLAY value, ":N".
  std::string name() const { return ":" + number_; }

 private:
  pid_t pid_ = -1;
  std::string number_;
};

}  // namespace quillmoor::testing
