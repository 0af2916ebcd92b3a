#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "link/incoming.h"

// The player's end of the link on standard input and output: a reader thread
// that turns frames into events for the event loop, and a writer thread fed
// by a queue of four messages, both owned by the Link.
namespace player::link {

// The reader waits while more than kMaxPending events it handed to the
// event loop are not yet taken up by it.
inline constexpr std::uint64_t kMaxPending = 7;
inline constexpr std::size_t kQueueCapacity = 4;

struct Out {
  std::uint8_t kind = 0;  // 0 text, 1 binary
  std::string body;
};

// Hands an event to the event loop; false once the loop has ended.
using Sender = std::function<bool(Incoming&&)>;

// Where the link runs. The program uses standard input and output and ends
// its event loop with code 0 when the link ends; tests give their own.
struct Ends {
  int in = 0;
  int out = 1;
  std::function<void()> closed;               // the link ended (default: LinkDown{0} to the loop)
  std::function<void(const Fatal&)> fatal;    // a stop reason (default: print it, LinkDown{1})
  std::optional<std::filesystem::path> export_file;  // where exports are written, if anywhere
};

class Queue;
struct Threads;
class Link;

// Starts the writer and the reader; the reader's first event is LinkUp.
Link start(Sender send, Ends ends = {});

// The link as the App holds it, on the main thread: the sending side, the
// reader's back-pressure counters, and the two threads it owns. Dropping it
// lets the writer send what is queued, stops the reader and joins both.
class Link {
 public:
  Link(Link&&) noexcept;
  Link& operator=(Link&&) noexcept;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  void hello(std::string_view gpu);
  void state(double t, bool playing);
  void export_progress(std::uint64_t done, std::uint64_t total);
  void export_done(std::string_view path);
  void export_failed(std::string_view error);
  // A text message; waits while the queue is full.
  void text(std::string body);
  // A packet; dropped when the queue is full.
  void binary(const nlohmann::json& header, std::string_view payload);

  // The event loop calls this as it begins to handle any event.
  void event_taken();
  // Events handed to the event loop and not yet taken up by it.
  std::uint64_t pending() const;
  // Whether the reader has more for the event loop at once: it waits for the
  // loop to take events, or input is there that it has not read yet. The loop
  // holds its frame back while this is set, so a burst is handled whole first.
  bool backlog() const;

 private:
  friend Link start(Sender send, Ends ends);
  explicit Link(std::unique_ptr<Threads> threads);
  void close();
  std::unique_ptr<Threads> threads_;
};

// The message texts the player writes from fixed templates.
std::string hello_text(std::string_view gpu);
std::string state_text(double t, bool playing);
std::string progress_text(std::uint64_t done, std::uint64_t total);

}  // namespace player::link
