// A process that ends while its one transcription exchange still runs: it
// starts the exchange, waits until the peer logs that it holds the request,
// and leaves main through std::exit without its owner ever dropping the
// exchange. Started by exec, so it shares no thread with the test.
//
// Arguments: the peer's CA file, its connect-to entry, the peer's log.
// Exit status: 0 once the process ended; 2 to 5 for the step that failed.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <unistd.h>

#include "http/transcribe_client.h"

namespace {

bool logged(const char* log, const std::string& line) {
  std::ifstream in(log);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return text.find(line + "\n") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  namespace transcribe = quillmoor::http::transcribe;
  auto exchange = transcribe::Exchange::create("https://tarnwick.app/api/transcribe-video", R"({"audio":""})", "",
                                               transcribe::Transport{argv[1], {argv[2]}});
  if (!exchange) return 3;
  exchange->start([] { ::_exit(4); });
  // The peer holds a request for 60 s at the most.
  bool held = false;
  for (int i = 0; i < 9000 && !held; ++i) {
    held = logged(argv[3], "waiting");
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!held) return 5;
  std::exit(0);
}
