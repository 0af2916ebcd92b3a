#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "link/incoming.h"

// The player's end of the link on standard input and output: a reader thread
// that turns frames into events for the event loop, and a writer thread fed
// by a queue of four messages.
namespace player::link {

// Events handed to the event loop and not yet taken up by it. The reader
// waits while more than kMaxPending are waiting.
inline std::atomic<std::uint64_t> PENDING{0};
inline constexpr std::uint64_t kMaxPending = 7;
inline constexpr std::size_t kQueueCapacity = 4;

// Whether the reader has more for the event loop at once: it waits for the
// loop to take events, or input is there that it has not read yet. The loop
// holds its frame back while this is set, so a burst is handled whole first.
inline std::atomic<bool> BACKLOG{false};

// The event loop calls this as it begins to handle any event.
void event_taken();

struct Out {
  std::uint8_t kind = 0;  // 0 text, 1 binary
  std::string body;
};

class Queue;

// The sending side, owned by the App on the main thread. Dropping it lets
// the writer send what is queued and end.
class Outbox {
 public:
  explicit Outbox(std::shared_ptr<Queue> queue);
  Outbox(Outbox&&) noexcept = default;
  Outbox& operator=(Outbox&&) noexcept;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox();

  void hello(std::string_view gpu);
  void state(double t, bool playing);
  void export_progress(std::uint64_t done, std::uint64_t total);
  void export_done(std::string_view path);
  void export_failed(std::string_view error);
  // A text message; waits while the queue is full.
  void text(std::string body);
  // A packet; dropped when the queue is full.
  void binary(const nlohmann::json& header, std::string_view payload);

 private:
  void close();
  std::shared_ptr<Queue> queue_;
};

// The message texts the player writes from fixed templates.
std::string hello_text(std::string_view gpu);
std::string state_text(double t, bool playing);
std::string progress_text(std::uint64_t done, std::uint64_t total);

// Hands an event to the event loop; false once the loop has ended.
using Sender = std::function<bool(Incoming&&)>;

// Where the link runs. The program uses standard input and output and ends
// the process with code 0 when the link ends; tests give their own.
struct Ends {
  int in = 0;
  int out = 1;
  std::function<void()> closed;               // the link ended (default: exit 0)
  std::function<void(const Fatal&)> fatal;    // a stop reason (default: print it, exit 1)
  std::optional<std::filesystem::path> export_file;  // where exports are written, if anywhere
};

// Starts the writer and the reader; the reader's first event is LinkUp.
Outbox start(Sender send, Ends ends = {});

}  // namespace player::link
