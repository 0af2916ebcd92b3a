#pragma once

// A page that asks for one answer and then stops reading it, as a paused
// media element does: the answer's bytes fill the connection's buffers and
// the server is left waiting for room on the socket.

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quillmoor::testing {

class StalledReader {
 public:
  // Sends GET `path` with the origin and token, then waits until the bytes
  // that arrived stay as they are.
  StalledReader(std::uint16_t port, const std::string& path, const std::string& origin, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    const int small = 16384;  // set before connecting: the window stays this small
    EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nOrigin: " + origin + "\r\nx-tarnwick-token: " + token + "\r\n\r\n";
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    int queued = -1;
    for (int still = 0; still < 40;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      int now = 0;
      if (::ioctl(fd_, FIONREAD, &now) != 0) break;
      still = now > 0 && now == queued ? still + 1 : 0;
      queued = now;
    }
  }
  ~StalledReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  StalledReader(const StalledReader&) = delete;
  StalledReader& operator=(const StalledReader&) = delete;

  // Reads again until the server ends the connection; the bytes received in
  // all, head included.
  std::uint64_t drain() {
    std::uint64_t received = 0;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) received += static_cast<std::uint64_t>(n);
    return received;
  }

 private:
  int fd_ = -1;
};

}  // namespace quillmoor::testing
