#include "link/link.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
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

// What the Link owns: the queue, the counters, the stop signal and the two
// threads, which touch only this and what they were started with.
struct Threads {
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::atomic<std::uint64_t> pending{0};
  std::atomic<bool> backlog{false};
  // Readable once the reader must end: it waits on this beside its input.
  int stop = -1;
  std::thread writer;
  std::thread reader;

  ~Threads() {
    queue->close();
    if (stop >= 0) {
      const std::uint64_t one = 1;
      while (::write(stop, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
    if (writer.joinable()) writer.join();
    if (reader.joinable()) reader.join();
    if (stop >= 0) ::close(stop);
  }
};

namespace {

// Waits until fd is readable or the stop is; false for the stop. A time-out
// of -1 waits for good; when it passes, the answer is true.
bool wait_readable(int fd, int stop, int timeout_ms) {
  for (;;) {
    pollfd p[2] = {{stop, POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = ::poll(p, fd < 0 ? 1 : 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && (p[0].revents & POLLIN) != 0) return false;
    return true;
  }
}

// One frame, read as qlink::read_frame reads it (exactly what the frame
// needs) but given up when the stop comes; nothing then.
std::optional<std::expected<qlink::Frame, qlink::End>> read_frame_or_stop(int fd, int stop) {
  qlink::FrameDecoder decoder(qlink::Side::player);
  std::string chunk;
  for (;;) {
    auto got = decoder.next();
    if (!got) return std::unexpected(got.error());
    if (*got) return std::move(**got);
    if (!wait_readable(fd, stop, -1)) return std::nullopt;
    const std::size_t want = std::min<std::size_t>(decoder.wanted(), 1 << 16);
    chunk.resize(want);
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(qlink::End::read_error);
    }
    if (n == 0) return std::unexpected(qlink::End::closed);
    decoder.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
}

void write_loop(std::shared_ptr<Queue> queue, int out, std::function<void()> closed) {
  pthread_setname_np(pthread_self(), "link-write");
  while (auto message = queue->pop()) {
    if (!qlink::player_may_send(message->body.size())) continue;
    if (!qlink::write_frame(out, static_cast<qlink::Kind>(message->kind), message->body)) {
      queue->writer_gone();
      closed();
      return;
    }
  }
}

void read_loop(Threads& link, const Sender& send, const Ends& ends) {
  pthread_setname_np(pthread_self(), "link-read");
  send(LinkUp{});
  for (;;) {
    while (link.pending.load() > kMaxPending) {
      link.backlog.store(true);
      if (!wait_readable(-1, link.stop, 5)) return;
    }
    link.backlog.store(readable(ends.in));
    auto frame = read_frame_or_stop(ends.in, link.stop);
    if (!frame) return;
    if (!*frame) {
      link.backlog.store(false);
      ends.closed();
      return;
    }
    std::optional<Incoming> event;
    if ((*frame)->kind == 0) {
      auto parsed = parse((*frame)->body, ends.export_file);
      if (!parsed) {
        ends.fatal(parsed.error());
        return;
      }
      event = std::move(*parsed);
    } else if ((*frame)->kind == 1) {
      event = parse_binary((*frame)->body);
    }
    if (!event) continue;
    link.pending.fetch_add(1);
    send(std::move(*event));
  }
}

}  // namespace

Link::Link(std::unique_ptr<Threads> threads) : threads_(std::move(threads)) {}
Link::Link(Link&&) noexcept = default;

Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    close();
    threads_ = std::move(other.threads_);
  }
  return *this;
}

Link::~Link() { close(); }

void Link::close() { threads_.reset(); }

void Link::event_taken() {
  if (!threads_) return;
  auto n = threads_->pending.load();
  while (n > 0 && !threads_->pending.compare_exchange_weak(n, n - 1)) {
  }
}

std::uint64_t Link::pending() const { return threads_ ? threads_->pending.load() : 0; }
bool Link::backlog() const { return threads_ && threads_->backlog.load(); }

void Link::text(std::string body) {
  if (threads_) threads_->queue->push_wait(Out{0, std::move(body)});
}

void Link::hello(std::string_view gpu) { text(hello_text(gpu)); }
void Link::state(double t, bool playing) { text(state_text(t, playing)); }
void Link::export_progress(std::uint64_t done, std::uint64_t total) { text(progress_text(done, total)); }

void Link::export_done(std::string_view path) {
  text(qlink::write_json(nlohmann::json{{"path", std::string(path)}, {"type", "export-done"}}));
}

void Link::export_failed(std::string_view error) {
  text(qlink::write_json(nlohmann::json{{"error", std::string(error)}, {"type", "export-failed"}}));
}

void Link::binary(const nlohmann::json& header, std::string_view payload) {
  if (threads_) threads_->queue->try_push(Out{1, qlink::write_packet(header, payload)});
}

Link start(Sender send, Ends ends) {
  if (!ends.closed) ends.closed = [send] { send(LinkDown{0}); };
  if (!ends.fatal) {
    ends.fatal = [send](const Fatal& f) {
      std::fprintf(stderr, "%s\n", f.reason.c_str());
      send(LinkDown{1});
    };
  }
  auto threads = std::make_unique<Threads>();
  threads->stop = ::eventfd(0, EFD_CLOEXEC);
  if (threads->stop < 0) {
    ends.fatal(Fatal{"failed to spawn thread"});
    return Link(std::move(threads));
  }
  try {
    threads->writer = std::thread(write_loop, threads->queue, ends.out, ends.closed);
    threads->reader = std::thread([link = threads.get(), send = std::move(send), ends] { read_loop(*link, send, ends); });
  } catch (const std::system_error&) {
    ends.fatal(Fatal{"failed to spawn thread"});
  }
  return Link(std::move(threads));
}

}  // namespace player::link
