/*
 * Finds, verifies and installs newer releases. A check, started by the timer or by check_update,
 * fetches the signed manifest, compares it with the one at the release's own address and stores a
 * PendingUpdate when they agree. install_update takes that record once the user has agreed,
 * downloads and verifies the file, then calls the install and restart hooks. Copies of Updates
 * share one record, in which the state and the pending update have a mutex each and an operation
 * permit is held for the whole of a check or installation. Both block, so they run on the blocking
 * executor.
 */
#include "quillmoor/app/updates.h"

#include <linux/close_range.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>

#include "quillmoor/app/app_state.h"
#include "quillmoor/app/install.h"
#include "quillmoor/app/lifecycle.h"
#include "quillmoor/grants/staged_write.h"
#include "quillmoor/update/release_version.h"
#include "quillmoor/update/signature.h"
#include "quillmoor/update/trust.h"
#include "strandel/text/encoding.h"

namespace quillmoor::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using update::Outcome;
using update::refuse;

constexpr const char* kBusy = "An update operation is already running";
constexpr const char* kInstallFailed = "Installation failed; the previous app may need restoring";
constexpr int kReleaseDepth = 128;

// The updater plug-in: pinned to one endpoint, it reports a release only
// when it is newer, and installs only bytes whose signature holds for it.
class Updater {
 public:
  // Exactly one endpoint is accepted. The client made here is only a trial, so options that cannot
  // yield one are refused before any request; check makes its own.
  static Outcome<Updater> build(std::string public_key, std::string target, std::vector<std::string> endpoints,
                                update::ClientOptions options) {
    if (endpoints.size() != 1) return refuse("Invalid updater");
    if (public_key.empty() || target.empty() || !update::client(options)) {
      return refuse("Could not initialize updater");
    }
    return Updater(std::move(public_key), std::move(target), std::move(endpoints.front()), std::move(options));
  }

  // The release at the endpoint when it is newer than `current`.
  Outcome<std::optional<ReleaseUpdate>> check(std::string_view current, std::stop_token stop) const {
    const auto failed = refuse("Could not check immutable release");
    auto client = update::client(options_);
    if (!client) return failed;
    auto body = update::fetch_response(*client, endpoint_, update::kManifestLimit, true, stop);
    if (!body) return failed;
    if (!*body) return std::optional<ReleaseUpdate>();
    // The callback drops values nested deeper than 128 levels. The last argument turns exceptions
    // off, so malformed text gives a discarded value, which the is_object test below refuses.
    json release = json::parse(**body, [](int depth, json::parse_event_t, json&) { return depth <= kReleaseDepth; },
                               false);
    if (!release.is_object()) return failed;
    auto text = [](const json& object, const char* key) -> std::optional<std::string> {
      if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
      return object[key].get<std::string>();
    };
    auto version = text(release, "version");
    if (!version || !release.contains("platforms") || !release["platforms"].is_object()) return failed;
    auto offered = update::version(*version);
    auto running = update::version(current);
    if (!offered || !running) return failed;
    if (!(*offered > *running)) return std::optional<ReleaseUpdate>();
    const json& platforms = release["platforms"];
    if (!platforms.contains(target_)) return failed;
    auto url = text(platforms[target_], "url");
    auto signature = text(platforms[target_], "signature");
    if (!url || !signature) return failed;
    // `text` returned copies, so version, url and signature outlive the move of `release`;
    // `platforms` refers into it and must not be used after this.
    return std::optional<ReleaseUpdate>(ReleaseUpdate{std::move(release), *version, *url, *signature});
  }

  // Checks the bytes against the release's signature and signed version
  // before anything is installed.
  Outcome<void> verify(const ReleaseUpdate& release, std::string_view bytes) const {
    // Both checks are needed: the first ties the bytes to the signature, the second ties the
    // signature to this version, so a signed file of another version does not pass.
    if (auto ok = update::verify(bytes, release.signature, public_key_); !ok) return ok;
    return update::signed_version(release.signature, release.version);
  }

 private:
  Updater(std::string key, std::string target, std::string endpoint, update::ClientOptions options)
      : public_key_(std::move(key)), target_(std::move(target)), endpoint_(std::move(endpoint)),
        options_(std::move(options)) {}
  std::string public_key_, target_, endpoint_;
  update::ClientOptions options_;
};

update::ClientOptions client_options(const UpdateSettings& s) {
  update::ClientOptions options;
  options.base_url = s.base_url;
  options.ca_file = s.ca_file;
  return options;
}

// The endpoint is built from `version`, so the updater can ask about that one release only. It has
// its own request timeout, apart from that of the manifest requests.
Outcome<Updater> pinned_updater(const UpdateSettings& s, std::string_view version) {
  const std::string endpoint = update::release_manifest_url(version, s.base_url);
  if (!boost::urls::parse_absolute_uri(endpoint)) return refuse("Invalid endpoint");
  auto options = client_options(s);
  options.request_timeout = s.updater_timeout;
  return Updater::build(s.public_key, s.target, {endpoint}, std::move(options));
}

// `unpublished` covers both a missing manifest and one without this platform. `current` means the
// manifest holds nothing newer, and `available` is the one case in which Check::pending is set.
enum class Found { unpublished, current, available };

struct Check {
  Found found = Found::unpublished;
  std::optional<PendingUpdate> pending;
};

// Nothing from the manifest is used until update::manifest has accepted it with its signature and
// the public key. The stop token goes into each request, which is how a check that was given up on
// gets to end.
Outcome<Check> check(const UpdateSettings& s, std::stop_token stop) {
  auto client = update::client(client_options(s));
  if (!client) return refuse(client.error());
  auto body = update::fetch_response(*client, update::manifest_url(s.base_url), update::kManifestLimit, true, stop);
  if (!body) return refuse(body.error());
  if (!*body) return Check{Found::unpublished, std::nullopt};
  auto signature = update::fetch_response(*client, update::manifest_signature_url(s.base_url),
                                          update::kManifestSignatureLimit, false, stop);
  if (!signature) return refuse(signature.error());
  if (!strandel::text::valid_utf8(**signature)) return refuse("Invalid signature");
  auto manifest = update::manifest(**body, **signature, s.public_key, s.base_url);
  if (!manifest) return refuse(manifest.error());
  if (!manifest->platforms.contains(s.target)) return Check{Found::unpublished, std::nullopt};
  auto newer = update::newer(*manifest, s.current_version, s.target);
  if (!newer) return refuse(newer.error());
  if (!*newer) return Check{Found::current, std::nullopt};

  // The second opinion: the manifest at the release's own address must offer the same release. An
  // empty answer counts as a change too, because the signed manifest has just shown something
  // newer.
  auto updater = pinned_updater(s, manifest->version);
  if (!updater) return refuse(updater.error());
  auto found = updater->check(s.current_version, stop);
  if (!found) return refuse(found.error());
  const auto changed = refuse("Release changed; check again");
  if (!*found) return changed;
  const ReleaseUpdate& release = **found;
  const auto& artifact = manifest->platforms.at(s.target);
  // Whole documents are compared as parsed JSON, so spacing and key order do not matter but a
  // changed note does. The fields used later are then compared with the signed manifest's parsed
  // values.
  if (release.release != json::parse(**body, nullptr, false) || release.version != manifest->version ||
      release.download_url != artifact.url || release.signature != artifact.signature) {
    return changed;
  }
  return Check{Found::available, PendingUpdate{release, std::move(*manifest)}};
}

// Shared by the waiting caller and its worker, so a worker that outlasts the caller still has a
// mutex to lock and a place for its result. `mutex` guards `result`.
struct CheckRun {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Outcome<Check>> result;
  std::stop_source stop;
};

// Checks given up on, still running until they notice their stop. The
// process must not end under them: the TLS library frees its state at exit
// while they may still use it. They are joined at exit, before that clean-up:
// this record is made after the TLS library's set-up, so it goes first.
class GivenUpChecks {
 public:
  static GivenUpChecks& get() {
    (void)update::transport_ready();
    static GivenUpChecks checks;
    return checks;
  }

  void add(std::thread thread, std::shared_ptr<CheckRun> run) {
    std::lock_guard lock(mutex_);
    // Those that ended since are joined now, so the record stays small.
    std::erase_if(runs_, [](Entry& e) {
      std::unique_lock run_lock(e.run->mutex);
      // A result seen under the run's lock means the worker has left its own locked block, so the
      // join below waits only for the thread to wind down. Runs without a result stay in the list.
      if (!e.run->result) return false;
      run_lock.unlock();
      e.thread.join();
      return true;
    });
    runs_.push_back({std::move(thread), std::move(run)});
  }

  ~GivenUpChecks() {
    for (auto& e : runs_) e.thread.join();
  }

 private:
  GivenUpChecks() = default;
  struct Entry {
    std::thread thread;
    std::shared_ptr<CheckRun> run;
  };
  std::mutex mutex_;
  std::vector<Entry> runs_;
};

// Runs the check on a thread of its own and gives up after `limit`; a check
// given up on is told to stop and ends by itself.
Outcome<Check> check_within(const UpdateSettings& s, std::chrono::milliseconds limit) {
  // Fetched before the worker starts, so the transport set-up has been called on this thread
  // before a check can use it.
  GivenUpChecks& given_up = GivenUpChecks::get();
  auto run = std::make_shared<CheckRun>();
  // The settings are captured by copy, since after a timeout the worker runs on while the caller's
  // reference may be gone.
  std::thread worker([run, s] {
    auto result = check(s, run->stop.get_token());
    std::lock_guard lock(run->mutex);
    run->result = std::move(result);
    run->done.notify_all();
  });
  std::unique_lock lock(run->mutex);
  // The predicate lets a result that came before the wait count at once and ignores false
  // wake-ups; false means the limit passed with no result. The thread is then handed over, because
  // destroying a std::thread that is still joinable ends the program.
  if (!run->done.wait_for(lock, limit, [&] { return run->result.has_value(); })) {
    run->stop.request_stop();
    lock.unlock();
    given_up.add(std::move(worker), std::move(run));
    return refuse("Update check timed out");
  }
  lock.unlock();
  worker.join();
  // The worker has been joined, so nothing else touches the result and it can be moved out without
  // the lock.
  return std::move(*run->result);
}

std::string state_name(const Updates& updates) {
  const json state = updates.snapshot();
  return state.contains("state") && state["state"].is_string() ? state["state"].get<std::string>() : "";
}

// Reads and clears under one lock, so two callers can never both get the same update.
std::optional<PendingUpdate> take_pending(const Updates& updates) {
  auto& s = updates.shared();
  std::lock_guard lock(s.pending_mutex);
  return std::exchange(s.pending, std::nullopt);
}

void set_pending(const Updates& updates, std::optional<PendingUpdate> pending) {
  auto& s = updates.shared();
  std::lock_guard lock(s.pending_mutex);
  s.pending = std::move(pending);
}

json error_state(const std::string& message) { return {{"message", message}, {"state", "error"}}; }

// The arguments this process was started with.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// Puts the new program in place of this process with the same arguments, and returns only if execv
// fails. Sessions and partial files are dealt with first because execv runs no destructors.
Outcome<void> restart_program(const Core& core, const fs::path& program) {
  stop_sessions(core);
  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.push_back(program.string());
  // These pointers lead into the strings of `args`, so `args` must not change from here until
  // execv.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The listening sockets must not outlive this image, or the new one could
  // not bind its ports.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  // Still this program: uploads may start again.
  allow_staged_files();
  return refuse(kInstallFailed);
}

// The installation after the user agreed, steps that set the error state on
// failure. Never returns on success.
Outcome<void> download_and_install(const AppState& app, const PendingUpdate& pending, const fs::path& folder) {
  const UpdateSettings& s = app.updates.settings();
  app.updates.set({{"state", "downloading"}});
  auto found = pending.manifest.platforms.find(s.target);
  if (found == pending.manifest.platforms.end()) return refuse("Missing platform");
  const update::Artifact& artifact = found->second;
  auto client = update::client(client_options(s));
  if (!client) return refuse(client.error());
  // The size stated in the verified manifest serves as the limit for the download.
  auto bytes = update::fetch_response(*client, artifact.url, artifact.size, false);
  if (!bytes) return refuse(bytes.error());
  if (!*bytes) return refuse("Update file is missing");
  if (auto ok = update::artifact(**bytes, artifact, s.public_key, s.base_url); !ok) return ok;
  app.updates.set({{"state", "installing"}});
  // Sessions are stopped only now, so a download that fails or does not verify leaves audio and
  // the player running.
  app.core.stop_audio();
  app.core.stop_player();

  auto updater = pinned_updater(s, pending.manifest.version);
  // The same bytes must also pass the pinned updater's two checks before they reach the install
  // hook.
  if (!updater || !updater->verify(pending.update, **bytes)) return refuse(kInstallFailed);
  Outcome<void> installed = refuse("Installation task failed");
  try {
    // An exception from the hook becomes a refusal, so install_now can still set the error state
    // and answer the caller.
    installed = s.install(folder, **bytes);
  } catch (...) {
    return refuse("Installation task failed");
  }
  if (!installed) return refuse(kInstallFailed);
  auto restarted = s.restart(app.core, folder / std::string(kProgramName));
  return restarted ? restarted : refuse(kInstallFailed);
}

// Gives its answer once the permit is back, so a caller that acts on the
// answer finds it free.
CommandResult install_now(const AppState& app) {
  auto fail = [](std::string message) { return CommandResult(std::unexpected(std::move(message))); };
  auto permit = app.updates.shared().operation.try_acquire();
  if (!permit) return fail(kBusy);
  const UpdateSettings& s = app.updates.settings();
  auto executable = s.executable();
  if (!executable) return fail("Could not locate installed app");
  const fs::path folder = executable->parent_path();
  if (folder.empty()) return fail("Invalid app location");
  if (!allowed_install_folder(folder, s.home())) return fail("Move Tarnwick Quillmoor to Applications before updating");
  if (!app.updates.has_pending()) return fail("Check for updates first");

  bool agreed = false;
  try {
    agreed = app.dialogs->confirm(shell::Confirmation{
        std::string(kProductName),
        "Save your work before continuing. Tarnwick Quillmoor will stop audio and the native player, install the "
        "verified update and restart.",
        "Install and restart", "Cancel", true});
  } catch (...) {
    return fail("Could not confirm update");
  }
  if (!agreed) return json(nullptr);
  // Taken after consent, so Cancel keeps the update ready for another try. Once taken it is not
  // put back: after a failed installation a new check has to come first.
  auto pending = take_pending(app.updates);
  if (!pending) return fail("Check for updates first");

  auto installed = download_and_install(app, *pending, folder);
  // A restart replaces the process; only a restart hook returns success.
  if (installed) return json(nullptr);
  app.updates.set(error_state(installed.error()));
  return fail(installed.error());
}

// The handler owns the timer and a copy of `app`, which keeps both alive from one round to the
// next. The wait uses the runtime executor, but the check is posted elsewhere because it may block
// up to the check limit.
void tick(const AppState& app, std::shared_ptr<asio::steady_timer> timer) {
  timer->async_wait([app, timer](const boost::system::error_code& ec) {
    if (ec) return;
    asio::post(app.executors.blocking, [app, timer] {
      run_check(app, true);
      app.updates.shared().ticks.fetch_add(1);
      // Counted from the last expiry, not from now, so the time a check takes does not add up.
      // With expiries at 10 s and a period of 60 s, the next are 70 s and 130 s, even if each
      // check lasts 5 s.
      timer->expires_at(timer->expiry() + app.updates.settings().period);
      tick(app, timer);
    });
  });
}

}  // namespace

// Gives the key looked up under a manifest's platforms, such as "linux-x86_64" from the system
// name "Linux" and machine "x86_64". Only the system name is lowered.
std::string update_target() {
  struct utsname name{};
  ::uname(&name);
  return strandel::text::ascii_lower(name.sysname) + "-" + name.machine;
}

UpdateSettings UpdateSettings::built_in() {
  UpdateSettings s;
  s.base_url = std::string(update::release_base_url());
  s.public_key = std::string(update::update_public_key());
  s.current_version = std::string(Core::kVersion);
  s.target = update_target();
  // These members are functions, called when an installation begins, so the executable's path and
  // HOME are read at that time and not when the settings are made.
  s.executable = executable_path;
  s.home = []() -> std::optional<std::string> {
    const char* home = std::getenv("HOME");
    return home ? std::optional<std::string>(home) : std::nullopt;
  };
  s.install = install_archive;
  s.restart = restart_program;
  return s;
}

Updates::Updates(UpdateSettings settings) : s_(std::make_shared<Shared>()) {
  s_->settings = std::move(settings);
  s_->state = {{"state", "idle"}};
}

// Replaces the whole object: notes and version from an "available" state are gone after the next
// call.
void Updates::set(json state) const {
  std::lock_guard lock(s_->state_mutex);
  s_->state = std::move(state);
}

json Updates::snapshot() const {
  std::lock_guard lock(s_->state_mutex);
  return s_->state;
}

// Hands out a reference without a lock, so the settings must stay unchanged once the constructor
// has stored them.
const UpdateSettings& Updates::settings() const { return s_->settings; }

bool Updates::has_pending() const {
  std::lock_guard lock(s_->pending_mutex);
  return s_->pending.has_value();
}

std::uint64_t Updates::automatic_ticks() const { return s_->ticks.load(); }

// Has to come before start_automatic_checks, which reads the state once and sets no timer when it
// is "disabled".
void disable_without_key(const Updates& updates) {
  if (updates.settings().public_key.empty()) updates.set({{"state", "disabled"}});
}

bool start_automatic_checks(const AppState& app) {
  if (state_name(app.updates) == "disabled") return false;
  auto timer = std::make_shared<asio::steady_timer>(app.executors.runtime);
  timer->expires_after(app.updates.settings().first_check);
  tick(app, std::move(timer));
  return true;
}

// Success means the check ran or was skipped, not that it went well: a failed check puts its
// message in the state and still returns success. A refusal comes only when a manual check finds
// the permit taken; an automatic one lets that pass in silence.
Outcome<void> run_check(const AppState& app, bool automatic) {
  // Ticks go on after idle, current, unpublished and error, but never over an update the user can
  // still install. "checking" is not listed, as the permit covers it.
  const auto tick_skips = [&app] {
    const std::string state = state_name(app.updates);
    return state == "disabled" || app.updates.has_pending() || state == "downloading" || state == "installing" ||
           state == "available";
  };
  // A tick that will skip takes no permit: a manual check at that moment
  // must not be refused as if an operation were running.
  if (automatic && tick_skips()) return {};
  auto permit = app.updates.shared().operation.try_acquire();
  if (!permit) return automatic ? Outcome<void>() : refuse(kBusy);
  // Asked again under the permit, since another check may have found an update between the first
  // look and the acquisition.
  if (automatic && tick_skips()) return {};
  // The earlier find is dropped before the network is used, so a check that fails leaves nothing
  // to install.
  take_pending(app.updates);
  app.updates.set({{"state", "checking"}});
  const UpdateSettings& s = app.updates.settings();
  auto outcome = check_within(s, s.check_limit);
  if (!outcome) {
    app.updates.set(error_state(outcome.error()));
  } else if (outcome->found == Found::unpublished) {
    app.updates.set({{"state", "unpublished"}});
  } else if (outcome->found == Found::current) {
    app.updates.set({{"state", "current"}});
  } else {
    // `m` refers into the pending update, so the state is built from it before the move below.
    const auto& m = outcome->pending->manifest;
    app.updates.set({{"notes", m.notes}, {"state", "available"}, {"version", m.version}});
    set_pending(app.updates, std::move(outcome->pending));
  }
  return {};
}

// The reply is called on the blocking executor, not on the caller's thread. `app` is copied
// because the posted work outlives this call.
void check_update(const AppState& app, Reply reply) {
  asio::post(app.executors.blocking, [app, reply = std::move(reply)] {
    auto done = run_check(app, false);
    reply(done ? CommandResult(json(nullptr)) : CommandResult(std::unexpected(done.error())));
  });
}

void install_update(const AppState& app, Reply reply) {
  asio::post(app.executors.blocking, [app, reply = std::move(reply)] { reply(install_now(app)); });
}

}  // namespace quillmoor::app
