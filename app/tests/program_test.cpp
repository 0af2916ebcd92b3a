#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "display_fixture.h"
#include "quillmoor/http/server.h"
#include "support/run_command.h"
#include "support/test_support.h"

namespace {

const std::string kProgram = std::string(QUILLMOOR_BINARY_DIR) + "/app/tarnwick-quillmoor";

bool port_free(std::uint16_t port) {
  boost::asio::io_context io;
  return quillmoor::http::bind_port(io.get_executor(), port).has_value();
}

std::string curl(const std::string& url) {
  return quillmoor::testing::run_command("curl -s -g --max-time 20 -H 'Origin: https://tarnwick.app' '" + url + "'").out;
}

// Moves this test process, and what it starts, into a network namespace of
// its own with the loopback up: the app's fixed ports then never meet those
// of another run on the same machine. False where that is not allowed.
bool own_loopback() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
  ::close(s);
  return up;
}

TEST(Program, ServesBothLoopbackPortsUnderXvfb) {
  const bool own = own_loopback();
  if (!own && (!port_free(3466) || !port_free(3467))) GTEST_SKIP() << "another program holds the app's ports";
  quillmoor::app::testing::Display display;  // its own Xvfb, HOME and no session bus
  const std::filesystem::path home = std::getenv("HOME");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(kProgram.c_str(), kProgram.c_str(), nullptr);
    ::_exit(127);
  }
  const std::string pairing_required = "{\"code\":\"pairing_required\",\"error\":\"Pairing required\"}";
  std::string answer;
  // Until the program answers or ends; the limit only stops a program that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  int status = 0;
  bool ended = false;
  while (answer != pairing_required && !ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = curl("http://127.0.0.1:3466/status");
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  ASSERT_FALSE(ended) << "the program ended with status " << status;
  EXPECT_EQ(answer, pairing_required);
  EXPECT_FALSE(port_free(3467));
  if (std::filesystem::exists("/proc/net/if_inet6")) {
    EXPECT_EQ(curl("http://[::1]:3466/status"), pairing_required);
  }
  EXPECT_TRUE(std::filesystem::exists(home / "Library/Application Support/Tarnwick Quillmoor"));
  // A request to end takes the quit path: exit code 0.
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
