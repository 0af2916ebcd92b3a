#include "link/link.h"

#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "quillmoor/link/frame.h"
#include "quillmoor/link/message.h"

namespace player::link {

namespace qlink = quillmoor::link;

class Queue {
 public:
  // Waits for room unless the writer is gone, in which case the message is lost.
  void push_wait(Out out) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return items_.size() < kQueueCapacity || writer_gone_; });
    if (writer_gone_) return;
    items_.push_back(std::move(out));
    ready_.notify_one();
  }
  void try_push(Out out) {
    std::lock_guard lock(mutex_);
    if (writer_gone_ || items_.size() >= kQueueCapacity) return;
    items_.push_back(std::move(out));
    ready_.notify_one();
  }
  // The next message; nothing once the queue is closed and empty.
  std::optional<Out> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    Out out = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return out;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  void writer_gone() {
    std::lock_guard lock(mutex_);
    writer_gone_ = true;
    items_.clear();
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Out> items_;
  bool closed_ = false;
  bool writer_gone_ = false;
};

namespace {

// Whether a read of fd would not wait.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

void event_taken() {
  auto n = PENDING.load();
  while (n > 0 && !PENDING.compare_exchange_weak(n, n - 1)) {
  }
}

namespace {

// A JSON string body for a name that comes from the driver: quotes and
// backslashes are left out, control characters escaped and invalid UTF-8
// replaced, so the message stays JSON.
std::string json_string_without_quotes(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (c != '"' && c != '\\') kept.push_back(c);
  }
  // The writer escapes control characters and replaces invalid UTF-8; the
  // outer quotes are its own.
  return nlohmann::json(kept).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string plain_number(double t) {
  if (!std::isfinite(t)) return "0";
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, t, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

}  // namespace

std::string hello_text(std::string_view gpu) {
  std::string out = R"({"type":"hello","version":")";
  out += qlink::kPlayerVersion;
  out += R"(","build":")";
  out += qlink::kPlayerBuild;
  out += R"(","protocol":)";
  out += std::to_string(qlink::kProtocol);
  out += R"(,"gpu":)";
  out += json_string_without_quotes(gpu);
  out += "}";
  return out;
}

std::string state_text(double t, bool playing) {
  return R"({"type":"state","t":)" + plain_number(t) + R"(,"playing":)" + (playing ? "true" : "false") + "}";
}

std::string progress_text(std::uint64_t done, std::uint64_t total) {
  return R"({"type":"export-progress","done":)" + std::to_string(done) + R"(,"total":)" + std::to_string(total) +
         "}";
}

Outbox::Outbox(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

Outbox& Outbox::operator=(Outbox&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

Outbox::~Outbox() { close(); }

void Outbox::close() {
  if (queue_) queue_->close();
  queue_.reset();
}

void Outbox::text(std::string body) {
  if (queue_) queue_->push_wait(Out{0, std::move(body)});
}

void Outbox::hello(std::string_view gpu) { text(hello_text(gpu)); }
void Outbox::state(double t, bool playing) { text(state_text(t, playing)); }
void Outbox::export_progress(std::uint64_t done, std::uint64_t total) { text(progress_text(done, total)); }

void Outbox::export_done(std::string_view path) {
  text(qlink::write_json(nlohmann::json{{"path", std::string(path)}, {"type", "export-done"}}));
}

void Outbox::export_failed(std::string_view error) {
  text(qlink::write_json(nlohmann::json{{"error", std::string(error)}, {"type", "export-failed"}}));
}

void Outbox::binary(const nlohmann::json& header, std::string_view payload) {
  if (queue_) queue_->try_push(Out{1, qlink::write_packet(header, payload)});
}

Outbox start(Sender send, Ends ends) {
  if (!ends.closed) ends.closed = [] { ::_exit(0); };
  if (!ends.fatal) {
    ends.fatal = [](const Fatal& f) {
      std::fprintf(stderr, "%s\n", f.reason.c_str());
      ::_exit(1);
    };
  }
  auto queue = std::make_shared<Queue>();
  try {
    std::thread([queue, out = ends.out, closed = ends.closed] {
      while (auto message = queue->pop()) {
        if (!qlink::player_may_send(message->body.size())) continue;
        if (!qlink::write_frame(out, static_cast<qlink::Kind>(message->kind), message->body)) {
          queue->writer_gone();
          closed();
          return;
        }
      }
    }).detach();
    std::thread([send = std::move(send), ends] {
      send(LinkUp{});
      for (;;) {
        while (PENDING.load() > kMaxPending) {
          BACKLOG.store(true);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        BACKLOG.store(readable(ends.in));
        auto frame = qlink::read_frame(ends.in, qlink::Side::player);
        if (!frame) {
          BACKLOG.store(false);
          ends.closed();
          return;
        }
        std::optional<Incoming> event;
        if (frame->kind == 0) {
          auto parsed = parse(frame->body, ends.export_file);
          if (!parsed) {
            ends.fatal(parsed.error());
            return;
          }
          event = std::move(*parsed);
        } else if (frame->kind == 1) {
          event = parse_binary(frame->body);
        }
        if (!event) continue;
        PENDING.fetch_add(1);
        send(std::move(*event));
      }
    }).detach();
  } catch (const std::system_error&) {
    ends.fatal(Fatal{"failed to spawn thread"});
  }
  return Outbox(std::move(queue));
}

}  // namespace player::link
