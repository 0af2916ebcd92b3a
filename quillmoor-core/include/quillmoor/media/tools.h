#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillmoor/base/error.h"
#include "quillmoor/media/ffmpeg.h"
#include "quillmoor/media/seams.h"
#include "quillmoor/fs/dir.h"
#include "quillmoor/runtime/semaphore.h"
#include "quillmoor/fs/work_folder.h"

namespace quillmoor {

class Core;

// How a run's source reaches its tool.
enum class Staging { clone, descriptor, link, copy };

// A source made ready for one run under "media-temp": the run's folder holds
// the single name "input", a clone, a link or a copy of the source, or a
// symbolic link to the descriptor the tool inherits (the open source itself).
// Dropping it removes the folder and gives its copied bytes back to the
// budget; bytes that stay on disk stay counted.
class StagedInput {
 public:
  StagedInput(std::shared_ptr<std::atomic<std::uint64_t>> counter, std::uint64_t reserved,
              std::string_view format, WorkFolder folder);
  Staging staging() const { return staging_; }
  // The descriptor the tool is to inherit, or -1.
  int inherited() const { return inherited_.valid() ? inherited_.fd() : -1; }
  StagedInput(StagedInput&&) noexcept = default;
  StagedInput& operator=(StagedInput&&) = delete;
  ~StagedInput();
  std::string_view format() const { return format_; }
  const std::filesystem::path& folder() const { return folder_->path(); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  std::uint64_t reserved_;
  std::string_view format_;
  std::optional<WorkFolder> folder_;
  Staging staging_ = Staging::copy;
  confined::File inherited_;
  friend class MediaTools;
};

// Where a run's source comes from: a file others may change (copied for the
// run), or one only its caller holds and nobody changes, such as a
// conversion's own work files (linked where the file system allows).
enum class Source { shared, owned };

// Who a run is for: a request that waits for it, or the background probes of
// a listing, which take a run permit only while no request waits for one.
enum class RunFor { request, background };

class ProbeQueue;

// The one runner of ffmpeg and ffprobe. Copies share the permits, the budget
// and the probe cache.
class MediaTools {
 public:
  static constexpr std::size_t kRunPermits = 2;
  static constexpr std::uint64_t kStagingBudget = 10'737'418'240;
  // A source that must be copied and is larger than the whole budget.
  static constexpr Error kTooLargeToStage = Error::invalid("Media file exceeds the 10 GiB staging limit");
  static constexpr std::size_t kCopyChunk = 65'536;
  static constexpr std::size_t kProbeOutputLimit = 1'048'576;
  static constexpr std::size_t kProbeCacheLimit = 10'000;
  // How long a request waits for a run permit that background probes hold:
  // each of their runs ends within the ffprobe time-out.
  static constexpr std::chrono::milliseconds kTurnWait{30'000};
  static constexpr std::size_t kAudioOutputLimit = 25'165'824;
  static constexpr std::size_t kFramesOutputLimit = 33'554'432;
  static constexpr std::size_t kThumbnailOutputLimit = 8'388'608;

  // Creates "media-temp", removes what earlier runs left there that no live
  // run holds, counts the rest against the budget.
  static Result<MediaTools> create(const std::filesystem::path& data_dir,
                                   std::optional<std::filesystem::path> tools_dir, MediaToolSeams seams = {});

  Result<std::filesystem::path> executable(std::string_view tool) const;
  bool available() const;
  const std::filesystem::path& temp_dir() const { return s_->temp_dir; }
  std::uint64_t staged_bytes() const { return s_->staged_bytes->load(); }

  // One of the run permits, for runs that go together and count as one: a
  // probe and the work that starts beside it. Busy when none is free.
  Result<std::shared_ptr<runtime::Permit>> take_permit() const;
  // The same for a request that may wait: when background probes hold a
  // permit, it waits for the next one to come free (ahead of them, at most
  // kTurnWait); when only requests hold them, it is busy at once.
  boost::asio::awaitable<Result<std::shared_ptr<runtime::Permit>>> request_permit() const;
  // A permit for a background probe: waits until one is free and no request
  // waits for it.
  boost::asio::awaitable<std::shared_ptr<runtime::Permit>> background_permit() const;

  // Runs the tool on a staged copy of `file` and gives its standard output,
  // at most `limit` bytes. The file is closed when the run ends. The run
  // takes a permit of its own unless it is given one. `before_input` are
  // options of the input itself (a seek), given before it.
  boost::asio::awaitable<Result<std::string>> process(Core core, std::string origin, std::string token_hash,
                                                      std::string grant_id, std::string media_name, confined::File file,
                                                      std::vector<std::string> operation, std::size_t limit,
                                                      Tool tool, Source source = Source::shared,
                                                      std::shared_ptr<runtime::Permit> permit = {},
                                                      std::vector<std::string> before_input = {}) const;

  // As `process`, its standard output written into the file `out` (borrowed,
  // kept open by the caller until the run ends) as it comes; gives its size.
  boost::asio::awaitable<Result<std::uint64_t>> process_into(Core core, std::string origin, std::string token_hash,
                                                             std::string grant_id, std::string media_name,
                                                             confined::File file, std::vector<std::string> operation,
                                                             std::uint64_t limit, Tool tool, int out,
                                                             Source source = Source::shared,
                                                             std::shared_ptr<runtime::Permit> permit = {},
                                                             std::optional<std::chrono::milliseconds> timeout = {}) const;

  // The cached summary of a media file, or its cached failure when that
  // came of the file itself. Probes of one unchanged file at the same time
  // share one run.
  boost::asio::awaitable<Result<nlohmann::json>> probe(Core core, std::string origin, std::string token_hash,
                                                       std::string media_name, RunFor run_for = RunFor::request) const;
  // What the cache holds for the file now, without a run: nothing when it
  // holds nothing. Blocking (opens the file).
  std::optional<Result<nlohmann::json>> cached_probe(const Core& core, const std::string& origin,
                                                     const std::string& media_name) const;
  // Probes `names` in their order on `executor`, two at a time, after the
  // caller has gone; gives the origin's queue, which a later call for the
  // same origin takes over with its own names.
  std::shared_ptr<ProbeQueue> probe_in_background(const Core& core, const std::string& origin,
                                                  const std::string& token_hash, std::vector<std::string> names,
                                                  const boost::asio::any_io_executor& executor) const;

  enum class AudioForm { transcription, synchronisation };
  // The first `seconds` of the source's sound, mono, in one of the two forms.
  boost::asio::awaitable<Result<std::string>> analysis_audio(Core core, std::string origin, std::string token_hash,
                                                             std::string media_name, double seconds,
                                                             AudioForm form) const;

  // The one ffmpeg run of a frame extraction: JPEG pictures of [start, end]
  // at `fps`, each fitting a `max_width` square, one after another.
  boost::asio::awaitable<Result<std::string>> frames(Core core, std::string origin, std::string token_hash,
                                                     std::string media_name, double fps, double start, double end,
                                                     double max_width) const;

  // The picture shown at `time` (the last frame starting at or before it),
  // through the video filter `fit`, as one JPEG; empty when the tool gives
  // none. The tool seeks to a little before `time` rather than decoding from
  // the start.
  boost::asio::awaitable<Result<std::string>> thumbnail(Core core, std::string origin, std::string token_hash,
                                                        std::string media_name, double time, std::string fit) const;

  // The source's last picture through the video filter `filter`, as one
  // JPEG; empty when the tool gives none. `duration` is the probe's.
  boost::asio::awaitable<Result<std::string>> last_frame(Core core, std::string origin, std::string token_hash,
                                                         std::string media_name, double duration,
                                                         std::string filter) const;

  std::size_t probe_cache_size() const;

  // One proxy build: the source as H.264 of at most 1280x720, every frame a
  // key frame, with AAC sound, as fragmented MP4 of at most 256 MiB written
  // into `out` (borrowed) as it comes; gives its size.
  boost::asio::awaitable<Result<std::uint64_t>> proxy(Core core, std::string origin, std::string token_hash,
                                                      std::string grant_id, std::string media_name,
                                                      confined::File file, int out) const;

  // The H.264 encoder of the configured ffmpeg, asked once with "-encoders";
  // a failed ask is not kept, so the next call asks again.
  boost::asio::awaitable<H264Encoder> h264_encoder() const;
  static constexpr std::size_t kEncoderListLimit = 1'048'576;

  // A wait for a run permit, and a probe under way (the runner's own).
  struct TurnWaiter;
  struct Flight;

 private:
  struct Shared {
    std::filesystem::path temp_dir;
    std::optional<std::filesystem::path> tools_dir;
    runtime::Semaphore permits{kRunPermits};
    std::shared_ptr<std::atomic<std::uint64_t>> staged_bytes;
    // Who waits for a run permit, and how many background probes hold one.
    std::mutex turn_mutex;
    std::size_t background_runs = 0;
    std::deque<std::shared_ptr<TurnWaiter>> request_waiters;
    std::deque<std::shared_ptr<TurnWaiter>> background_waiters;
    // Wakes the first waiting request, else every waiting background probe.
    void wake_next();
    // The probe cache, most recently used first, and the probes under way.
    std::mutex probe_mutex;
    std::list<std::pair<std::string, Result<nlohmann::json>>> probe_cache;
    std::unordered_map<std::string, std::list<std::pair<std::string, Result<nlohmann::json>>>::iterator> probe_index;
    std::map<std::string, std::shared_ptr<Flight>> flights;
    // The looked-up entry, made the most recently used; nothing when absent.
    const Result<nlohmann::json>* cache_find(const std::string& key);
    void cache_put(const std::string& key, Result<nlohmann::json> outcome);
    // Each origin's background probe queue while it has work.
    std::mutex queue_mutex;
    std::map<std::string, std::shared_ptr<ProbeQueue>> queues;
    MediaToolSeams seams;
    std::mutex encoder_mutex;
    std::optional<H264Encoder> encoder;
  };
  // Where a run's standard output goes: into `memory` when set, else into `fd`.
  struct Output {
    std::string* memory;
    int fd;
    std::uint64_t limit;
    std::optional<std::chrono::milliseconds> timeout = {};  // the tool's own when unset
  };
  boost::asio::awaitable<Result<std::uint64_t>> run(Core core, std::string origin, std::string token_hash,
                                                    std::string grant_id, std::string media_name, confined::File file,
                                                    std::vector<std::string> operation, Output output, Tool tool,
                                                    Source source, std::shared_ptr<runtime::Permit> permit,
                                                    std::vector<std::string> before_input = {}) const;
  // Makes `file` ready for the tool without copying it where the system
  // allows: a clone, else the open file itself through an inherited
  // descriptor (an owned source is hard-linked where it can be); nothing when
  // only a copy is left. A few calls, no copy.
  std::optional<Result<StagedInput>> stage_in_place(const Core& core, std::string_view origin,
                                                    std::string_view token_hash, std::string_view grant_id,
                                                    std::string_view format, confined::File& file,
                                                    Source source) const;
  // A private copy of `file`, checking access (and `cancelled`) before each
  // chunk. Blocking.
  Result<StagedInput> stage_copy(const Core& core, std::string_view origin, std::string_view token_hash,
                                 std::string_view grant_id, std::string_view format, confined::File& file,
                                 const std::atomic<bool>* cancelled) const;
  // The key of the probe cache; nothing when the file cannot be measured.
  static std::optional<std::string> probe_key(const std::string& origin, const std::string& grant_id,
                                              const std::string& media_name, int fd);
  std::shared_ptr<runtime::Permit> held_permit(runtime::Permit permit, RunFor run_for) const;
  static boost::asio::awaitable<void> probe_worker(MediaTools tools, Core core, std::shared_ptr<ProbeQueue> queue);
  explicit MediaTools(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

// One origin's background probes: the names still to probe, in order, and
// what became of those whose outcome the cache does not keep.
class ProbeQueue {
 public:
  // Waits until the queue has nothing left to do or `deadline` passes.
  boost::asio::awaitable<void> wait_idle(std::chrono::steady_clock::time_point deadline);
  // The outcome of a name's probe that the cache does not keep (a refusal, a
  // time-out), when this queue probed it.
  std::optional<Error> failure(const std::string& name) const;
  bool idle() const;

 private:
  friend class MediaTools;
  struct Waiter;
  mutable std::mutex mutex_;
  std::string origin_;
  std::string token_hash_;
  std::deque<std::string> names_;
  std::map<std::string, Error> failures_;
  std::size_t workers_ = 0;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  void wake_all();  // under mutex_
};

namespace probe {
// The summary of ffprobe's JSON output.
nlohmann::json summary(const nlohmann::json& output);
}  // namespace probe

}  // namespace quillmoor
