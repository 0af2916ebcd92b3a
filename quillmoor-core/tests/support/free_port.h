#pragma once

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include <boost/asio/io_context.hpp>

#include "quillmoor/http/server.h"

namespace quillmoor::test {

// A loopback port that is free now, for a listener bound later.
// It lies below the kernel's ephemeral range, so no other test's bind to
// port 0 and no outgoing connection can take it before the listener binds it
// (a port found by binding 0 and letting go can be handed out again at
// once); no two calls in one process give the same port.
inline std::uint16_t free_port() {
  static std::mutex mutex;
  static std::set<std::uint16_t> given;
  static std::mt19937 pick{std::random_device{}()};
  std::lock_guard lock(mutex);
  unsigned low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  boost::asio::io_context io;
  if (low > 20000) {
    std::uniform_int_distribution<unsigned> in(20000, low - 1);
    for (int tries = 0; tries < 500; ++tries) {
      const auto port = static_cast<std::uint16_t>(in(pick));
      if (given.contains(port) || !http::bind_port(io.get_executor(), port)) continue;
      given.insert(port);
      return port;
    }
  }
  for (int tries = 0; tries < 50; ++tries) {
    auto bound = http::bind_port(io.get_executor(), 0);
    if (!bound) continue;
    const auto port = bound->v4.local_endpoint().port();
    if (given.insert(port).second) return port;
  }
  return 0;
}

}  // namespace quillmoor::test
