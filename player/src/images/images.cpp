/*
 * Keeps decoded stills in a map from path to state, filled by one loader thread. get() enters an
 * unknown path as Pending and queues it; the loader decodes it and replaces the state with the
 * picture or Failed, which later calls to get() read. One mutex guards the queue, the map and the
 * closed flag, and the thread holds its own reference to them.
 */
#include "images/images.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "log.h"

namespace player::images {

Images::Images(Load decode) : shared_(std::make_shared<Shared>()) {
  shared_->decode = std::move(decode);
  try {
    thread_ = std::thread(&Images::loader, shared_);
  } catch (const std::system_error&) {
    std::fprintf(stderr, "image-thread\n");
    ::_exit(1);
  }
}

Images::~Images() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  shared_->wake.notify_all();
  // A decode in progress finishes first; the loader looks at nothing more.
  thread_.join();
}

void Images::loader(std::shared_ptr<Shared> shared) {
  pthread_setname_np(pthread_self(), "images");
  while (true) {
    std::filesystem::path path;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->closed || !shared->queue.empty(); });
      if (shared->closed) return;
      path = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    // Decoded with the lock released, so get() and pending() don't wait for a slow file.
    auto picture = shared->decode(path);
    if (!picture) log::main().warn("afbeelding {}: {}", path.string(), picture.error());
    std::lock_guard lock(shared->mutex);
    if (picture) {
      shared->states[path] = SharedRgba(std::make_shared<const Rgba>(std::move(*picture)));
    } else {
      // The failure stays in the map: get() finds the path, returns nothing and doesn't queue the
      // file again.
      shared->states[path] = Failed{};
    }
  }
}

std::optional<SharedRgba> Images::get(const std::filesystem::path& path) {
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->states.find(path);
  if (it == shared_->states.end()) {
    // Refused while the queue is full: not entered, so asked again later.
    if (shared_->queue.size() >= kQueueRoom) return std::nullopt;
    // Entered before the loader can answer, so a second get() finds Pending and doesn't queue the
    // path twice.
    shared_->states.emplace(path, Pending{});
    shared_->queue.push_back(path);
    shared_->wake.notify_one();
    return std::nullopt;
  }
  if (const auto* ready = std::get_if<SharedRgba>(&it->second)) return *ready;
  return std::nullopt;
}

bool Images::pending() const {
  std::lock_guard lock(shared_->mutex);
  for (const auto& [path, state] : shared_->states)
    if (std::holds_alternative<Pending>(state)) return true;
  return false;
}

}  // namespace player::images
