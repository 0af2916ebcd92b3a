#pragma once

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "support/http_fixture.h"

namespace quillmoor::http::testing {

// Runs a Python WebSocket client: `body` runs inside `async def main()` with
// TOKEN, PLAYER (the player socket's URL), AUDIO (the audio socket's URL, when
// the server has an API port), `connect(url, header)`, `show(message)` (prints
// a text as it is, binary as "binary <size>") and `closed(ws)` (shows what
// comes until the socket ends, then how it ended). Gives what it printed.
inline std::string run_ws_script(const TestServer& server, const std::string& token, const std::string& body) {
  static std::atomic<int> counter{0};
  const auto script = server.home() / ("ws-client-" + std::to_string(++counter) + ".py");
  std::ofstream out(script);
  out << "import asyncio, json, os, websockets\n"
         "TOKEN = os.environ['TOKEN']\n"
         "PLAYER = 'ws://127.0.0.1:" << server.port() << "/'\n"
         "AUDIO = 'ws://127.0.0.1:" << server.api_port() << "/audio/ws'\n"
         "def connect(url, header):\n"
         "    headers = {'x-tarnwick-token': TOKEN} if header else {}\n"
         "    return websockets.connect(url, origin='" << kOrigin << "', extra_headers=headers, max_size=None,\n"
         "                              ping_interval=None)\n"
         "def show(m):\n"
         "    print(m if isinstance(m, str) else 'binary %d' % len(m))\n"
         "async def closed(ws):\n"
         "    try:\n"
         "        while True: show(await asyncio.wait_for(ws.recv(), 40))\n"
         "    except websockets.ConnectionClosed as e:\n"
         "        print('close', e.rcvd.code, e.rcvd.reason) if e.rcvd else print('close none')\n"
         "async def main():\n";
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) out << "    " << line << "\n";
  out << "asyncio.run(asyncio.wait_for(main(), 100))\n";
  out.close();
  auto result = quillmoor::testing::run_command("TOKEN='" + token + "' /usr/bin/python3 '" + script.string() + "' 2>&1");
  std::filesystem::remove(script);
  return result.out;
}

}  // namespace quillmoor::http::testing
