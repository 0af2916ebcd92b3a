#include "quillmoor/player/staging.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "quillmoor/grants/staged_write.h"
#include "quillmoor/media/ffmpeg.h"
#include "quillmoor/media/proxy.h"
#include "quillmoor/runtime/done_signal.h"
#include "strandel/text/encoding.h"

namespace quillmoor::player {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::ordered_json;

constexpr Error kTimedOut = Error::invalid("Media preparation timed out");
constexpr Error kTooMany = Error::invalid("Too many player sources");
constexpr Error kQuota = Error::invalid("Player staging quota exceeded");
constexpr Error kChanged = Error::invalid("Source changed");

// Who decides a copy's outcome: the copying thread when it finishes first,
// or the waiting side when it stops waiting (time-out, end of session).
enum Claim : int { running, finished, abandoned };

// One source's copy on the blocking pool. The copying thread owns it with the
// waiting side; whichever lets go last frees it.
struct CopyJob {
  std::optional<Core> core;
  std::string origin;
  std::string token_hash;
  std::string grant_id;
  confined::File source;
  std::shared_ptr<const void> asset;  // a proxy's hold, kept until the copy ends
  confined::Dir folder;
  std::string name;
  std::uint64_t size = 0;
  MonoTime deadline;
  std::function<void(std::uint64_t)> after_chunk;
  std::atomic<int> claim{running};
  Status result;
  runtime::DoneLink done;
};

// Marks the copy abandoned when the waiting frame goes away before it ends.
struct AbandonOnDrop {
  std::shared_ptr<CopyJob> job;
  ~AbandonOnDrop() {
    if (!job) return;
    int expected = running;
    job->claim.compare_exchange_strong(expected, abandoned);
  }
};

bool write_all(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Exactly `size` bytes, checking before each chunk that the session still
// waits, that the time is not up and that the caller may still read the
// source. On every failure the partial file is removed.
Status copy(CopyJob& job) {
  auto out = job.folder.open_beneath(job.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666, true);
  if (!out) return fail(Error::storage());
  Staged partial(job.folder, job.name);
  std::vector<char> buffer;
  std::uint64_t copied = 0;
  std::uint64_t chunks = 0;
  bool in_kernel = true;
  while (copied < job.size) {
    if (job.claim.load() == abandoned || job.core->clock().now() >= job.deadline) return fail(kTimedOut);
    if (!job.core->media_authorized(job.origin, job.token_hash, job.grant_id)) return fail(Error::access_denied());
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(Staging::kChunk, job.size - copied));
    ssize_t n = -1;
    if (in_kernel) {
      // The kernel copies without the bytes passing through here; where it
      // cannot (another file system, an old kernel) the plain copy takes over,
      // which also tells a failed read from a failed write.
      auto in_offset = static_cast<off_t>(copied);
      auto out_offset = static_cast<off_t>(copied);
      do {
        n = ::copy_file_range(job.source.fd(), &in_offset, out->fd(), &out_offset, want, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) in_kernel = false;
    }
    if (!in_kernel) {
      buffer.resize(Staging::kChunk);
      do {
        n = ::pread(job.source.fd(), buffer.data(), want, static_cast<off_t>(copied));
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail(Error::access_denied());
      if (n > 0 && !write_all(out->fd(), buffer.data(), static_cast<std::size_t>(n), copied))
        return fail(Error::storage());
    }
    if (n == 0) return fail(kChanged);
    copied += static_cast<std::uint64_t>(n);
    if (job.after_chunk) job.after_chunk(++chunks);
  }
  if (out->close() != 0) return fail(Error::storage());
  // A waiting side that gave up meanwhile does not enter the file: it goes.
  int expected = running;
  if (!job.claim.compare_exchange_strong(expected, finished)) return fail(kTimedOut);
  partial.forget();
  return {};
}

// The staged name as the source itself, where the session folder's file
// system allows it: a clone (a snapshot that shares the source's blocks),
// else a second name of the very file opened inside the grant. The player
// only reads what it is given, so neither lets it change the user's file, and
// the folder's removal takes only the name. Nothing is copied either way.
bool stage_in_place(const confined::Dir& folder, const std::string& name, const confined::File& source) {
  if (auto out = folder.open_beneath(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666, true)) {
    if (::ioctl(out->fd(), FICLONE, source.fd()) == 0 && out->close() == 0) return true;
    folder.unlink(name);
  }
  // The descriptor's entry names the open file itself, not a path resolved
  // again; an unprivileged process may link it (unlike AT_EMPTY_PATH).
  const std::string from = "/proc/self/fd/" + std::to_string(source.fd());
  return ::linkat(AT_FDCWD, from.c_str(), folder.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// The lower-case extension of the name's last segment (the format check has
// already made sure there is one).
std::string lower_extension(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return strandel::text::ascii_lower(name.substr(name.rfind('.') + 1));
}

}  // namespace

Result<Staging> Staging::create(const std::filesystem::path& folder, std::uint64_t existing,
                                asio::any_io_executor pool, StagingSeams seams) {
  auto dir = confined::Dir::open_exact(folder);
  if (!dir) return fail(Error::storage());
  const std::uint64_t budget =
      existing > std::numeric_limits<std::uint64_t>::max() - kSessionReserve ? std::numeric_limits<std::uint64_t>::max()
                                                                              : existing + kSessionReserve;
  return Staging(std::move(*dir), budget, std::move(pool), std::move(seams));
}

std::optional<std::string> Staging::page_name_in(std::string_view text) const {
  for (const auto& [staged, page] : page_names_)
    if (text.find(staged) != std::string_view::npos) return page;
  return std::nullopt;
}

bool Staging::authorized(const Core& core, std::string_view origin, std::string_view token_hash) const {
  return std::all_of(grants_.begin(), grants_.end(),
                     [&](const std::string& id) { return core.media_authorized(origin, token_hash, id); });
}

asio::awaitable<Result<std::string>> Staging::stage_one(const Core& core, const std::string& origin,
                                                      const std::string& token_hash, const std::string& name,
                                                      MonoTime deadline, asio::steady_timer& bound) {
  auto opened = core.open_media(origin, name);
  if (!opened) co_return fail(opened.error());
  auto version = proxy::version(opened->file);
  if (!version) co_return fail(version.error());
  const std::string key = security::hash(opened->grant_id + ":" + name + ":" + *version);
  grants_.insert(opened->grant_id);
  if (auto known = staged_.find(key); known != staged_.end()) co_return known->second;
  if (staged_.size() >= kMaxSources) co_return fail(kTooMany);
  if (auto format = input_format(name); !format) co_return fail(format.error());
  std::string staged_name = key + "." + lower_extension(name);

  struct stat st{};
  if (::fstat(opened->file.fd(), &st) != 0) co_return fail(Error::access_denied());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!seams_.copy_only || !seams_.copy_only()) {
    if (!core.media_authorized(origin, token_hash, opened->grant_id)) co_return fail(Error::access_denied());
    // Only what is really copied counts against the budget.
    if (stage_in_place(folder_, staged_name, opened->file)) {
      staged_.emplace(key, staged_name);
      page_names_.emplace(staged_name, name);
      co_return staged_name;
    }
  }
  if (size > kBudget || budget_ > kBudget - size) co_return fail(kQuota);
  budget_ += size;

  auto job = std::make_shared<CopyJob>();
  runtime::DoneWait done(co_await asio::this_coro::executor, job->done);
  job->core.emplace(core);
  job->origin = origin;
  job->token_hash = token_hash;
  job->grant_id = opened->grant_id;
  job->source = std::move(opened->file);
  job->asset = std::move(opened->asset);
  job->folder = folder_;
  job->name = staged_name;
  job->size = size;
  job->deadline = deadline;
  job->after_chunk = seams_.after_chunk;
  asio::post(pool_, [job] {
    job->result = copy(*job);
    job->source.close();
    job->asset.reset();
    job->done.fire();
  });

  AbandonOnDrop abandon_on_drop{job};
  auto woke = co_await (done.wait() || bound.async_wait(asio::use_awaitable));
  if (woke.index() == 1) {
    int expected = running;
    if (job->claim.compare_exchange_strong(expected, abandoned)) {
      // The copying thread removes its partial file when it sees this.
      budget_ -= size;
      co_return fail(kTimedOut);
    }
    // The copy claimed its file just as the time ran out: only a whole copy
    // claims it, so it counts as staged.
  } else if (!job->result) {
    budget_ -= size;
    co_return fail(job->result.error());
  }
  staged_.emplace(key, staged_name);
  page_names_.emplace(staged_name, name);
  co_return staged_name;
}

namespace {

// Whether a failure of staging one source is the source's own, which the
// page is told the name of: not the session's limits, its clock or access.
bool source_failure(const Error& error) {
  return error.status != 403 && error != kTooMany && error != kQuota && error != kTimedOut;
}

}  // namespace

asio::awaitable<Status> stage_project(Core core, std::string origin, std::string token_hash, Staging& staging,
                                      Json& project, std::string* failed) {
  const MonoTime deadline = core.clock().now() + Staging::kTimeout;
  // The core's clock decides between chunks; this timer is the bound in real
  // time for a copy that stalls inside one read.
  asio::steady_timer bound(co_await asio::this_coro::executor, Staging::kTimeout);

  project["strandelMediaSources"] = nullptr;
  auto timeline = project.find("timeline");
  if (timeline == project.end() || !timeline->is_object()) co_return Status{};
  auto tracks = timeline->find("tracks");
  if (tracks == timeline->end() || !tracks->is_array()) co_return Status{};

  for (auto& track : *tracks) {
    if (!track.is_object()) continue;
    auto clips = track.find("clips");
    if (clips == track.end() || !clips->is_array()) continue;
    for (auto& clip : *clips) {
      if (!clip.is_object()) continue;
      auto file = clip.find("file");
      if (file == clip.end() || !file->is_string() || file->get_ref<const std::string&>().empty()) continue;
      if (core.clock().now() >= deadline) co_return fail(kTimedOut);
      auto staged = co_await staging.stage_one(core, origin, token_hash, file->get<std::string>(), deadline, bound);
      if (!staged) {
        if (failed && source_failure(staged.error())) *failed = file->get<std::string>();
        co_return fail(staged.error());
      }
      *file = std::move(*staged);
    }
  }
  co_return Status{};
}

}  // namespace quillmoor::player
