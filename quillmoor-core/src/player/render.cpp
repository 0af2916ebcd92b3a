/*
 * Runs timeline renders as background jobs, one at a time, and answers questions about them by job
 * id. Renders::start checks the request, enters a job in the shared registry and spawns run_job,
 * which starts a player session and talks to it over an in-memory wire as a page would. Three
 * coroutines race there: drive follows the export, expire bounds its time and await_cancel watches
 * for a cancel; the first to finish decides the outcome. Renders::status reads the registry or
 * raises the cancel signal, while the semaphore's permit stays with the job until its session has
 * ended.
 */
#include "quillmoor/player/render.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "quillmoor/link/message.h"
#include "quillmoor/player/channel_wire.h"
#include "quillmoor/player/commands.h"
#include "quillmoor/player/export.h"
#include "quillmoor/player/state.h"

namespace quillmoor::render {

// Held by shared pointer from Renders and from a running job, so the job can still record its end
// if the Renders object is gone. The mutex covers jobs and sequence.
struct Renders::Shared {
  explicit Shared(std::chrono::steady_clock::duration d) : deadline(d) {}
  const std::chrono::steady_clock::duration deadline;
  std::mutex mutex;  // short map work only, never held across a wait
  std::map<std::string, Job> jobs;
  std::uint64_t sequence = 0;
  runtime::Semaphore permit{1};
};

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
// Nothing on success, else the job's error.
using Outcome = std::optional<std::string>;

constexpr std::size_t kChannelCapacity = 2;
constexpr std::string_view kReplaced = "/\\:*?\"<>|";

constexpr std::string_view kTimedOut = "Render timed out";
constexpr std::string_view kCancelled = "Render cancelled";
constexpr std::string_view kCouldNotStart = "Native player could not start";
constexpr std::string_view kStopped = "Native player stopped";
constexpr std::string_view kInvalidResponse = "Invalid player response";
constexpr std::string_view kFailed = "Native render failed; check sources and write permission";

std::string_view status_text(Job::Status status) {
  switch (status) {
    case Job::Status::rendering:
      return "rendering";
    case Job::Status::done:
      return "done";
    case Job::Status::error:
      return "error";
    case Job::Status::cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators.
  return "error";
}

// The body's "name" (or "output") with the nine characters no file name may
// hold replaced, cut to its first kNameMax characters.
std::string file_base(const OrderedJson& body) {
  auto it = body.find("name");
  const std::string name = it != body.end() && it->is_string() ? it->get<std::string>() : "output";
  std::string out;
  std::size_t chars = 0;
  for (char c : name) {
    // The body is valid UTF-8: every byte but a continuation byte starts a character.
    const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    // The limit is tested before the byte is appended and only where a character starts, so the
    // cut never splits a character.
    if (!continuation && ++chars > kNameMax) break;
    out += kReplaced.find(c) == std::string_view::npos ? c : '_';
  }
  return out;
}

// Indexes the timeline, tracks and clips without looking first, so it may only be given a body
// that player_commands::validate has accepted.
bool has_frame_clips(const OrderedJson& body) {
  for (const auto& track : body["timeline"]["tracks"])
    for (const auto& clip : track["clips"]) {
      if (!clip.is_object()) continue;
      auto type = clip.find("type");
      if (type != clip.end() && type->is_string() && (*type == "graphics" || *type == "composition")) return true;
    }
  return false;
}

// A member as a number; -1 when it is missing or no number.
const OrderedJson& number_or_minus_one(const OrderedJson& object, std::string_view key) {
  // Static because a reference is returned. Handing back the JSON number itself, not a double,
  // lets the render range be copied into the loop just as the client wrote it.
  static const OrderedJson minus_one = -1;
  if (!object.is_object()) return minus_one;
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? *it : minus_one;
}

// The request's own strand would tie the job to the connection that started it.
asio::any_io_executor job_strand(const asio::any_io_executor& executor) {
  // A strand made on top of the request's strand would still run through it, so the inner executor
  // is taken out first. An executor that is neither of these two strand types is wrapped as it is.
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return asio::make_strand(strand->get_inner_executor());
  if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
    return asio::make_strand(strand->get_inner_executor());
  return asio::make_strand(executor);
}

// The pointer leads into the value and is good only as long as the value lives.
const std::string* type_of(const Json& value) {
  if (!value.is_object()) return nullptr;
  auto it = value.find("type");
  return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

void set_progress(Renders::Shared& registry, const std::string& id, double done, double total) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.jobs.find(id);
  if (it == registry.jobs.end() || it->second.status != Job::Status::rendering) return;
  // Scales the player's count to the job's duration: 30 of 120 with a total duration of 8 gives 2.
  // Raising the total to at least 1 avoids a division by zero, and the clamp holds back reports
  // beyond the end.
  it->second.progress = std::clamp(done / std::max(total, 1.0), 0.0, 1.0) * it->second.total_duration;
}

// Holds all that the job needs by value or by shared pointer, because the request that started it
// is answered long before the job ends.
struct JobTask {
  Core core;
  std::string origin;
  std::string token_hash;
  std::string id;
  runtime::Permit permit;
  std::shared_ptr<Renders::Shared> registry;
  OrderedJson project;
  OrderedJson export_command;
  std::shared_ptr<CancelSignal> cancel;
  SessionRun session;
};

// Plays the page's part: waits for the player, asks for the export and
// follows it to its end.
asio::awaitable<Outcome> drive(std::shared_ptr<player::WireChannel> from_session,
                               std::shared_ptr<player::WireChannel> to_session,
                               std::shared_ptr<Renders::Shared> registry, std::string id, OrderedJson project,
                               OrderedJson export_command) {
  using player::WireMessage;
  // The handshake: "auth-ok" may come first, and the hello message ends it. There is no time limit
  // here; a silent player is ended by expire in run_job.
  for (;;) {
    auto message = co_await from_session->receive();
    if (!message || message->kind != WireMessage::text) co_return std::string(kCouldNotStart);
    auto value = link::parse_json(message->data);
    if (!value) co_return std::string(kInvalidResponse);
    const std::string* type = type_of(*value);
    if (!type) co_return std::string(kCouldNotStart);
    if (*type == "auth-ok") continue;
    if (*type == link::type::hello) break;
    co_return std::string(kCouldNotStart);
  }

  const OrderedJson stream = {{"type", "stream"}, {"on", true}, {"width", 320}, {"height", 240}};
  const OrderedJson project_command = {{"type", "project"}, {"project", std::move(project)}};
  // The order matters: an export is refused as long as no project has been sent.
  const std::array<const OrderedJson*, 3> commands{&stream, &project_command, &export_command};
  for (const OrderedJson* command : commands) {
    WireMessage text{WireMessage::text, link::write_json(*command)};
    if (!co_await to_session->send(std::move(text))) co_return std::string(kStopped);
  }

  for (;;) {
    auto message = co_await from_session->receive();
    if (!message) co_return std::string(kStopped);
    if (message->kind == WireMessage::binary) continue;  // preview frames
    if (message->kind != WireMessage::text) co_return std::string(kStopped);
    auto value = link::parse_json(message->data);
    if (!value) co_return std::string(kInvalidResponse);
    const std::string* type = type_of(*value);
    // Once the export runs, messages without a type, or with one not handled below, are passed
    // over; during the handshake they would have ended the job.
    if (!type) continue;
    // The one place where the driver returns no error, which run_job records as done.
    if (*type == link::type::export_done) co_return std::nullopt;
    if (*type == link::type::export_failed || *type == "error") {
      // A source that failed it is named, by the job's own name for it.
      const auto file = value->find("file");
      if (file != value->end() && file->is_string())
        co_return std::string(kFailed) + ": " + file->get<std::string>();
      co_return std::string(kFailed);
    }
    if (*type == link::type::export_progress) {
      // A missing member reads as null through the index, and the number test then drops the
      // report.
      const Json& done = (*value)["done"];
      const Json& total = (*value)["total"];
      if (done.is_number() && total.is_number()) set_progress(*registry, id, done.get<double>(), total.get<double>());
    }
  }
}

asio::awaitable<Outcome> expire(Clock::duration after) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, after);
  boost::system::error_code ec;
  // The error is swallowed because the timer is also cancelled when another side wins the race;
  // the text returned then goes unused.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return std::string(kTimedOut);
}

asio::awaitable<Outcome> await_cancel(std::shared_ptr<CancelSignal> cancel, std::shared_ptr<player::WireChannel> to_driver) {
  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(executor);
  // The signal may be raised from another thread, and a timer must not be touched from two threads
  // at once, so the cancel is posted to the job's own executor. The weak pointer makes a late call
  // harmless after this coroutine has ended.
  auto on_change = [executor, weak = std::weak_ptr<asio::steady_timer>(wake)] {
    asio::post(executor, [weak] {
      if (auto timer = weak.lock()) timer->cancel();
    });
  };
  // Watching starts before the flag is read, so a cancel raised between the two is not lost. One
  // raised just after the read is not lost either: its posted wake-up cannot run on the strand
  // until this coroutine has suspended.
  auto watch = cancel->changes.watch(on_change);
  while (!cancel->set.load()) {
    co_await runtime::wait_until(*wake, Clock::time_point::max());
    // A wake-up can also mean that this side lost the race. Without this test the loop would wait
    // again, and the race, which waits for its cancelled sides to finish, would never end.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;  // the race is decided already
  }
  // When the driver's side is ready too it wins: what is queued for the
  // driver, and an expiry already due, go first.
  for (std::size_t turn = 0; turn <= kChannelCapacity; ++turn) {
    // Each post lets work already queued on the strand run first. With a capacity of 2 there are
    // up to three such turns, so an export-done message that is already waiting beats the cancel.
    co_await asio::post(executor, asio::use_awaitable);
    if (!to_driver->ready()) break;
  }
  co_return std::string(kCancelled);
}

// Owns the job from the spawn of its session to the release of the permit. The steps at the end
// must keep their order: close the channels, wait for the session, record the result, release the
// permit.
asio::awaitable<void> run_job(JobTask job, Clock::duration deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto to_session = std::make_shared<player::WireChannel>(executor, kChannelCapacity);
  auto to_driver = std::make_shared<player::WireChannel>(executor, kChannelCapacity);
  auto wire = std::make_shared<player::ChannelWire>(to_session, to_driver);

  struct SessionEnd {
    explicit SessionEnd(const asio::any_io_executor& e) : wake(e) {}
    asio::steady_timer wake;
    bool done = false;
  };
  auto ended = std::make_shared<SessionEnd>(executor);
  // Holding the wire here keeps it alive as long as the session, which gets only a reference to
  // it. A session that ends by an exception counts as ended like any other; the driver learns of
  // it through the channel.
  auto on_end = [ended, wire](std::exception_ptr) {
    ended->done = true;
    ended->wake.cancel();
  };
  asio::co_spawn(executor, job.session(job.core, job.origin, job.token_hash, *wire), on_end);

  auto driver = drive(to_driver, to_session, job.registry, job.id, std::move(job.project), std::move(job.export_command));
  auto expiry = expire(deadline);
  auto cancel = await_cancel(job.cancel, to_driver);
  // The sides that lose are cancelled and have finished before this line continues, so none of
  // them touches the channels or the registry afterwards.
  auto first = co_await (std::move(driver) || std::move(expiry) || std::move(cancel));
  const Outcome outcome = std::visit([](const Outcome& o) { return o; }, first);

  // The session sees its peer gone and ends; nothing of it may outlive the job.
  to_session->close();
  to_driver->close();
  while (!ended->done) co_await runtime::wait_until(ended->wake, Clock::time_point::max());

  {
    std::lock_guard lock(job.registry->mutex);
    auto it = job.registry->jobs.find(job.id);
    if (it != job.registry->jobs.end()) {
      Job& entry = it->second;
      // An export that completed is done even if a cancel was raised too late. Progress is set to
      // the full duration because the last report may have stopped short of it.
      if (!outcome) {
        entry.status = Job::Status::done;
        entry.progress = entry.total_duration;
      } else {
        entry.error = *outcome;
        // With the cancel raised, a failure of whatever kind is listed as cancelled, while the
        // error text keeps the reason that won the race.
        entry.status = job.cancel->set.load() ? Job::Status::cancelled : Job::Status::error;
      }
    }
  }
  // Last: only now may another job start.
  job.permit.release();
}

}  // namespace

Renders::Renders() : Renders(kDeadline) {}

Renders::Renders(std::chrono::steady_clock::duration deadline) : s_(std::make_shared<Shared>(deadline)) {}

const runtime::Semaphore& Renders::permit() const { return s_->permit; }

// Answers as soon as the job is entered and spawned; how the render went is learned later through
// status(). Nothing is entered in the registry until the checks have passed.
Result<Json> Renders::start(const Core& core, std::string_view origin, std::string_view token_hash,
                            const OrderedJson& body, const asio::any_io_executor& executor,
                            SessionRun session) const {
  const Json player = core.player().status();
  if (!player["available"].get<bool>()) return fail(Error::not_available());
  // A job holds the permit for as long as its own session runs, so the
  // permit comes first: a second render is busy, and only a page's preview
  // is the reason to use native export instead.
  auto permit = try_permit(s_->permit);
  if (!permit) return std::unexpected(permit.error());
  if (player["running"].get<bool>()) return fail(Error::invalid("Use native export while the native preview is active"));

  // From here on every refusal gives the permit back as it goes out of scope.
  const OrderedJson as_command = {{"type", "project"}, {"project", body}};
  // The body is wrapped as a project command so that it meets the same validation as one sent to
  // the player.
  if (auto valid = player_commands::validate(as_command); !valid) return std::unexpected(valid.error());
  if (has_frame_clips(body)) return fail(Error::invalid("Use native or browser export for compositions and graphics"));

  // The id is the key in the registry and also part of the file name, which keeps two renders with
  // the same name apart.
  const std::string id = security::secret().substr(0, kIdLength);
  const std::string file_name = file_base(body) + "_" + id + ".mp4";

  OrderedJson options = OrderedJson::object();
  if (auto given = body.find("exportOptions"); given != body.end() && !given->is_null()) {
    if (!given->is_object()) return fail(Error::invalid("Invalid export options"));
    options = *given;
  }
  // Set after the client's options are copied, so it replaces a name given there.
  options["name"] = file_name;

  OrderedJson project = body;
  const double duration = player_export::project_duration(project);
  // Without a range the whole project is rendered. A range from 2 to 5 in a project of 12 becomes
  // a loop with those bounds and a total of 3; a missing bound reads as -1 and is refused.
  double total = duration;
  if (auto range = body.find("range"); range != body.end() && !range->is_null()) {
    const OrderedJson& from = number_or_minus_one(*range, "start");
    const OrderedJson& to = number_or_minus_one(*range, "end");
    const double start = from.get<double>();
    const double end = to.get<double>();
    if (!(end <= duration && start >= 0 && start < end)) return fail(Error::invalid("Invalid render range"));
    project["loop"] = OrderedJson{{"enabled", true}, {"in", from}, {"out", to}};
    options["loopOnly"] = true;
    total = end - start;
  }

  OrderedJson export_command = {{"type", "export"}, {"options", std::move(options)}};
  // Only proves now that the export will be allowed; the session checks it again.
  OrderedJson trial = export_command;
  // Export::start replaces the command's options with normalized ones that lack the name, so it is
  // given a copy and the session still receives the full command.
  if (auto allowed = player_export::Export::start(core, origin, token_hash, trial, project); !allowed)
    return std::unexpected(allowed.error());

  // One signal shared by the registry entry and the task: status() raises it through the entry and
  // await_cancel sees it in the job.
  auto cancel = std::make_shared<CancelSignal>();
  {
    std::lock_guard lock(s_->mutex);
    // Makes room by dropping the finished job that started first; the sequence decides between
    // equal start times. Rendering jobs are passed over because their entry is still to receive
    // the result, so a registry full of them answers busy.
    while (s_->jobs.size() >= kMaxJobs) {
      auto oldest = s_->jobs.end();
      for (auto it = s_->jobs.begin(); it != s_->jobs.end(); ++it) {
        if (it->second.status == Job::Status::rendering) continue;
        if (oldest == s_->jobs.end() ||
            std::tie(it->second.started, it->second.sequence) < std::tie(oldest->second.started, oldest->second.sequence))
          oldest = it;
      }
      if (oldest == s_->jobs.end()) return fail(Error::busy());
      s_->jobs.erase(oldest);
    }
    Job job;
    job.origin = std::string(origin);
    job.token_hash = std::string(token_hash);
    job.started = Clock::now();
    job.sequence = s_->sequence++;
    job.cancel = cancel;
    job.total_duration = total;
    // The entry must exist before the job is spawned, since progress and result are written only
    // to an entry that is found.
    s_->jobs.emplace(id, std::move(job));
  }

  JobTask task{core,           std::string(origin), std::string(token_hash), id, std::move(*permit), s_,
               std::move(project), std::move(export_command), std::move(cancel), std::move(session)};
  // Detached, so nobody waits for the coroutine; it keeps itself going through the task it owns.
  asio::co_spawn(job_strand(executor), run_job(std::move(task), s_->deadline), asio::detached);
  return Json{{"filename", file_name}, {"jobId", id}, {"totalDuration", total}};
}

Result<Json> Renders::status(std::string_view origin, std::string_view token_hash, std::string_view id,
                             bool cancel) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->jobs.find(std::string(id));
  // An unknown id, another origin and a wrong token all get the same answer, so a caller cannot
  // find out which ids exist.
  if (it == s_->jobs.end() || it->second.origin != origin || !security::same_hash(it->second.token_hash, token_hash))
    return fail(Error::access_denied());
  const Job& job = it->second;
  if (cancel) {
    // Only raises the signal; the status changes once run_job has wound down, and a finished job
    // also answers ok. The mutex is held here, so a watcher of the signal must not take it; the
    // one in await_cancel only posts.
    if (job.status == Job::Status::rendering) job.cancel->raise();
    return Json{{"ok", true}};
  }
  // The error stays null until the job has failed or been cancelled. Progress is in the unit of
  // totalDuration, not a fraction, so a client divides the two.
  return Json{{"error", job.error ? Json(*job.error) : Json(nullptr)},
              {"id", std::string(id)},
              {"logTail", ""},
              {"phase", "native"},
              {"progress", job.progress},
              {"status", status_text(job.status)},
              {"subtitleAssPath", nullptr},
              {"totalDuration", job.total_duration}};
}

}  // namespace quillmoor::render
