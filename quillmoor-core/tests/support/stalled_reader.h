#pragma once

// A page that asks for one answer and then stops reading it, as a paused
// media element does: the answer's bytes fill the connection's buffers and
// the server is left waiting for room on the socket.

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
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

  // The bytes that wait for this page now: in its own buffer and in the
  // server's send queue (the server runs in this process, so its end of the
  // connection is found among the process's descriptors).
  std::uint64_t in_flight() const {
    sockaddr_in mine{}, server{};
    socklen_t length = sizeof mine;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &length);
    length = sizeof server;
    ::getpeername(fd_, reinterpret_cast<sockaddr*>(&server), &length);
    int here = 0;
    ::ioctl(fd_, FIONREAD, &here);
    std::uint64_t total = static_cast<std::uint64_t>(here);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      sockaddr_in local{}, peer{};
      socklen_t a = sizeof local, b = sizeof peer;
      if (fd == fd_ || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0 || local.sin_family != AF_INET ||
          local.sin_port != server.sin_port || peer.sin_port != mine.sin_port)
        continue;
      int queued = 0;
      if (::ioctl(fd, SIOCOUTQ, &queued) == 0) total += static_cast<std::uint64_t>(queued);
    }
    return total;
  }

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
