/*
 * Stores the PNG frames of composition sets and hands out decoded pictures for a clip at a given
 * time. begin ties a clip to a set, and frame and end fill that set. get queues decode jobs for
 * the frames around the wanted time, the decoder thread answers through a second queue, and poll
 * moves the answers into the cache that get reads. The maps have no lock, so calls on one Comps
 * must not overlap; only the two queues cross threads. A snapshot shares the PNG bytes but decodes
 * in the calling thread.
 */
#include "comps/comps.h"

#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <system_error>

#include "log.h"

namespace player::comps {
namespace {

std::string label(const std::string& key, std::uint32_t index) { return key + "#" + std::to_string(index); }

// The span only borrows: png must be non-null and outlive it.
std::span<const std::uint8_t> bytes_of(const Png& png) {
  return {reinterpret_cast<const std::uint8_t*>(png->data()), png->size()};
}

// The newest arrived frame at or below the index for t.
std::optional<std::uint32_t> arrived_at(const Set& set, double t) {
  const auto index = frame_index(set, t);
  if (!index) return std::nullopt;
  // Walks back over frames still to come: with 0 to 4 and 8 arrived, index 7 gives 4.
  for (std::int64_t i = *index; i >= 0; --i)
    if (set.frames[std::size_t(i)]) return std::uint32_t(i);
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> frame_index(const Set& set, double t) {
  if (set.frames.empty()) return std::nullopt;
  // The small addition makes up for rounding: 0.29 s at 100 fps multiplies to 28.999999999999996,
  // which must floor to 29, not 28.
  const double i = std::floor(std::max(t, 0.0) * set.fps + 1e-6);
  const double last = double(set.frames.size() - 1);
  return std::uint32_t(std::min(i, last));
}

Comps::Comps()
    : jobs_(std::make_shared<Bounded<Job>>(kQueue)), results_(std::make_shared<Bounded<Result>>(kQueue)) {
  try {
    thread_ = std::thread(&Comps::decoder, jobs_, results_);
  } catch (const std::system_error&) {
    std::fprintf(stderr, "comp-thread\n");
    ::_exit(1);
  }
}

Comps::~Comps() {
  // Both queues close before the join. The first ends a wait for jobs, the second frees a thread
  // blocked on a full result queue, which poll would no longer empty.
  jobs_->close();
  results_->close();
  thread_.join();
}

void Comps::decoder(std::shared_ptr<Bounded<Job>> jobs, std::shared_ptr<Bounded<Result>> results) {
  pthread_setname_np(pthread_self(), "comp-decode");
  while (auto job = jobs->pop()) {
    results->push(Result{job->key, decode_png(bytes_of(job->png))});
  }
}

// cache_ and order_ lose the key together, since poll evicts by walking order_.
void Comps::drop_set(const std::string& key) {
  sets_.erase(key);
  std::erase_if(cache_, [&](const auto& entry) { return entry.first.first == key; });
  std::erase_if(order_, [&](const FrameKey& k) { return k.first == key; });
}

void Comps::begin(const std::string& clip_id, const std::string& key, std::uint64_t count, double fps) {
  std::optional<std::string> before;
  if (auto it = clips_.find(clip_id); it != clips_.end()) before = it->second;
  // Stored before the scan below, so this clip no longer counts as a user of its former key.
  clips_[clip_id] = key;
  if (before && *before != key) {
    bool shown = false;
    for (const auto& [clip, k] : clips_) shown = shown || k == *before;
    if (!shown) drop_set(*before);
  }
  // A known key keeps its frames and fps, so clips can share a set and a repeated begin loses
  // nothing.
  if (!sets_.count(key)) {
    Set set;
    set.frames.resize(std::size_t(std::min(count, kMaxFrames)));
    // NaN needs its own test, because std::max(NaN, 1.0) returns NaN.
    set.fps = std::isnan(fps) ? 1.0 : std::max(fps, 1.0);
    sets_.emplace(key, std::move(set));
  }
}

void Comps::frame(const std::string& key, std::uint64_t index, std::string bytes) {
  auto it = sets_.find(key);
  if (it == sets_.end() || index >= it->second.frames.size()) return;
  it->second.frames[std::size_t(index)] = std::make_shared<const std::string>(std::move(bytes));
}

void Comps::end(const std::string& key) {
  if (auto it = sets_.find(key); it != sets_.end()) it->second.complete = true;
}

void Comps::poll() {
  while (auto result = results_->try_pop()) {
    // Cleared for failed decodes too, or pending() would stay true.
    in_flight_.erase(result->key);
    if (!result->picture) {
      log::main().warn("compositie-frame {}#{}: {}", result->key.first, result->key.second, result->picture.error());
      continue;
    }
    cache_[result->key] = std::make_shared<const Rgba>(std::move(*result->picture));
    order_.push_back(result->key);
    // Evicts in order of arrival, not of use: the 25th picture pushes out the first.
    while (order_.size() > kCache) {
      cache_.erase(order_.front());
      order_.pop_front();
    }
  }
}

std::optional<Shown> Comps::get(const std::string& clip_id, double t) {
  const auto clip = clips_.find(clip_id);
  if (clip == clips_.end()) return std::nullopt;
  const auto found = sets_.find(clip->second);
  if (found == sets_.end()) return std::nullopt;
  const std::string& key = clip->second;
  const Set& set = found->second;
  const auto u = arrived_at(set, t);
  if (!u) return std::nullopt;

  std::vector<std::uint32_t> candidates = {*u};
  const auto index = *frame_index(set, t);
  // Starts after index, not after *u, as the slots between them are empty. If index is 10 and only
  // 9, 11 and 12 have arrived, the candidates are 9, 11, 12.
  for (std::size_t i = std::size_t(index) + 1; i < set.frames.size() && candidates.size() < 9; ++i)
    if (set.frames[i]) candidates.push_back(std::uint32_t(i));
  for (const auto c : candidates) {
    FrameKey k{key, c};
    if (cache_.count(k) || in_flight_.count(k)) continue;
    // Marked first and unmarked when the queue is full, so a later get asks again.
    in_flight_.insert(k);
    if (!jobs_->try_push(Job{k, set.frames[c]})) in_flight_.erase(k);
  }

  // Until the wanted picture is decoded, the nearest earlier one in the cache stands in. Empty
  // slots do not count towards the eight looked at.
  std::size_t looked = 0;
  for (std::int64_t i = *u; i >= 0 && looked < 8; --i) {
    if (!set.frames[std::size_t(i)]) continue;
    ++looked;
    if (auto hit = cache_.find({key, std::uint32_t(i)}); hit != cache_.end())
      return Shown{label(key, std::uint32_t(i)), hit->second};
  }
  return std::nullopt;
}

std::pair<std::uint64_t, std::uint64_t> Comps::progress() const {
  std::uint64_t received = 0, total = 0;
  for (const auto& [key, set] : sets_) {
    total += set.frames.size();
    // An ended set counts in full, even with slots that never arrived, so progress can reach its
    // total.
    if (set.complete) {
      received += set.frames.size();
    } else {
      for (const auto& f : set.frames) received += f != nullptr;
    }
  }
  return {received, total};
}

CompSnapshot Comps::snapshot() const {
  CompSnapshot s;
  s.clips_ = clips_;
  // Copying a Set copies pointers, not PNG bytes. A later Comps::frame replaces the pointer in the
  // live set alone.
  for (const auto& [clip, key] : clips_) {
    if (auto it = sets_.find(key); it != sets_.end()) s.sets_.emplace(key, it->second);
  }
  return s;
}

std::optional<Shown> CompSnapshot::frame(const std::string& clip_id, double t) {
  const auto clip = clips_.find(clip_id);
  if (clip == clips_.end()) return std::nullopt;
  const auto found = sets_.find(clip->second);
  if (found == sets_.end()) return std::nullopt;
  const auto u = arrived_at(found->second, t);
  if (!u) return std::nullopt;
  auto name = label(clip->second, *u);
  // Neighbouring output frames often share a picture: a 10 fps set in a 30 fps export is decoded
  // once for three frames.
  if (memo_ && memo_->label == name) return memo_;
  auto picture = decode_png(bytes_of(found->second.frames[*u]));
  if (!picture) {
    log::main().warn("compositie {}: {}", name, picture.error());
    return std::nullopt;
  }
  memo_ = Shown{std::move(name), std::make_shared<const Rgba>(std::move(*picture))};
  return memo_;
}

bool CompSnapshot::complete() const {
  for (const auto& [key, set] : sets_) {
    // A set passes once ended, or without that when its slots are all filled.
    if (set.complete) continue;
    for (const auto& f : set.frames)
      if (!f) return false;
  }
  return true;
}

}  // namespace player::comps
