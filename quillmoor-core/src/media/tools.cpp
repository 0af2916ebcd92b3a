#include "quillmoor/media/tools.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillmoor/core/core.h"
#include "quillmoor/fs/write.h"
#include "quillmoor/process/child.h"
#include "quillmoor/runtime/done_signal.h"
#include "quillmoor/runtime/watched.h"

namespace quillmoor {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr Error kTimedOut = Error::invalid("Media process timed out");
constexpr Error kCancelled = Error::invalid("Media request cancelled");
constexpr Error kFailed = Error::invalid("Media process failed");
constexpr Error kTooLarge = MediaTools::kTooLargeToStage;

// A clone of `file` as `name`, sharing its blocks, where the file system
// offers it (the same file system, and one that clones); nothing is copied.
bool staged_clone(const std::filesystem::path& name, const confined::File& file) {
  confined::File out(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out) return false;
  if (::ioctl(out.fd(), FICLONE, file.fd()) == 0 && out.close() == 0) return true;
  out.close();
  ::unlink(name.c_str());
  return false;
}

// Whether "/dev/fd/N" opens the file behind descriptor N anew (Linux's /proc).
bool descriptors_reopen() {
  static const bool reopen = ::access("/proc/self/fd", R_OK | X_OK) == 0 && ::access("/dev/fd", F_OK) == 0;
  return reopen;
}

// Reserves `size` bytes of the staging budget; false when they do not fit.
bool reserve(std::atomic<std::uint64_t>& counter, std::uint64_t size) {
  std::uint64_t current = counter.load();
  for (;;) {
    if (size > MediaTools::kStagingBudget || current > MediaTools::kStagingBudget - size) return false;
    if (counter.compare_exchange_weak(current, current + size)) return true;
  }
}

// The tool's work: its output to the end (into memory or a file, at most
// limit + 1 bytes), then its exit.
asio::awaitable<Result<std::uint64_t>> run_tool(process::Child& child, std::string* memory, int fd,
                                                std::uint64_t limit) {
  std::expected<std::uint64_t, process::ReadError> size;
  if (memory != nullptr) {
    auto out = co_await child.read_stdout(static_cast<std::size_t>(limit));
    if (out) *memory = std::move(*out);
    size = out ? std::expected<std::uint64_t, process::ReadError>(memory->size()) : std::unexpected(out.error());
  } else {
    size = co_await child.read_stdout_into(fd, limit);
  }
  if (!size) {
    using process::ReadError;
    co_return fail(size.error() == ReadError::limit_exceeded ? Error::invalid("Media output limit exceeded")
                   : size.error() == ReadError::not_written  ? Error::storage()
                                                             : kFailed);
  }
  auto exit = co_await child.wait();
  if (!exit) co_return fail(kFailed);
  if (!exit->success()) co_return fail(Error::invalid("Unsupported or invalid media"));
  co_return *size;
}

// Ends with the reason to stop a running tool: access withdrawn (checked at
// the start and after every change) or the time-out.
asio::awaitable<Error> guard_access(const Core& core, const std::string& origin, const std::string& token_hash,
                                    const std::string& grant_id, Wake& wake, std::chrono::milliseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  for (;;) {
    if (!core.media_authorized(origin, token_hash, grant_id)) co_return Error::access_denied();
    auto woke = co_await (wake.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    if (woke.index() == 1) co_return kTimedOut;
  }
}

// The tool's work against the reasons to stop it; the first to end decides.
asio::awaitable<Result<std::uint64_t>> race(process::Child& child, std::string* memory, int fd, std::uint64_t limit,
                                            const Core& core, const std::string& origin,
                                            const std::string& token_hash, const std::string& grant_id, Wake& wake,
                                            std::chrono::milliseconds timeout) {
  auto raced = co_await (run_tool(child, memory, fd, limit) ||
                         guard_access(core, origin, token_hash, grant_id, wake, timeout));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return fail(std::get<1>(raced));
}

// A staging copy on its own thread and what it made. The run's permit
// stays here too while the thread may still hold a staged copy.
struct StageJob {
  std::shared_ptr<runtime::Permit> permit;
  std::atomic<bool> cancelled{false};
  std::optional<Result<StagedInput>> result;
  runtime::DoneLink done;
};

// Tells the staging thread to stop when the waiting side goes away first.
struct CancelOnDrop {
  std::shared_ptr<StageJob> job;
  ~CancelOnDrop() {
    if (job) job->cancelled = true;
  }
};

}  // namespace

StagedInput::StagedInput(std::shared_ptr<std::atomic<std::uint64_t>> counter, std::uint64_t reserved,
                         std::string_view format, WorkFolder folder)
    : counter_(std::move(counter)), reserved_(reserved), format_(format), folder_(std::move(folder)) {}

StagedInput::~StagedInput() {
  if (!counter_) return;  // moved from
  // What could not be removed stays on disk, so it stays counted.
  if (folder_ && !folder_->remove()) reserved_ = 0;
  counter_->fetch_sub(reserved_);
}

Result<MediaTools> MediaTools::create(const std::filesystem::path& data_dir,
                                      std::optional<std::filesystem::path> tools_dir, MediaToolSeams seams) {
  auto s = std::make_shared<Shared>();
  s->temp_dir = data_dir / "media-temp";
  std::error_code ec;
  std::filesystem::create_directories(s->temp_dir, ec);
  if (ec || !std::filesystem::is_directory(s->temp_dir, ec)) return fail(Error::storage());
  // A crashed run leaves its folder behind; only folders that no live run
  // (of this or another instance) holds are removed before counting.
  remove_stale_work_folders(s->temp_dir);
  auto existing = existing_temp_bytes(s->temp_dir);
  if (!existing) return fail(existing.error());
  if (tools_dir) {
    auto real = std::filesystem::canonical(*tools_dir, ec);
    if (!ec) s->tools_dir = std::move(real);
  }
  s->staged_bytes = std::make_shared<std::atomic<std::uint64_t>>(*existing);
  s->seams = seams;
  return MediaTools(std::move(s));
}

namespace {

// Whether `folder`/`tool` is a regular file now (links followed); one stat,
// no path object, as every status answer asks it afresh.
bool tool_there(const std::filesystem::path& folder, std::string_view tool) {
  std::string full = folder.native();
  full += '/';
  full += tool;
  struct stat st{};
  return ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::filesystem::path> MediaTools::executable(std::string_view tool) const {
  if (!s_->tools_dir || !tool_there(*s_->tools_dir, tool)) return fail(Error::not_available());
  return *s_->tools_dir / std::string(tool);
}

bool MediaTools::available() const {
  return s_->tools_dir && tool_there(*s_->tools_dir, "ffmpeg") && tool_there(*s_->tools_dir, "ffprobe");
}

std::size_t MediaTools::probe_cache_size() const {
  std::lock_guard lock(s_->probe_mutex);
  return s_->probe_index.size();
}

std::optional<Result<StagedInput>> MediaTools::stage_in_place(const Core& core, std::string_view origin,
                                                              std::string_view token_hash, std::string_view grant_id,
                                                              std::string_view format, confined::File& file,
                                                              Source source) const {
  if (s_->seams.copy_only && source == Source::shared) return std::nullopt;
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) return fail(Error::access_denied());
  auto folder = WorkFolder::create(s_->temp_dir);
  if (!folder) return fail(Error::storage());
  StagedInput input(s_->staged_bytes, 0, format, std::move(*folder));
  if (!core.media_authorized(origin, token_hash, grant_id)) return fail(Error::access_denied());
  const auto name = input.folder() / "input";
  if (source == Source::owned) {
    // Linked through the descriptor, so it is the file the caller opened.
    const std::string from = "/proc/self/fd/" + std::to_string(file.fd());
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      input.staging_ = Staging::link;
      return input;
    }
  } else if (staged_clone(name, file)) {
    input.staging_ = Staging::clone;
    return input;
  } else if (descriptors_reopen() &&
             ::symlink(("/dev/fd/" + std::to_string(process::kInheritedFd)).c_str(), name.c_str()) == 0) {
    // The tool reads the very file the caller opened inside the grant, under
    // the one name its folder holds; it is given nothing else.
    input.staging_ = Staging::descriptor;
    input.inherited_ = std::move(file);
    return input;
  }
  return std::nullopt;
}

Result<StagedInput> MediaTools::stage_copy(const Core& core, std::string_view origin, std::string_view token_hash,
                                           std::string_view grant_id, std::string_view format, confined::File& file,
                                           const std::atomic<bool>* cancelled) const {
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) return fail(Error::access_denied());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A source larger than the whole budget never fits.
  if (size > kStagingBudget) return fail(kTooLarge);
  if (!reserve(*s_->staged_bytes, size)) return fail(Error::busy());
  auto folder = WorkFolder::create(s_->temp_dir);
  if (!folder) {
    s_->staged_bytes->fetch_sub(size);
    return fail(Error::storage());
  }
  // From here the input gives back its folder and its reservation when dropped.
  StagedInput input(s_->staged_bytes, size, format, std::move(*folder));
  confined::File out(::open((input.folder() / "input").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return fail(Error::storage());
  // The kernel copies between the two files where it can (no pass through
  // this process); the buffer is made only for a pair it cannot.
  bool in_kernel = true;
  std::vector<char> buffer;
  std::uint64_t copied = 0;
  while (copied < size) {
    if (cancelled != nullptr && cancelled->load()) return fail(kCancelled);
    if (!core.media_authorized(origin, token_hash, grant_id)) return fail(Error::access_denied());
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, size - copied));
    if (in_kernel) {
      const ssize_t n = ::copy_file_range(file.fd(), nullptr, out.fd(), nullptr, want, 0);
      if (n > 0) {
        copied += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return fail(Error::invalid("Source changed while preparing media"));
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
        return fail(errno == ENOSPC || errno == EDQUOT ? Error::storage() : Error::access_denied());
      in_kernel = false;
    }
    if (buffer.empty()) buffer.resize(kCopyChunk);
    const ssize_t n = ::read(file.fd(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::access_denied());
    if (n == 0) return fail(Error::invalid("Source changed while preparing media"));
    if (!fs::write_all(out.fd(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
      return fail(Error::storage());
    copied += static_cast<std::uint64_t>(n);
  }
  if (out.close() != 0) return fail(Error::storage());
  return input;
}

asio::awaitable<Result<std::string>> MediaTools::process(Core core, std::string origin, std::string token_hash,
                                                         std::string grant_id, std::string media_name,
                                                         confined::File file, std::vector<std::string> operation,
                                                         std::size_t limit, Tool tool, Source source,
                                                         std::shared_ptr<runtime::Permit> permit,
                                                         std::vector<std::string> before_input) const {
  std::string out;
  auto running = run(std::move(core), std::move(origin), std::move(token_hash), std::move(grant_id),
                     std::move(media_name), std::move(file), std::move(operation), Output{&out, -1, limit}, tool,
                     source, std::move(permit), std::move(before_input));
  auto done = co_await std::move(running);
  if (!done) co_return fail(done.error());
  co_return out;
}

asio::awaitable<Result<std::uint64_t>> MediaTools::process_into(Core core, std::string origin, std::string token_hash,
                                                                std::string grant_id, std::string media_name,
                                                                confined::File file,
                                                                std::vector<std::string> operation,
                                                                std::uint64_t limit, Tool tool, int out,
                                                                Source source,
                                                                std::shared_ptr<runtime::Permit> permit,
                                                                std::optional<std::chrono::milliseconds> timeout) const {
  return run(std::move(core), std::move(origin), std::move(token_hash), std::move(grant_id), std::move(media_name),
             std::move(file), std::move(operation), Output{nullptr, out, limit, timeout}, tool, source,
             std::move(permit));
}

struct MediaTools::TurnWaiter {
  explicit TurnWaiter(const asio::any_io_executor& executor) : ready(executor, 1) {}
  Wake ready;
  bool woken = false;  // under the turn mutex
};

void MediaTools::Shared::wake_next() {
  auto wake = [](const std::shared_ptr<TurnWaiter>& w) {
    w->woken = true;
    w->ready.try_send(boost::system::error_code{});
  };
  if (!request_waiters.empty()) {
    wake(request_waiters.front());
    request_waiters.pop_front();
    return;
  }
  for (const auto& w : background_waiters) wake(w);
  background_waiters.clear();
}

namespace {

// A run permit that tells the waiters when it comes back.
struct HeldPermit {
  runtime::Permit permit;
  std::function<void()> returned;
  HeldPermit(runtime::Permit p, std::function<void()> r) : permit(std::move(p)), returned(std::move(r)) {}
  ~HeldPermit() {
    permit.release();
    returned();
  }
};

// Leaves the waiters' queue on every way out of a wait; a waiter woken but
// gone before it took the permit passes the wake on.
template <class W>
struct LeaveQueue {
  std::mutex& mutex;
  std::deque<std::shared_ptr<W>>& queue;
  std::shared_ptr<W> waiter;
  std::function<void()> pass_on;
  ~LeaveQueue() {
    std::lock_guard lock(mutex);
    if (waiter->woken) {
      pass_on();
      return;
    }
    std::erase(queue, waiter);
  }
};

}  // namespace

std::shared_ptr<runtime::Permit> MediaTools::held_permit(runtime::Permit permit, RunFor run_for) const {
  std::weak_ptr<Shared> weak = s_;
  auto held = std::make_shared<HeldPermit>(std::move(permit), [weak, run_for] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->turn_mutex);
    if (run_for == RunFor::background) --s->background_runs;
    s->wake_next();
  });
  return std::shared_ptr<runtime::Permit>(held, &held->permit);
}

Result<std::shared_ptr<runtime::Permit>> MediaTools::take_permit() const {
  auto permit = s_->permits.try_acquire();
  if (!permit) return fail(Error::busy());
  return held_permit(std::move(*permit), RunFor::request);
}

asio::awaitable<Result<std::shared_ptr<runtime::Permit>>> MediaTools::request_permit() const {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer clock(executor, kTurnWait);
  for (;;) {
    std::shared_ptr<TurnWaiter> waiter;
    {
      // Taken under the lock that returns take, so no return goes unseen.
      std::lock_guard lock(s_->turn_mutex);
      if (auto permit = s_->permits.try_acquire()) co_return held_permit(std::move(*permit), RunFor::request);
      // Runs of requests are not waited for: their callers are told at once.
      if (s_->background_runs == 0) co_return fail(Error::busy());
      waiter = std::make_shared<TurnWaiter>(executor);
      s_->request_waiters.push_back(waiter);
    }
    LeaveQueue<TurnWaiter> leave{s_->turn_mutex, s_->request_waiters, waiter, [s = s_.get()] { s->wake_next(); }};
    auto woke = co_await (waiter->ready.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          clock.async_wait(asio::as_tuple(asio::use_awaitable)));
    {
      std::lock_guard lock(s_->turn_mutex);
      if (!waiter->woken) {
        std::erase(s_->request_waiters, waiter);
        if (woke.index() == 1) co_return fail(Error::busy());
      }
      waiter->woken = false;  // taken now: nothing to pass on
    }
  }
}

asio::awaitable<std::shared_ptr<runtime::Permit>> MediaTools::background_permit() const {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<TurnWaiter> waiter;
    {
      std::lock_guard lock(s_->turn_mutex);
      if (s_->request_waiters.empty())
        if (auto permit = s_->permits.try_acquire()) {
          ++s_->background_runs;
          co_return held_permit(std::move(*permit), RunFor::background);
        }
      waiter = std::make_shared<TurnWaiter>(executor);
      s_->background_waiters.push_back(waiter);
    }
    LeaveQueue<TurnWaiter> leave{s_->turn_mutex, s_->background_waiters, waiter, [] {}};
    co_await waiter->ready.async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(s_->turn_mutex);
    std::erase(s_->background_waiters, waiter);
    waiter->woken = false;
  }
}

asio::awaitable<Result<std::uint64_t>> MediaTools::run(Core core, std::string origin, std::string token_hash,
                                                       std::string grant_id, std::string media_name,
                                                       confined::File file, std::vector<std::string> operation,
                                                       Output output, Tool tool, Source source,
                                                       std::shared_ptr<runtime::Permit> permit,
                                                       std::vector<std::string> before_input) const {
  // Members are dropped in reverse: the child first, then the staged input,
  // and the permit last, so a new run starts only after a full clean-up.
  if (!permit) {
    auto asking = request_permit();
    auto own = co_await std::move(asking);
    if (!own) co_return fail(own.error());
    permit = std::move(*own);
  }
  auto format = input_format(media_name);
  if (!format) co_return fail(format.error());
  // The copy-free ways take a few calls, made here; only a copy, which may
  // take long on a slow or large source, goes to a thread of its own.
  std::optional<StagedInput> input;
  if (auto staged = stage_in_place(core, origin, token_hash, grant_id, *format, file, source)) {
    if (!*staged) co_return fail(staged->error());
    input.emplace(std::move(**staged));
  } else {
    auto job = std::make_shared<StageJob>();
    runtime::DoneWait done(co_await asio::this_coro::executor, job->done);
    job->permit = permit;
    std::thread([job, tools = *this, core, origin, token_hash, grant_id, format = *format,
                 source = std::move(file)]() mutable {
      job->result.emplace(tools.stage_copy(core, origin, token_hash, grant_id, format, source, &job->cancelled));
      job->done.fire();
    }).detach();
    // A caller that stops waiting meanwhile stops the copy at the next chunk;
    // the thread then drops what it staged, and the permit after it.
    CancelOnDrop stop_staging{job};
    co_await done.wait();
    stop_staging.job.reset();
    if (!*job->result) co_return fail(job->result->error());
    input.emplace(std::move(**job->result));
  }
  const auto executor = co_await asio::this_coro::executor;
  auto program = executable(tool == Tool::ffprobe ? "ffprobe" : "ffmpeg");
  if (!program) co_return fail(program.error());

  process::Spec spec;
  spec.program = *program;
  spec.args = tool_arguments(tool, input->format(), operation, before_input);
  spec.cwd = input->folder();
  if (input->inherited() >= 0) spec.inherit_fd = input->inherited();
  auto child = process::Child::spawn(executor, spec);
  if (!child) co_return fail(child.error() == process::SpawnError::no_pipe ? Error::storage() : Error::not_available());
  if (s_->seams.started) s_->seams.started(tool);

  // Every bump of the change counter leaves a signal in the channel, so a
  // change between an access check and the next wait is never missed.
  auto wake = std::make_shared<Wake>(executor, 1);
  auto watcher = core.changes().watch([wake] { wake->try_send(boost::system::error_code{}); });
  const auto timeout =
      output.timeout ? *output.timeout : tool == Tool::ffprobe ? s_->seams.ffprobe_timeout : s_->seams.ffmpeg_timeout;

  // A caller that stops waiting cancels this frame: the child (killed with
  // its group) and the input go with it, and the permit after them.
  Result<std::uint64_t> outcome =
      co_await race(*child, output.memory, output.fd, output.limit, core, origin, token_hash, grant_id, *wake, timeout);
  if (!outcome) {
    child->kill();
    co_await child->wait();
  }
  // Withdrawn access wins over every other outcome.
  if (!core.media_authorized(origin, token_hash, grant_id)) outcome = fail(Error::access_denied());
  co_return outcome;
}

}  // namespace quillmoor

namespace quillmoor {
namespace {

// ffmpeg's encoder listing, when it prints one and exits with 0.
asio::awaitable<std::optional<std::string>> listing_of(process::Child& child) {
  auto out = co_await child.read_stdout(MediaTools::kEncoderListLimit);
  if (!out) co_return std::nullopt;
  auto exit = co_await child.wait();
  if (!exit || !exit->success()) co_return std::nullopt;
  co_return std::move(*out);
}

// Runs "ffmpeg -hide_banner -encoders" and gives its listing; nothing when it
// cannot start, fails or outlasts `timeout`.
asio::awaitable<std::optional<std::string>> ask_encoders(std::filesystem::path program,
                                                         std::chrono::milliseconds timeout) {
  process::Spec spec;
  spec.program = std::move(program);
  spec.args = {"-hide_banner", "-encoders"};
  auto child = process::Child::spawn(co_await asio::this_coro::executor, spec);
  if (!child) co_return std::nullopt;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto race = listing_of(*child) || timer.async_wait(asio::use_awaitable);
  auto raced = co_await std::move(race);
  if (raced.index() == 0 && std::get<0>(raced)) co_return std::move(*std::get<0>(raced));
  child->kill();
  co_await child->wait();
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<H264Encoder> MediaTools::h264_encoder() const {
  {
    std::lock_guard lock(s_->encoder_mutex);
    if (s_->encoder) co_return *s_->encoder;
  }
  auto program = executable("ffmpeg");
  if (!program) co_return H264Encoder::none;
  auto asked = ask_encoders(*program, s_->seams.encoder_list_timeout);
  const auto listing = co_await std::move(asked);
  if (!listing) co_return H264Encoder::none;
  const H264Encoder found = encoder_listed(*listing, "h264_videotoolbox") ? H264Encoder::videotoolbox
                            : encoder_listed(*listing, "libx264")         ? H264Encoder::libx264
                                                                          : H264Encoder::none;
  std::lock_guard lock(s_->encoder_mutex);
  s_->encoder = found;
  co_return found;
}

}  // namespace quillmoor
