/*
 * Takes an export request from its first checks to a finished file in the folder the user granted.
 * Export::start refuses a request that cannot succeed and keeps the grant, the file name and a
 * deadline for the rest of the export. Once a render has left its output file, publish copies it
 * into the granted folder on a blocking pool and then commits it under the chosen name. Access is
 * checked at the start, when publish begins and again with the commit, because it may be withdrawn
 * while the render or the copy runs.
 */
#include "quillmoor/player/export.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "quillmoor/player/export_options.h"
#include "quillmoor/runtime/done_signal.h"
#include "strandel/text/encoding.h"

namespace quillmoor::player_export {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr Error kNoGrant = Error::invalid("Choose a writable export folder in Quillmoor first");
constexpr Error kNotAllowed = Error::invalid("Allow exports to the chosen folder in Quillmoor first");
constexpr Error kTaken = Error::invalid("Export filename already exists; choose a new name");
constexpr Error kNoProject = Error::invalid("Send a project before exporting");
constexpr Error kDuration = Error::invalid("Export duration must be between zero and two hours");
constexpr Error kLoop = Error::invalid("Invalid export loop region");
constexpr Error kNoOutput = Error::invalid("Export did not produce a file");
constexpr Error kOutputSize = Error::invalid("Export output limit exceeded");

// A missing member, a member of another type and a value that is no object all give the fallback,
// so callers may pass unchecked JSON.
double number_or(const Json& object, const char* name, double fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(name);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

const Json* tracks_of(const Json& project) {
  if (!project.is_object()) return nullptr;
  auto timeline = project.find("timeline");
  if (timeline == project.end() || !timeline->is_object()) return nullptr;
  auto tracks = timeline->find("tracks");
  if (tracks == timeline->end() || !tracks->is_array()) return nullptr;
  return &*tracks;
}

// The one check of an export's access: the token, and the grant still the
// origin's live, writable active grant.
WriteCheck access(std::string_view origin, std::string_view token_hash, const std::string& grant_id) {
  return WriteCheck{origin, token_hash, grant_id, /*active=*/true};
}

// The copy into the granted folder on the blocking pool. It keeps the staged
// copy until the waiting side takes it; when that side is gone, dropping the
// job removes the temporary file.
struct PublishJob {
  std::optional<Grant> grant;
  std::string name;
  confined::File output;
  std::optional<Result<StagedCommit>> staged;
  runtime::DoneLink done;
};

}  // namespace

// The end of the latest clip, not a sum: clips at 3 for 4 and at 5 for 1 end at 7 and 6, which
// gives 7. A missing or non-numeric member counts as 0.
double project_duration(const Json& project) {
  double latest = 0;
  const Json* tracks = tracks_of(project);
  if (tracks == nullptr) return 0;
  for (const auto& track : *tracks) {
    if (!track.is_object()) continue;
    auto clips = track.find("clips");
    if (clips == track.end() || !clips->is_array()) continue;
    for (const auto& clip : *clips) latest = std::max(latest, number_or(clip, "startTime", 0) + number_or(clip, "duration", 0));
  }
  return latest;
}

// The command is changed only after the last check, so a refused one still holds the options it
// came with.
Result<Export> Export::start(const Core& core, std::string_view origin, std::string_view token_hash, Json& command,
                             const Json& project) {
  const Json none;
  // A command without options is read as null, which options() refuses. Past that refusal the
  // command is known to be an object, as the assignment to its options below needs.
  auto options_it = command.is_object() ? command.find("options") : command.end();
  auto normalized = options(command.is_object() && options_it != command.end() ? *options_it : none);
  if (!normalized) return fail(normalized.error());

  auto grant = core.active_grant(origin);
  if (!grant) return fail(kNoGrant);
  if (!grant->writable() || !core.media_authorized(origin, token_hash, grant->id())) return fail(kNotAllowed);
  if (auto ok = grant->validate_write_name(normalized->file_name); !ok) return fail(ok.error());
  // Any failure of the look-up counts as a free name; the commit decides in the end.
  if (grant->folder().stat_nofollow(normalized->file_name)) return fail(kTaken);

  if (tracks_of(project) == nullptr) return fail(kNoProject);
  const double duration = project_duration(project);
  if (!(duration > 0) || duration > kMaxDuration) return fail(kDuration);

  if (normalized->options.value("loopOnly", false)) {
    const Json* loop = nullptr;
    if (auto it = project.find("loop"); it != project.end()) loop = &*it;
    // The -1 defaults make a missing bound fail the test below. With a duration of 10, a loop from
    // 2 to 8 passes, while 2 to 12, 5 to 5 and a loop without "out" are refused.
    const double in = loop ? number_or(*loop, "in", -1) : -1;
    const double out = loop ? number_or(*loop, "out", -1) : -1;
    // The contains test must come first: indexing a const object requires the key to exist.
    const bool enabled = loop && loop->is_object() && loop->contains("enabled") && (*loop)["enabled"] == true;
    if (!enabled || out > duration || !(in < out) || in < 0) return fail(kLoop);
  }

  // The normalized options carry no name; the file name stays in the Export, where publish takes
  // it from.
  command["options"] = Json(normalized->options);
  return Export(std::move(*grant), std::move(normalized->file_name), core.clock().now() + kLifetime);
}

bool Export::authorized(const Core& core, std::string_view origin, std::string_view token_hash) const {
  return core.write_allowed(access(origin, token_hash, grant_.id()));
}

// Stops nothing by itself: publish refuses an export with this mark, and the grace period counted
// from now replaces the lifetime set at the start.
void Export::cancel(MonoTime now) {
  cancelled_ = true;
  deadline_ = now + kCancelGrace;
}

asio::awaitable<Result<std::string>> Export::publish(Export exported, Core core, std::string origin,
                                                     std::string token_hash, std::filesystem::path output,
                                                     asio::any_io_executor pool, PublishSeams seams) {
  if (exported.cancelled_) co_return fail(Error::access_denied());
  if (!exported.authorized(core, origin, token_hash)) co_return fail(Error::access_denied());

  // O_NOFOLLOW refuses a path whose last part is a symbolic link. Size and contents both come from
  // this one descriptor, so they belong to the same file even if the path is replaced meanwhile.
  confined::File file(::open(output.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!file) co_return fail(kNoOutput);
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) co_return fail(Error::storage());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0 || size > kOutputLimit) co_return fail(kOutputSize);

  auto job = std::make_shared<PublishJob>();
  // The wait is tied to the job before the job is posted, so the pool cannot fire a signal that is
  // not connected yet.
  runtime::DoneWait done(co_await asio::this_coro::executor, job->done);
  job->grant.emplace(exported.grant_);
  job->name = exported.file_name_;
  job->output = std::move(file);
  // The job is shared with the handler, so it outlives this coroutine if that goes first. An
  // exception must become a result here, or fire() would be skipped and the waiting side left
  // asleep.
  asio::post(pool, [job] {
    try {
      job->staged.emplace(job->grant->stage_reader(job->name, std::move(job->output), kOutputLimit));
    } catch (...) {
      job->staged.emplace(fail(Error::storage()));
    }
    job->done.fire();
  });
  co_await done.wait();
  if (!job->staged) co_return fail(Error::storage());
  auto staged = std::move(*job->staged);
  // A moved-from optional still counts as filled; the reset empties the job, which the pool's
  // handler may still hold.
  job->staged.reset();
  if (!staged) co_return fail(staged.error());

  if (seams.before_recheck) seams.before_recheck();
  Status committed;
  {
    // A refusal drops the staged copy with this scope, which removes it.
    StagedCommit commit = std::move(*staged);
    // The commit is passed as a callback so that the access decision and the final step belong
    // together. The first check may be long out of date by the time the copy is complete.
    committed = core.commit_write(access(origin, token_hash, exported.grant_.id()),
                                  [&]() -> Status { return std::move(commit)(); });
  }
  if (!committed) co_return fail(committed.error());
  co_return strandel::text::utf8_lossy((exported.grant_.path() / exported.file_name_).native());
}

}  // namespace quillmoor::player_export
