#include "http/player_session.h"

#include <deque>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/socket_session.h"
#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/fs/work_folder.h"
#include "quillmoor/link/frame.h"
#include "quillmoor/link/message.h"
#include "quillmoor/player/commands.h"
#include "quillmoor/player/compositions.h"
#include "quillmoor/player/export.h"
#include "quillmoor/player/session.h"
#include "quillmoor/player/staging.h"
#include "quillmoor/player/state.h"
#include "quillmoor/player/wire.h"
#include "quillmoor/process/child.h"
#include "quillmoor/runtime/blocking.h"

namespace quillmoor::http {
namespace {

using player::kCommandTextMax;
using player::kMessagesPerTick;
using player::kTempFolderLimit;
using player::SessionSeams;
using player::Staging;
using player::Timing;
using player::Wire;

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using player_export::Export;

const std::string kUnavailable =
    R"({"code":"player_unavailable","error":"Quillmoor player helper is not installed","type":"error"})";
const std::string kStopped =
    R"({"code":"player_stopped","error":"Native player stopped. Enable it again to restart.","type":"error"})";
const std::string kVersion =
    R"({"code":"player_version","error":"Rebuild the Quillmoor player helper with the build script for your platform","type":"error"})";
constexpr std::string_view kExportFailed = "Native export failed or was cancelled";
constexpr std::string_view kPublishTimedOut = "Export publication timed out";
constexpr std::size_t kReadChunk = 262'144;
constexpr std::size_t kFramesCapacity = 2;
// How long a page waits for its origin's ending session (a reload) before
// it is refused.
constexpr std::chrono::seconds kSessionHandover{5};
// How long a live session of the page's own origin may take to notice that
// its page closed before the new page is refused as a second one.
constexpr std::chrono::seconds kReloadGrace{1};

// Everything the session task waits for. Touched on the session's strand
// only; the counters' callbacks post to it.
struct Signals : SessionSignals {
  explicit Signals(const asio::any_io_executor& executor) : SessionSignals(executor), frames_go(executor) {}
  // The frames channel from the player's output.
  std::deque<link::Frame> frames;
  asio::steady_timer frames_go;  // cancelled when the session took a frame, or quits
  bool frames_quit = false;
  bool frames_done = false;
};

// The reader task: frames from the player's output into the channel of 2,
// waiting while it is full. Stops at the first frame the app refuses, at the
// end of the output, or when the session quits; the channel then closes.
asio::awaitable<void> read_frames(process::Child& child, std::shared_ptr<Signals> signals) {
  link::FrameDecoder decoder(link::Side::app);
  std::string buffer(kReadChunk, '\0');
  bool stop = false;
  while (!stop && !signals->frames_quit) {
    auto got = co_await child.read_some_stdout(asio::buffer(buffer.data(), buffer.size()));
    if (!got || *got == 0 || signals->frames_quit) break;
    std::string_view rest(buffer.data(), *got);
    while (!rest.empty()) {
      rest.remove_prefix(decoder.feed(rest));
      auto next = decoder.next();
      if (!next) {
        stop = true;
        break;
      }
      if (!*next) continue;
      signals->frames.push_back(std::move(**next));
      signals->poke();
      while (signals->frames.size() >= kFramesCapacity && !signals->frames_quit)
        co_await runtime::wait_until(signals->frames_go, Clock::time_point::max());
      if (signals->frames_quit) {
        stop = true;
        break;
      }
    }
  }
  signals->frames_done = true;
  signals->poke();
}

// A failure that one source caused names it, as the page named it, after
// the message and as "file", so that the user can find the clip.
void name_source(Json& answer, const std::optional<std::string>& source) {
  if (!source) return;
  answer["error"] = answer["error"].get<std::string>() + ": " + *source;
  answer["file"] = *source;
}

std::string error_text(const Error& error, bool export_command, const std::optional<std::string>& source) {
  Json answer{{"code", std::string(error.code)},
              {"error", std::string(error.message)},
              {"type", export_command ? "export-failed" : "error"}};
  name_source(answer, source);
  return link::write_json(answer);
}

std::string export_failed(std::string_view message, const std::optional<std::string>& source = std::nullopt) {
  Json answer{{"error", std::string(message)}, {"type", "export-failed"}};
  name_source(answer, source);
  return link::write_json(answer);
}

bool is_type(const std::string& text, std::string_view type) {
  auto value = link::parse_json(text);
  return value && value->is_object() && value->contains("type") && (*value)["type"].is_string() &&
         (*value)["type"].get_ref<const std::string&>() == type;
}

class PlayerSession {
 public:
  PlayerSession(Core core, std::string origin, Wire& wire, const SessionSeams& seams, std::shared_ptr<Signals> signals,
          asio::any_io_executor executor)
      : core_(std::move(core)),
        origin_(std::move(origin)),
        wire_(wire),
        seams_(seams),
        timing_(seams.timing),
        signals_(std::move(signals)),
        executor_(std::move(executor)),
        pool_(seams.pool ? seams.pool : runtime::blocking_pool()) {}

  asio::awaitable<void> run(std::optional<std::string> token_hash) {
    if (!token_hash) token_hash = co_await authenticate(core_, origin_, *signals_, timing_.auth);
    if (!token_hash || !core_.authorized_hash(origin_, *token_hash)) {
      co_await wire_.close(timing_.close);
      co_return;
    }
    hash_ = std::move(*token_hash);
    if (!co_await wire_.send(true, kAuthOk, timing_.send)) co_return;
    auto permit = co_await take_session();
    if (!permit) {
      co_await wire_.close(timing_.close);
      co_return;
    }
    auto stop_watch = raise_on(core_.player().stop_counter(), executor_, signals_, &Signals::stop_changed);
    auto change_watch = raise_on(core_.changes(), executor_, signals_, &Signals::changed);

    const auto& helper = core_.player().helper();
    std::error_code ec;
    if (!helper || !std::filesystem::is_regular_file(*helper, ec)) {
      co_await wire_.send(true, kUnavailable, timing_.send);
      wire_.drop();
      co_return;
    }
    if (!start(*helper)) {
      folder_.reset();
      wire_.drop();
      co_return;
    }
    auto running = core_.player().mark_running();
    asio::co_spawn(executor_, read_frames(*child_, signals_), asio::detached);

    co_await loop();
    permit->ending();
    co_await end();
    wire_.drop();
    co_await signals_->stop_reader();
    // Dropped in this order: the running flag, the watchers, the permit last.
    running = RunningGuard(nullptr);
    stop_watch.reset();
    change_watch.reset();
    permit.reset();
  }

 private:
  // The folder, its budget and the process. False ends the session silently.
  bool start(const std::filesystem::path& helper) {
    const auto temp = core_.config().data_dir / "player-temp";
    std::error_code ec;
    std::filesystem::create_directories(temp, ec);
    if (ec) return false;
    // A crashed run's session folder would count against the budget for ever.
    remove_stale_work_folders(temp);
    auto existing = existing_temp_bytes(temp);
    if (!existing || *existing >= kTempFolderLimit) return false;
    auto folder = WorkFolder::create(temp);
    if (!folder) return false;
    folder_.emplace(std::move(*folder));
    output_ = folder_->path() / "output.mp4";
    auto staging = Staging::create(folder_->path(), *existing, pool_, seams_.staging);
    if (!staging) return false;
    staging_.emplace(std::move(*staging));
    process::Spec spec;
    spec.program = helper;
    spec.args = {"--quillmoor-ipc"};
    spec.cwd = folder_->path();
    spec.extra_env = {"QUILLMOOR_MEDIA_ROOT=" + folder_->path().string(), "QUILLMOOR_EXPORT_FILE=" + output_.string()};
    spec.capture_stdout = true;
    spec.pipe_stdin = true;
    auto child = process::Child::spawn(executor_, spec);
    if (!child) return false;
    child_.emplace(std::move(*child));
    return true;
  }

  bool access() const {
    if (!core_.authorized_hash(origin_, hash_)) return false;
    if (export_ && (!export_->authorized(core_, origin_, hash_) || core_.clock().now() >= export_->deadline()))
      return false;
    return staging_->authorized(core_, origin_, hash_);
  }

  // The one session of the app. While a session of this origin is ending
  // (a reloaded page's old one), it is waited for, up to kSessionHandover;
  // a live session of this origin is given kReloadGrace to start ending,
  // since the close of the page it served may still be on its way; one of
  // another origin refuses at once.
  asio::awaitable<std::optional<SessionHold>> take_session() {
    const Player& player = core_.player();
    bool ending = false;
    bool mine = false;
    if (auto hold = player.try_session(origin_, ending, &mine); hold || !mine) co_return std::move(hold);
    auto freed = player.session_freed().watch(runtime::on_strand(executor_, signals_, [](Signals&) {}));
    const auto started = Clock::now();
    for (;;) {
      // Tried after the watch is set, so a session freed meanwhile is not missed.
      if (auto hold = player.try_session(origin_, ending, &mine)) co_return std::move(hold);
      const bool page_gone = signals_->reader_done ||
                             (!signals_->messages.empty() && signals_->messages.front().kind == runtime::Incoming::end);
      const auto deadline = started + (ending ? std::chrono::steady_clock::duration(kSessionHandover)
                                              : std::chrono::steady_clock::duration(kReloadGrace));
      if (page_gone || !mine || Clock::now() >= deadline) co_return std::nullopt;
      co_await signals_->wait(deadline);
    }
  }

  // A change that came in while another branch was picked: look again now,
  // so that what the next wait watches is only what happens during it.
  bool settle_changes() {
    if (signals_->stop_changed) return false;
    if (signals_->changed) {
      signals_->changed = false;
      return access();
    }
    return true;
  }

  asio::awaitable<void> loop() {
    // The first tick, due at once, would find nothing to do: the count is 0
    // and no export runs yet.
    auto next_tick = Clock::now() + timing_.tick;
    SessionLoop loop;
    for (;;) {
      if (!access()) co_return;
      const auto branch = co_await loop.next(
          *signals_, next_tick, [&] { return Clock::now() >= next_tick; },
          [this] { return !signals_->frames.empty() || signals_->frames_done; });
      switch (branch) {
        case Branch::stop:
          co_return;
        case Branch::change:
          signals_->changed = false;  // the check at the top decides
          break;
        case Branch::tick: {
          const auto now = Clock::now();
          while (next_tick <= now) next_tick += timing_.tick;  // missed ticks are skipped
          loop.restart_count();
          std::error_code ec;
          if (export_) {
            const auto size = std::filesystem::file_size(output_, ec);
            if (!ec && size > player_export::kOutputLimit) co_return;
          }
          break;
        }
        case Branch::output: {
          if (signals_->frames.empty()) co_return;  // the reader ended
          link::Frame next = std::move(signals_->frames.front());
          signals_->frames.pop_front();
          signals_->frames_go.cancel();
          if (!co_await on_frame(std::move(next))) co_return;
          break;
        }
        case Branch::message: {
          runtime::Incoming in;
          const auto taken = loop.take(*signals_, kMessagesPerTick, in);
          if (taken == SessionLoop::Message::over_limit) co_return;
          if (taken == SessionLoop::Message::control) break;
          if (in.kind == runtime::Incoming::end) co_return;
          if (!co_await on_message(std::move(in))) co_return;
          break;
        }
      }
    }
  }

  // A page message through the command handler, bounded and watched; false
  // ends the session.
  asio::awaitable<bool> on_message(runtime::Incoming in) {
    if (!settle_changes()) co_return false;
    const bool export_command = in.kind == runtime::Incoming::text && is_type(in.data, link::type::export_);
    std::optional<Status> outcome;
    auto handler = handle(std::move(in), outcome);
    auto watcher = watch(Clock::now() + timing_.command);
    co_await (std::move(handler) || std::move(watcher));
    if (signals_->stop_changed || signals_->changed || !outcome) co_return false;
    if (*outcome) co_return true;
    const Error error = outcome->error();
    co_await wire_.send(true, error_text(error, export_command, std::exchange(failed_source_, std::nullopt)),
                        timing_.send);
    co_return error.status != 403;
  }

  // Completes when the stop or change counter moves or `deadline` passes.
  asio::awaitable<void> watch(Clock::time_point deadline) {
    while (!signals_->stop_changed && !signals_->changed && Clock::now() < deadline)
      co_await signals_->wait(deadline);
  }

  asio::awaitable<void> handle(runtime::Incoming in, std::optional<Status>& outcome) {
    try {
      outcome = co_await command(std::move(in));
    } catch (...) {
      // Cancelled by the watcher: no outcome, the session ends.
    }
  }

  asio::awaitable<Status> command(runtime::Incoming in) {
    link::Kind kind = link::Kind::text;
    std::string body;
    if (in.kind == runtime::Incoming::binary) {
      if (export_) co_return fail(Error::invalid("Cannot change compositions during export"));
      if (auto accepted = compositions_.accept(in.data); !accepted) co_return accepted;
      kind = link::Kind::packet;
      body = std::move(in.data);
    } else {
      if (in.data.size() > kCommandTextMax) co_return fail(Error::invalid("Player message too large"));
      auto parsed = player_commands::parse(in.data);
      if (!parsed) co_return std::unexpected(parsed.error());
      nlohmann::ordered_json& cmd = *parsed;
      if (auto valid = player_commands::validate(cmd); !valid) co_return valid;
      const std::string type = cmd["type"].get<std::string>();
      if (type == link::type::project) {
        if (export_) co_return fail(Error::invalid("Cannot change project during export"));
        std::string failed;
        auto staged = co_await player::stage_project(core_, origin_, hash_, *staging_, cmd["project"], &failed);
        if (!staged) {
          if (!failed.empty()) failed_source_ = std::move(failed);
          co_return staged;
        }
        last_project_ = cmd["project"];
        compositions_.project(last_project_);
      } else if (type == link::type::export_) {
        if (!hello_) co_return fail(Error::invalid("Native player is still starting"));
        if (export_) co_return fail(Error::busy());
        if (!compositions_.complete()) co_return fail(Error::invalid("Composition frames are not ready"));
        auto started = Export::start(core_, origin_, hash_, cmd, last_project_);
        if (!started) co_return std::unexpected(started.error());
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(output_, ec))) {
          std::filesystem::remove(output_, ec);
          if (ec) co_return fail(Error::storage());
        }
        export_.emplace(std::move(*started));
      } else if (type == link::type::export_cancel) {
        if (export_) export_->cancel(core_.clock().now());
      }
      body = link::write_json(cmd);
    }
    if (!core_.authorized_hash(origin_, hash_) || !staging_->authorized(core_, origin_, hash_))
      co_return fail(Error::access_denied());
    auto written = co_await child_->write_stdin(link::encode_frame(kind, body));
    if (!written) co_return fail(Error::not_available());
    co_return Status{};
  }

  asio::awaitable<bool> relay(const Json& value) {
    co_return co_await wire_.send(true, link::write_json(value), timing_.send);
  }

  // One frame from the player; false ends the session.
  asio::awaitable<bool> on_frame(link::Frame frame) {
    if (frame.kind == static_cast<std::uint8_t>(link::Kind::packet))
      co_return co_await wire_.send(false, std::move(frame.body), timing_.send);
    if (frame.kind != static_cast<std::uint8_t>(link::Kind::text)) co_return false;
    auto text = link::read_text(frame.body);
    if (!text) co_return true;
    const std::string& type = text->type;
    if (type == link::type::hello) {
      const auto build = text->value.find("build");
      if (build == text->value.end() || !build->is_string() ||
          build->get_ref<const std::string&>() != link::kPlayerBuild) {
        co_await wire_.send(true, kVersion, timing_.send);
        co_return false;
      }
      hello_ = true;
      co_return co_await relay(text->value);
    }
    if (type == link::type::state) co_return co_await relay(text->value);
    if (type == link::type::export_progress) co_return export_ ? co_await relay(text->value) : true;
    if (type == link::type::export_done) {
      if (!export_) co_return true;
      Export done = std::move(*export_);
      export_.reset();
      co_return co_await publish(std::move(done));
    }
    if (type == link::type::export_failed) {
      if (!export_) co_return true;
      export_.reset();
      std::error_code ec;
      std::filesystem::remove(output_, ec);
      // The player's own text is not passed on; a staged file it names is,
      // by the page's name for it.
      std::optional<std::string> source;
      if (const auto error = text->value.find("error"); error != text->value.end() && error->is_string())
        source = staging_->page_name_in(error->get_ref<const std::string&>());
      co_return co_await wire_.send(true, export_failed(kExportFailed, source), timing_.send);
    }
    co_return true;
  }

  // Publishes a finished export while watching the counters and the page;
  // false ends the session.
  asio::awaitable<bool> publish(Export done) {
    if (!settle_changes()) co_return false;
    std::optional<Result<std::string>> published;
    auto copy = publish_bounded(std::move(done), published);
    auto cancel = watch_publication();
    co_await (std::move(copy) || std::move(cancel));
    if (signals_->stop_changed || signals_->changed || !published) co_return false;
    std::string answer;
    if (*published)
      answer = link::write_json(Json{{"path", **published}, {"type", "export-done"}});
    else
      answer = export_failed(published->error().message);
    std::error_code ec;
    std::filesystem::remove(output_, ec);
    co_return co_await wire_.send(true, answer, timing_.send);
  }

  asio::awaitable<void> publish_bounded(Export done, std::optional<Result<std::string>>& published) {
    try {
      asio::steady_timer bound(executor_, timing_.publish);
      auto copy = Export::publish(std::move(done), core_, origin_, hash_, output_, pool_);
      auto timer = bound.async_wait(asio::use_awaitable);
      auto first = co_await (std::move(copy) || std::move(timer));
      if (first.index() == 0)
        published = std::move(std::get<0>(first));
      else
        published = std::unexpected(Error::invalid(kPublishTimedOut));
    } catch (...) {
      // Cancelled: the session ends.
    }
  }

  // Completes on a counter change or on the page's cancel: "export-cancel",
  // a binary message or the socket's end. Other messages are discarded.
  asio::awaitable<void> watch_publication() {
    for (;;) {
      while (!signals_->stop_changed && !signals_->changed && !signals_->ready())
        co_await signals_->wait(Clock::time_point::max());
      if (signals_->stop_changed || signals_->changed) co_return;
      if (signals_->controls > 0) {
        --signals_->controls;
        continue;
      }
      runtime::Incoming in = signals_->take();
      if (in.kind != runtime::Incoming::text || is_type(in.data, link::type::export_cancel)) co_return;
    }
  }

  asio::awaitable<void> end() {
    co_await wire_.send(true, kStopped, timing_.close);
    child_->kill();
    co_await child_->wait();
    signals_->frames_quit = true;
    signals_->frames_go.cancel();
    child_->close_stdout();
    while (!signals_->frames_done) co_await signals_->wait(Clock::time_point::max());
    child_->close_stdin();
    folder_->remove();
    co_await wire_.close(timing_.close);
    export_.reset();
    child_.reset();
    folder_.reset();
  }

  Core core_;
  std::string origin_;
  std::string hash_;
  Wire& wire_;
  const SessionSeams& seams_;
  const Timing& timing_;
  std::shared_ptr<Signals> signals_;
  asio::any_io_executor executor_;
  asio::any_io_executor pool_;

  std::optional<WorkFolder> folder_;
  std::filesystem::path output_;
  std::optional<Staging> staging_;
  std::optional<process::Child> child_;
  player_comps::Compositions compositions_;
  nlohmann::ordered_json last_project_ = nullptr;
  std::optional<Export> export_;
  bool hello_ = false;
  // The page's name of the source the failing command stumbled on.
  std::optional<std::string> failed_source_;
};

}  // namespace

asio::awaitable<void> run_player_session(Core core, std::string origin, std::optional<std::string> token_hash,
                                        Wire& wire, SessionSeams seams) {
  auto executor = co_await asio::this_coro::executor;
  auto signals = std::make_shared<Signals>(executor);
  wire.start_reading(signals, executor);
  {
    PlayerSession session(std::move(core), std::move(origin), wire, seams, signals, executor);
    co_await session.run(std::move(token_hash));
  }
  // The connection is gone by now (closed or dropped), so the read ends.
  wire.drop();
  co_await signals->stop_reader();
}

asio::awaitable<void> run_render_session(Core core, std::string origin, std::optional<std::string> token_hash,
                                        Wire& wire) {
  co_await run_player_session(std::move(core), std::move(origin), std::move(token_hash), wire);
}

}  // namespace quillmoor::http
