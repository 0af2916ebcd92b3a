#pragma once

// The proxy cache: lighter MP4 copies of a page's media, built one at a time
// in the background and kept in a private folder for the life of the app.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillmoor/base/clock.h"
#include "quillmoor/base/error.h"
#include "quillmoor/fs/dir.h"
#include "quillmoor/fs/work_folder.h"
#include "quillmoor/grants/open_media.h"
#include "quillmoor/media/ffmpeg.h"
#include "quillmoor/media/seams.h"
#include "quillmoor/runtime/queue_semaphore.h"

namespace quillmoor {

class Core;

namespace proxy {

// The revision of an open source: the SHA-256 of "size:mtime-in-nanoseconds".
// Only the metadata counts; the file's position and content are untouched.
// A file whose times cannot be read, or lie before 1970, is refused.
Result<std::string> version(const confined::File& file);

// A proxy's video rate and key-frame interval for a clip of `duration`
// seconds: 8 Mbit/s with every frame a key frame while that fits the output
// limit, else a key frame every 12 frames at the rate that fits.
struct Rate {
  std::uint64_t video_bps = 8'000'000;
  unsigned keyframe_interval = 1;
};
Rate rate_for(double duration);

// The ffmpeg operation of one proxy build with `encoder` at `rate`.
std::vector<std::string> build_arguments(H264Encoder encoder, Rate rate = {});

// A finished proxy file, shared by the table and every reader. The last
// holder removes the file; bytes it cannot remove stay counted as stranded.
class Asset {
 public:
  Asset(std::string name, confined::Dir dir, std::shared_ptr<std::atomic<std::uint64_t>> stranded,
        std::uint64_t size)
      : name_(std::move(name)), dir_(std::move(dir)), stranded_(std::move(stranded)), size_(size) {}
  Asset(const Asset&) = delete;
  Asset& operator=(const Asset&) = delete;
  ~Asset();

  const std::string& name() const { return name_; }
  std::uint64_t size() const { return size_; }

 private:
  std::string name_;
  confined::Dir dir_;
  std::shared_ptr<std::atomic<std::uint64_t>> stranded_;
  std::uint64_t size_;
};

enum class State { pending, building, ready, error };
std::string_view state_text(State state);

// One proxy request.
struct Job {
  std::string id;          // 64 lowercase hex digits; names the file and the URL
  std::string origin;
  std::string token_hash;  // the caller's, at the time of the request
  std::string grant_id;
  std::string file;        // the media name as the page sent it
  std::string version;     // the source's revision at the time of the request
  MonoTime last_use;
  State state = State::pending;
  std::optional<std::string> error;  // only in `error`
  std::shared_ptr<Asset> asset;      // only in `ready`

  // {"error", "progress", "state", "url"}.
  nlohmann::json response() const;
};

}  // namespace proxy

// The one proxy cache of the app. Copies share the table, the folder and the
// counters. The table lock is always taken before the core's state mutex,
// and every call that takes it blocks: callers run them on the blocking pool.
class Proxies {
 public:
  static constexpr std::uint64_t kBudget = 1'073'741'824;
  static constexpr std::size_t kTableSize = 128;
  static constexpr std::size_t kActiveJobs = 32;
  static constexpr std::size_t kOutputLimit = 268'435'456;

  // Creates "proxy-cache", clears what crashed runs left there, counts the
  // rest against the budget, and makes this run's own folder inside it.
  static Result<Proxies> create(const std::filesystem::path& data_dir, ProxySeams seams = {});

  // Asks for the proxy of a media name the origin may read. A new job gets
  // a build task on the calling executor; nothing waits for the build.
  boost::asio::awaitable<Result<nlohmann::json>> start(Core core, std::string origin, std::string token_hash,
                                                       std::string name) const;

  // {"active", "files", "queued", "summary"} of the origin's jobs whose
  // source is unchanged and reachable.
  nlohmann::json status(const Core& core, std::string_view origin) const;
  // {"bytes", "count"} of the origin's finished proxies.
  nlohmann::json info(std::string_view origin) const;
  // Removes the origin's finished proxies that nobody reads: {"deleted", "ok"}.
  Result<nlohmann::json> clear(std::string_view origin) const;
  // The proxy road of Core::open_media: a ready proxy of this origin whose
  // source is unchanged. Every refusal is 403.
  Result<OpenedMedia> open(const Core& core, std::string_view origin, std::string_view name) const;
  // Whether the job's source still opens through its grant with its revision.
  static bool fresh(const Core& core, const proxy::Job& job);
  // Files one build's result into its job (the build task, on the blocking
  // pool): the flushed file `written` of `length` bytes in the cache's
  // folder takes the job's file name. Whether the job took the file; if not,
  // it is the caller's to remove.
  bool complete(const Core& core, const std::string& key, Result<std::uint64_t> length,
                std::string_view written) const;

  std::uint64_t found_bytes() const { return s_->found_bytes; }
  const std::filesystem::path& folder() const { return s_->folder->path(); }

 private:
  struct Shared {
    // Declared first so that it goes last, after every file in it.
    std::optional<WorkFolder> folder;
    confined::Dir dir;
    std::mutex mutex;
    std::map<std::string, proxy::Job> jobs;
    runtime::QueueSemaphore slot{1};
    std::shared_ptr<std::atomic<std::uint64_t>> stranded = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t found_bytes = 0;
    std::uint64_t limit_bytes = kBudget;
    ProxySeams seams;
  };
  struct Build;
  explicit Proxies(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  boost::asio::any_io_executor blocking() const;
  // The table part of `start`; a new job's build task goes to `tasks`.
  Result<nlohmann::json> admit(const Core& core, const std::string& origin, const std::string& token_hash,
                               const std::string& name, const boost::asio::any_io_executor& tasks) const;
  // A task of its own: it keeps its own copy of the cache.
  static boost::asio::awaitable<void> build(Proxies self, Core core, Build build);
  // Ends the build's job with `message` while it is pending or building; a
  // job that has left the table or been filed stays as it is.
  void end_job(const std::string& key, const std::string& id, std::string_view message) const;
  boost::asio::awaitable<void> fail_job(const Build& build, std::string message) const;
  std::shared_ptr<Shared> s_;
};

}  // namespace quillmoor
