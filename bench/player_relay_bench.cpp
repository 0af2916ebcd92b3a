// Preview packets of 256 KiB relayed by a native player session: the test
// player floods them, the app relays them to a WebSocket client on loopback.
// Prints the packets a second against a 60 fps preview (goal: at least 10x).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_support.h"
#include "page_socket.h"
#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/http/router.h"
#include "quillmoor/http/server.h"
#include "quillmoor/player/state.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace quillmoor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 262'144;
constexpr int kWarmUp = 50;
constexpr int kPackets = 3'000;
constexpr double kPreviewFps = 60;
const std::string kOrigin = "http://localhost:5173";

int run() {
  const std::filesystem::path root = bench::scratch_folder("relay-bench");
  // Set before the core is opened and before the server's threads start: a child process inherits
  // the environment as it is at its launch, and changing it while other threads read it is a race.
  setenv("QUILLMOOR_FAKE_MODE", "flood", 1);
  setenv("QUILLMOOR_FAKE_PACKET", std::to_string(kPayload).c_str(), 1);

  Config config = Config::create(root / "settings", true);
  config.player_binary = std::filesystem::path(QUILLMOOR_FAKE_PLAYER);
  auto core = Core::open(std::move(config));
  if (!core) return std::fprintf(stderr, "core: %s\n", core.error().diagnostic().c_str()), 1;
  const std::string token = bench::pair(*core, kOrigin);

  asio::io_context io;
  // Port 0 lets the system pick a free one; the number is read back because both the router and
  // the client need it.
  auto listeners = http::bind_port(io.get_executor(), 0);
  if (!listeners) return std::fprintf(stderr, "bind failed\n"), 1;
  const std::uint16_t port = listeners->v4.local_endpoint().port();
  // Spawned before the threads start, since run() returns at once on a context that has no work.
  asio::co_spawn(io, http::serve(listeners->v4, http::player_router(*core, port)), asio::detached);
  std::vector<std::thread> threads;
  // These threads serve the app while the calling thread plays the page with blocking calls, which
  // is why client_io is never run.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });

  double rate = 0;
  std::size_t bytes = 0;
  {
    asio::io_context client_io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(client_io);
    bench::open_page_socket(ws, port, kOrigin, token);
    beast::flat_buffer buffer;
    int seen = 0;
    Clock::time_point start;
    while (seen < kWarmUp + kPackets) {
      // A read appends to the buffer, so without this the sizes would add up and short messages
      // would pass the test below.
      buffer.clear();
      ws.read(buffer);
      // Text messages and anything shorter than the payload are not counted as preview packets.
      if (ws.got_text() || buffer.size() < kPayload) continue;
      // The clock starts as the 50th packet arrives, so the timed ones are packets 51 to 3050,
      // exactly kPackets of them.
      if (++seen == kWarmUp) start = Clock::now();
      if (seen > kWarmUp) bytes += buffer.size();
    }
    rate = kPackets / std::chrono::duration<double>(Clock::now() - start).count();
    boost::system::error_code ignored;
    // Drops the connection without a WebSocket closing handshake; an error here no longer matters,
    // as the rate is already taken.
    ws.next_layer().close(ignored);
  }
  // The session sees the page go and ends; then the server stops.
  while (core->player().running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The threads had to keep running through the wait above for the session to end. Stopping makes
  // run() return even with the server still listening, and the joins must come before io and core
  // are destroyed.
  io.stop();
  for (auto& t : threads) t.join();
  std::filesystem::remove_all(root);

  std::printf("packets of %zu bytes relayed: %.0f a second (%.1f MiB/s)\n", bytes / kPackets, rate,
              rate * static_cast<double>(bytes / kPackets) / (1 << 20));
  std::printf("against a %.0f fps preview: %.1fx (goal: at least 10x)\n", kPreviewFps, rate / kPreviewFps);
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
}
