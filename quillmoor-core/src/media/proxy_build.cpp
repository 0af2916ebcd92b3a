// Proxy requests and the background task that builds each one.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "media/proxy_table.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "quillmoor/media/tools.h"
#include "quillmoor/runtime/blocking.h"
#include "quillmoor/runtime/watched.h"

namespace quillmoor {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using json = nlohmann::json;
using proxy::State;
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

json started(const proxy::Job& job) { return json{{"needsProxy", true}, {"ok", true}, {"proxy", job.response()}}; }

}  // namespace

asio::awaitable<Result<std::uint64_t>> MediaTools::proxy(Core core, std::string origin, std::string token_hash,
                                                         std::string grant_id, std::string media_name,
                                                         confined::File file, int out) const {
  auto ask = h264_encoder();
  const H264Encoder encoder = co_await std::move(ask);
  // The route probed the source just before: the summary comes from the cache.
  auto probing = probe(core, origin, token_hash, media_name);
  auto summary = co_await std::move(probing);
  double duration = 0;
  if (summary && summary->contains("duration") && (*summary)["duration"].is_number())
    duration = (*summary)["duration"].get<double>();
  // A long clip takes long to encode: it gets a second of run time for each
  // of its seconds beyond the usual time-out.
  const auto timeout = std::max(s_->seams.ffmpeg_timeout,
                                std::chrono::milliseconds(static_cast<std::int64_t>(std::min(duration, 86'400.0) * 1000)));
  auto run = process_into(std::move(core), std::move(origin), std::move(token_hash), std::move(grant_id),
                          std::move(media_name), std::move(file),
                          proxy::build_arguments(encoder, proxy::rate_for(duration)), Proxies::kOutputLimit,
                          Tool::ffmpeg, out, Source::shared, {}, timeout);
  co_return co_await std::move(run);
}

namespace {

// The file a build writes into, named apart from finished proxies until its
// job takes it; removed unless the job did.
struct Output {
  confined::Dir dir;
  std::string name;
  confined::File file;
  bool taken = false;
  Output(confined::Dir d, std::string n, confined::File f) : dir(std::move(d)), name(std::move(n)), file(std::move(f)) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    file.close();
    if (!taken) dir.unlink(name);
  }
};

}  // namespace

// What a build task owns.
struct Proxies::Build {
  std::string origin;
  std::string token_hash;
  std::string grant_id;
  std::string key;
  std::string id;  // of the job it builds, so that it never touches a later one
  std::string name;
  confined::File file;
};

asio::any_io_executor Proxies::blocking() const {
  return s_->seams.blocking ? s_->seams.blocking : runtime::blocking_pool();
}

asio::awaitable<Result<json>> Proxies::start(Core core, std::string origin, std::string token_hash,
                                             std::string name) const {
  if (name.starts_with(media::kProxyPrefix)) co_return fail(Error::invalid("A proxy cannot be a proxy source"));
  const auto tasks = co_await asio::this_coro::executor;
  auto admitting = runtime::on_pool(blocking(), [self = *this, core, origin, token_hash, name, tasks] {
    return self.admit(core, origin, token_hash, name, tasks);
  });
  co_return co_await std::move(admitting);
}

Result<json> Proxies::admit(const Core& core, const std::string& origin, const std::string& token_hash,
                            const std::string& name, const asio::any_io_executor& tasks) const {
  auto opened = core.open_media(origin, name);
  if (!opened) return fail(opened.error());
  if (!core.media_authorized(origin, token_hash, opened->grant_id)) return fail(Error::access_denied());
  auto revision = proxy::version(opened->file);
  if (!revision) return fail(revision.error());
  const std::string key = security::hash(origin + ":" + opened->grant_id + ":" + name + ":" + *revision);

  std::unique_lock lock(s_->mutex);
  proxy::Table& jobs = s_->jobs;
  // A job that is pending, building or ready is never started twice.
  if (auto it = jobs.find(key); it != jobs.end() && it->second.state != State::error) {
    it->second.last_use = core.clock().now();
    return started(it->second);
  }
  std::size_t active = 0;
  for (const auto& [k, job] : jobs) active += job.state == State::pending || job.state == State::building;
  if (active >= kActiveJobs) return fail(Error::busy());
  if (jobs.size() >= kTableSize) {
    auto victim = proxy::oldest(jobs, [](const std::string&, const proxy::Job& job) {
      return job.state == State::error || (job.state == State::ready && !proxy::in_use(job));
    });
    if (victim == jobs.end()) return fail(Error::busy());
    if (!proxy::remove_file(s_->dir, victim->second)) return fail(Error::storage());
    jobs.erase(victim);
  }
  proxy::Job job{security::secret(), origin, token_hash, opened->grant_id, name, *revision,
                 core.clock().now(), State::pending, std::nullopt, nullptr};
  Build build{origin, token_hash, opened->grant_id, key, job.id, name, std::move(opened->file)};
  json answer = started(job);
  jobs.insert_or_assign(key, std::move(job));
  lock.unlock();

  // Spawned here rather than by the request, so that a request that goes away
  // meanwhile leaves no job without its task.
  const std::string id = build.id;
  auto task = Proxies::build(*this, core, std::move(build));
  asio::co_spawn(tasks, std::move(task), [self = *this, key, id](std::exception_ptr failed) {
    // A task that fails outright still ends its job.
    if (failed) asio::post(self.blocking(), [self, key, id] { self.end_job(key, id, Error::storage().message); });
  });
  return answer;
}

void Proxies::end_job(const std::string& key, const std::string& id, std::string_view message) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->jobs.find(key);
  if (it == s_->jobs.end() || it->second.id != id) return;
  proxy::Job& job = it->second;
  if (job.state != State::pending && job.state != State::building) return;
  job.state = State::error;
  job.error = std::string(message);
}

asio::awaitable<void> Proxies::fail_job(const Build& build, std::string message) const {
  auto ending = runtime::on_pool(blocking(), [self = *this, key = build.key, id = build.id, message]() -> Status {
    self.end_job(key, id, message);
    return {};
  });
  co_await std::move(ending);
}

asio::awaitable<void> Proxies::build(Proxies self, Core core, Build b) {
  const auto executor = co_await asio::this_coro::executor;
  // Every bump leaves a signal, so a change between a check and the wait is not lost.
  auto wake = std::make_shared<Wake>(executor, 1);
  auto watcher = core.changes().watch([wake] { wake->try_send(boost::system::error_code{}); });
  asio::steady_timer clock(executor, self.s_->seams.queue_timeout);
  std::optional<runtime::QueuePermit> slot;
  while (!slot) {
    if (!core.media_authorized(b.origin, b.token_hash, b.grant_id)) {
      co_await self.fail_job(b, "Source access revoked");
      co_return;
    }
    // After a change the request for the slot is made anew, behind those
    // that asked meanwhile.
    auto first = self.s_->slot.acquire() || wake->async_receive(asio::use_awaitable) ||
                 clock.async_wait(asio::use_awaitable);
    auto woke = co_await std::move(first);
    if (woke.index() == 0) slot.emplace(std::move(std::get<0>(woke)));
    if (woke.index() == 2) {
      co_await self.fail_job(b, "Proxy queue timed out");
      co_return;
    }
  }

  enum class Go { gone, changed, build };
  auto checking = runtime::on_pool(self.blocking(), [s = self.s_, core, key = b.key, id = b.id]() -> Result<Go> {
    std::lock_guard lock(s->mutex);
    auto it = s->jobs.find(key);
    if (it == s->jobs.end() || it->second.id != id) return Go::gone;
    proxy::Job& job = it->second;
    if (!core.media_authorized(job.origin, job.token_hash, job.grant_id) || !fresh(core, job)) {
      job.state = State::error;
      job.error = "Source access changed";
      return Go::changed;
    }
    job.state = State::building;
    return Go::build;
  });
  auto go = co_await std::move(checking);
  if (!go) co_await self.fail_job(b, go.error().text());
  if (!go || *go != Go::build) co_return;

  auto opening = runtime::on_pool(self.blocking(), [s = self.s_, id = b.id]() -> Result<std::shared_ptr<Output>> {
    const std::string name = id + ".part";
    auto file = s->dir.open_beneath(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!file) return fail(Error::storage());
    return std::make_shared<Output>(s->dir, name, std::move(*file));
  });
  auto output = co_await std::move(opening);
  if (!output) {
    co_await self.fail_job(b, output.error().text());
    co_return;
  }
  auto running = core.media_tools().proxy(core, b.origin, b.token_hash, b.grant_id, b.name, std::move(b.file),
                                          (*output)->file.fd());
  auto result = co_await std::move(running);
  // Flushed before the table's lock is taken, so that nobody waits on the disk.
  auto filing = runtime::on_pool(self.blocking(), [self, core, key = b.key, out = std::move(*output),
                                                   result = std::move(result)]() mutable -> Status {
    if (result && (::fsync(out->file.fd()) != 0 || out->file.close() != 0)) result = fail(Error::storage());
    out->taken = self.complete(core, key, std::move(result), out->name);
    return {};
  });
  if (auto filed = co_await std::move(filing); !filed) co_await self.fail_job(b, filed.error().text());
  // The slot goes only now: the next build starts after this one is filed.
}

}  // namespace quillmoor
