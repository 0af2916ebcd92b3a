#pragma once

// The media services' seams for tests, apart from the services themselves so
// that a test that only opens a core needs neither's header.

#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include "quillmoor/media/ffmpeg.h"

namespace quillmoor {

// Seams for tests: production code always uses the defaults.
struct MediaToolSeams {
  std::chrono::milliseconds ffprobe_timeout{30'000};
  std::chrono::milliseconds ffmpeg_timeout{120'000};
  std::chrono::milliseconds encoder_list_timeout{30'000};
  // Stages every shared source as a whole copy, as on a system that offers
  // neither clones nor inherited descriptors.
  bool copy_only = false;
  // Told of every tool run as it starts.
  std::function<void(Tool)> started;
  // Summaries the probe cache keeps before it forgets the least recently used.
  std::size_t probe_cache_limit = 10'000;
};

// Seams for tests: production code always uses the defaults.
struct ProxySeams {
  std::chrono::milliseconds queue_timeout{600'000};
  // Where the table work runs; empty means the app's blocking pool.
  boost::asio::any_io_executor blocking;
};

}  // namespace quillmoor
