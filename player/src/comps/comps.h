#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "images/rgba.h"

// Composition frame sets: PNG frames the page renders and sends, decoded
// on the "comp-decode" thread shortly before they are shown.
namespace player::comps {

using images::Rgba;
using images::SharedRgba;
using Png = std::shared_ptr<const std::string>;
using FrameKey = std::pair<std::string, std::uint32_t>;

inline constexpr std::uint64_t kMaxFrames = 100'000;
inline constexpr std::size_t kQueue = 8;
inline constexpr std::size_t kCache = 24;
// A decoded PNG may hold at most this much: 512 MiB.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull << 20;

// Decodes PNG bytes to straight-alpha RGBA; the decoded size is checked
// against the limit before anything is allocated for it.
std::expected<Rgba, std::string> decode_png(std::span<const std::uint8_t> bytes);

struct Set {
  std::vector<Png> frames;  // empty until arrived
  double fps = 1;
  bool complete = false;
};

// The frame of a set shown at t seconds into the clip; none for an empty set.
std::optional<std::uint32_t> frame_index(const Set& set, double t);

struct Shown {
  std::string label;  // "{key}#{index}"
  SharedRgba picture;
};

// A frozen copy for one export, decoding on the export's own thread.
class CompSnapshot {
 public:
  std::optional<Shown> frame(const std::string& clip_id, double t);
  bool complete() const;

 private:
  friend class Comps;
  std::map<std::string, std::string> clips_;
  std::map<std::string, Set> sets_;
  std::optional<Shown> memo_;
};

// A queue of at most `capacity` items between two threads.
template <typename T>
class Bounded {
 public:
  explicit Bounded(std::size_t capacity) : capacity_(capacity) {}
  bool try_push(T item) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    wake_.notify_all();
    return true;
  }
  // Waits for room; false once closed.
  bool push(T item) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    wake_.notify_all();
    return true;
  }
  // Waits for an item; nothing once closed.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    return take(lock);
  }
  std::optional<T> try_pop() {
    std::unique_lock lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return take(lock);
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_.notify_all();
  }

 private:
  T take(std::unique_lock<std::mutex>&) {
    T item = std::move(items_.front());
    items_.pop_front();
    wake_.notify_all();
    return item;
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

class Comps {
 public:
  // Starts "comp-decode"; the player stops when it cannot.
  Comps();
  ~Comps();
  Comps(const Comps&) = delete;
  Comps& operator=(const Comps&) = delete;

  void begin(const std::string& clip_id, const std::string& key, std::uint64_t count, double fps);
  void frame(const std::string& key, std::uint64_t index, std::string bytes);
  void end(const std::string& key);
  // Takes the decoded pictures; once per drawn frame.
  void poll();
  std::optional<Shown> get(const std::string& clip_id, double t);
  // Whether pictures asked for are still being decoded.
  bool pending() const { return !in_flight_.empty(); }
  std::pair<std::uint64_t, std::uint64_t> progress() const;
  // Whether a frame set was announced for this clip.
  bool has_set(const std::string& clip_id) const { return clips_.count(clip_id) != 0; }
  CompSnapshot snapshot() const;

  // For tests: whether (key, index) is decoded and waiting in the cache.
  bool cached(const std::string& key, std::uint32_t index) const { return cache_.count({key, index}) != 0; }

 private:
  struct Job {
    FrameKey key;
    Png png;
  };
  struct Result {
    FrameKey key;
    std::expected<Rgba, std::string> picture;
  };
  static void decoder(std::shared_ptr<Bounded<Job>> jobs, std::shared_ptr<Bounded<Result>> results);
  void drop_set(const std::string& key);

  std::shared_ptr<Bounded<Job>> jobs_;
  std::shared_ptr<Bounded<Result>> results_;
  std::deque<FrameKey> order_;
  std::map<std::string, std::string> clips_;
  std::map<std::string, Set> sets_;
  std::map<FrameKey, SharedRgba> cache_;
  std::set<FrameKey> in_flight_;
  std::thread thread_;
};

}  // namespace player::comps
