#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillmoor/base/error.h"
#include "quillmoor/player/wire.h"
#include "quillmoor/runtime/semaphore.h"
#include "quillmoor/runtime/watched.h"

namespace quillmoor {
class Core;
}

// Headless render jobs: a page posts a project and polls the job while the
// app drives a native session in its place and publishes the export.
namespace quillmoor::render {

inline constexpr std::size_t kMaxJobs = 64;

// The native session a job's driver joins in a page's place, with the
// token's hash already checked: the one a page's socket runs.
using SessionRun = std::function<boost::asio::awaitable<void>(Core core, std::string origin,
                                                              std::optional<std::string> token_hash,
                                                              player::Wire& wire)>;
inline constexpr auto kDeadline = std::chrono::seconds(1900);
inline constexpr std::size_t kNameMax = 100;  // characters, not bytes
inline constexpr std::size_t kIdLength = 24;

// Set once by a cancel request; the job task watches it.
struct CancelSignal {
  std::atomic<bool> set{false};
  runtime::Revision changes;
  void raise() {
    set.store(true);
    changes.bump();
  }
};

struct Job {
  enum class Status { rendering, done, error, cancelled };
  std::string origin;
  std::string token_hash;
  std::chrono::steady_clock::time_point started;
  std::uint64_t sequence = 0;  // orders jobs registered at the same instant
  Status status = Status::rendering;
  std::optional<std::string> error;
  std::shared_ptr<CancelSignal> cancel;
  double progress = 0;
  double total_duration = 0;
};

// The app-wide registry of render jobs and the one render permit. Copies
// share everything.
class Renders {
 public:
  Renders();
  // A shorter deadline for every job's driver; tests only.
  explicit Renders(std::chrono::steady_clock::duration deadline);

  // Checks the body of POST "/render", registers the job and starts its
  // task, `session` with its driver, on a strand of `executor`'s runtime:
  // {"filename","jobId","totalDuration"}.
  Result<nlohmann::json> start(const Core& core, std::string_view origin, std::string_view token_hash,
                               const nlohmann::ordered_json& body, const boost::asio::any_io_executor& executor,
                               SessionRun session) const;

  // GET (the job's state) or DELETE (`cancel`, {"ok":true}) of "/render/" + `id`;
  // 403 unless the job is the caller's.
  Result<nlohmann::json> status(std::string_view origin, std::string_view token_hash, std::string_view id,
                                bool cancel) const;

  // The render permit; only tried.
  const runtime::Semaphore& permit() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace quillmoor::render
