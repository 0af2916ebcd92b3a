/*
 * Builds the core from its data folder and holds the state that the handles share. Opening loads
 * the store, creates the services and reopens the recorded grants, so the saved records in
 * inner.store and the live handles in the grant maps are kept side by side. Changes are made on a
 * copy of the store and go through commit_store, which saves before it replaces the copy in
 * memory. Access checks compare a client's token hash with the current store, so a revocation
 * takes effect at the next check.
 */
#include "quillmoor/core/core.h"

#include <mutex>

#include "core/state.h"
#include "core/store_save.h"
#include "quillmoor/audio_service/service.h"
#include "quillmoor/core/config.h"
#include "quillmoor/core/seams.h"
#include "quillmoor/core/security.h"
#include "quillmoor/fs/work_folder.h"
#include "quillmoor/grants/grants.h"
#include "quillmoor/media/analysis.h"
#include "quillmoor/media/proxy.h"
#include "quillmoor/media/tools.h"
#include "quillmoor/pictures/service.h"
#include "quillmoor/player/render.h"
#include "quillmoor/player/state.h"
#include "quillmoor/runtime/cancel.h"
#include "quillmoor/runtime/watched.h"

namespace quillmoor {

// The one state behind the Core handles. Members are destroyed in reverse order of declaration,
// after the destructor's body has run.
struct Core::Shared {
  Config config;
  std::shared_ptr<const Clock> clock;
  std::chrono::milliseconds recheck_interval;
  std::function<int(int)> sync_settings_folder;
  MediaTools media_tools;
  Proxies proxies;
  Pictures pictures;
  std::shared_ptr<Audio> audio;
  Player player;
  runtime::Revision changes;
  std::shared_mutex mutex;
  Inner inner;
  // Each kind of work draws on its own count, so eight held socket permits take nothing from the
  // 32 for requests.
  runtime::Semaphore request_permits{32};
  runtime::Semaphore heavy_permits{2};
  runtime::Semaphore socket_permits{8};
  runtime::Semaphore stream_permits{8};
  runtime::Semaphore upload_permits{2};
  Analysis analysis;
  render::Renders renders;

  // A render_deadline of zero in the seams stands for "not set" and leaves Renders with its own
  // default.
  Shared(Config c, CoreSeams seams, MediaTools m, Proxies p, Pictures pic, std::shared_ptr<Audio> a, Player pl,
         Inner in)
      : config(std::move(c)),
        clock(std::move(seams.clock)),
        recheck_interval(seams.recheck_interval),
        sync_settings_folder(std::move(seams.sync_settings_folder)),
        media_tools(std::move(m)),
        proxies(std::move(p)),
        pictures(std::move(pic)),
        audio(std::move(a)),
        player(std::move(pl)),
        inner(std::move(in)),
        renders(seams.render_deadline != std::chrono::steady_clock::duration::zero()
                    ? render::Renders(seams.render_deadline)
                    : render::Renders()) {}
  // The audio workers use everything here: they end before any of it goes.
  ~Shared() {
    // The body of a destructor runs before the members go, so the config, clock and state are
    // still whole while the workers finish and close their sessions.
    if (audio) audio->workers.stop_and_join();
  }
};

Result<Core> Core::open(Config config) { return open(std::move(config), CoreSeams{}); }

// Returns the first error met. Shared is built only when every part has been created, so a caller
// gets either a complete core or none.
Result<Core> Core::open(Config config, CoreSeams seams) {
  auto store = Store::load(config.data_dir);
  if (!store) return std::unexpected(store.error());
  auto media_tools = MediaTools::create(config.data_dir, config.ffmpeg_dir, seams.media_tools);
  if (!media_tools) return std::unexpected(media_tools.error());
  auto proxies = Proxies::create(config.data_dir, seams.proxies);
  if (!proxies) return std::unexpected(proxies.error());
  auto pictures = Pictures::create(config.data_dir);
  if (!pictures) return std::unexpected(pictures.error());
  auto audio = Audio::create(config.data_dir);
  if (!audio) return std::unexpected(audio.error());
  Player player(config.player_binary);
  // A player session that never ended (the app was killed) left its staged
  // copies and partial output behind; without this they stay until the user
  // next opens the player.
  if (std::error_code ec; std::filesystem::is_directory(config.data_dir / "player-temp", ec))
    remove_stale_work_folders(config.data_dir / "player-temp");

  Inner inner;
  // Records whose folder or file no longer opens stay stored but are not live.
  // A later record with the same id wins.
  inner.grants = grants::open_all(store->grants);
  for (const auto& record : store->files)
    if (auto file = FileGrant::open(record)) inner.file_grants.insert_or_assign(record.id, std::move(*file));
  // The store is moved last because both the folder grants and the file grants above are opened
  // from its records.
  inner.store = std::move(*store);

  // A test or caller may bring its own clock; without one the system clock is used, so clock() can
  // dereference it unchecked.
  if (!seams.clock) seams.clock = system_clock();
  return Core(std::make_shared<Shared>(std::move(config), std::move(seams), std::move(*media_tools),
                                       std::move(*proxies), std::move(*pictures), std::move(*audio),
                                       std::move(player), std::move(inner)));
}

const Config& Core::config() const { return s_->config; }
const Clock& Core::clock() const { return *s_->clock; }
MediaTools& Core::media_tools() const { return s_->media_tools; }
Proxies& Core::proxies() const { return s_->proxies; }
Pictures& Core::pictures() const { return s_->pictures; }
Audio& Core::audio() const { return *s_->audio; }
Player& Core::player() const { return s_->player; }
render::Renders& Core::renders() const { return s_->renders; }
Analysis& Core::analysis() const { return s_->analysis; }
const runtime::Revision& Core::changes() const { return s_->changes; }
const runtime::Semaphore& Core::request_permits() const { return s_->request_permits; }
const runtime::Semaphore& Core::heavy_permits() const { return s_->heavy_permits; }
const runtime::Semaphore& Core::socket_permits() const { return s_->socket_permits; }
const runtime::Semaphore& Core::stream_permits() const { return s_->stream_permits; }
const runtime::Semaphore& Core::upload_permits() const { return s_->upload_permits; }
std::shared_mutex& Core::state_mutex() const { return s_->mutex; }
// Guarded by the mutex above: go through read_state or with_state rather than keep this reference.
Inner& Core::inner() const { return s_->inner; }
std::chrono::milliseconds Core::recheck_interval() const { return s_->recheck_interval; }

void Core::bump() const { s_->changes.bump(); }

// Saves `next` and only then makes it the store in memory, so a failed save changes nothing there.
// The live grant maps are not touched: callers update them after this succeeds, within the same
// with_state call.
Status Core::commit_store(Inner& inner, Store next) const {
  // A request already answered with a time-out commits nothing afterwards.
  if (!runtime::commit_allowed()) return fail(Error::timeout());
  if (auto saved = save_store(next, s_->config.data_dir, s_->sync_settings_folder); !saved) return saved;
  inner.store = std::move(next);
  return {};
}

namespace {

// The one rule for writing, shared by the early question and the final commit. The client must
// still hold the same token, and the target grant must be live and writable.
bool holds(const Inner& in, const WriteCheck& check) {
  auto client = in.store.clients.find(check.origin);
  if (client == in.store.clients.end() || !security::same_hash(client->second.token_hash, check.token_hash))
    return false;
  // Where the check asks for the active folder, a client that has switched to another grant
  // meanwhile, or has none, is refused.
  if (check.active && client->second.active_grant != check.grant_id) return false;
  // The source is only read from, so it has to be live but need not be writable.
  if (check.source_id && !in.grants.contains(*check.source_id)) return false;
  auto live = in.grants.find(check.grant_id);
  return live != in.grants.end() && live->second.writable();
}

}  // namespace

// The answer may be out of date as soon as it is returned. It serves to stop early; commit_write
// decides.
bool Core::write_allowed(const WriteCheck& check) const {
  return read_state([&](const Inner& in) { return holds(in, check); });
}

// The check and the commit share one with_state call, so no revocation can come between them. The
// commit runs while the state is held, so it should be short and must not enter the state again.
Status Core::commit_write(const WriteCheck& check, const std::function<Status()>& commit) const {
  return with_state([&](const Inner& in) -> Status {
    if (!holds(in, check)) return fail(Error::access_denied());
    return commit();
  });
}

bool Core::authenticated(std::string_view origin, std::string_view token) const {
  return authenticated_hash(origin, token).has_value();
}

// Returns the hash so that the caller can keep it and ask authorized_hash again later without the
// token itself.
std::optional<std::string> Core::authenticated_hash(std::string_view origin, std::string_view token) const {
  // A token is exactly 64 hex digits. Anything else is refused before it is hashed or looked up.
  if (token.size() != 64) return std::nullopt;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  std::string hash = security::hash(token);
  if (!authorized_hash(origin, hash)) return std::nullopt;
  return hash;
}

// Long-lived work repeats this check: the audio worker asks before each command it waits for, so a
// removed client ends its session.
bool Core::authorized_hash(std::string_view origin, std::string_view token_hash) const {
  return read_state([&](const Inner& in) {
    auto it = in.store.clients.find(origin);
    return it != in.store.clients.end() && security::same_hash(it->second.token_hash, token_hash);
  });
}

// The grant may be a folder or a single file, but it must belong to the asking origin. A known
// grant of another origin is refused like an unknown one.
bool Core::media_authorized(std::string_view origin, std::string_view token_hash, std::string_view grant_id) const {
  return read_state([&](const Inner& in) {
    auto client = in.store.clients.find(origin);
    if (client == in.store.clients.end() || !security::same_hash(client->second.token_hash, token_hash))
      return false;
    if (auto g = in.grants.find(grant_id); g != in.grants.end() && g->second.origin() == origin) return true;
    if (auto f = in.file_grants.find(grant_id); f != in.file_grants.end() && f->second.origin == origin) return true;
    return false;
  });
}

std::optional<Grant> Core::active_grant(std::string_view origin) const {
  auto grant = read_state([&](const Inner& in) -> std::optional<Grant> {
    auto client = in.store.clients.find(origin);
    if (client == in.store.clients.end() || !client->second.active_grant) return std::nullopt;
    auto g = in.grants.find(*client->second.active_grant);
    // A stored active grant has no live entry when its folder could not be opened at start; the
    // origin then has no active folder.
    if (g == in.grants.end()) return std::nullopt;
    return g->second;
  });
  // Done on a copy after the state is released, because renewed() opens the folder and enters the
  // state itself.
  if (grant) grant = renewed(*grant);
  return grant;
}

// Replaces a handle whose folder was removed and has since been made again at the same path. If it
// cannot be reopened, the caller gets the old grant back unchanged.
Grant Core::renewed(const Grant& grant) const {
  if (!grant.folder_removed()) return grant;
  auto reopened = Grant::open(grant.record());
  if (!reopened) return grant;
  // Only in place of the removed handle: a revocation or a new grant of the
  // same id that came meanwhile stands.
  return with_state([&](Inner& in) {
    auto live = in.grants.find(grant.id());
    if (live == in.grants.end() || live->second.record() != grant.record()) return grant;
    // Another call may have renewed the grant first. Its handle then stays and is returned, and
    // the one opened here is dropped.
    if (live->second.folder_removed()) live->second = *reopened;
    return live->second;
  });
}

void Core::stop_player() const { s_->player.stop(); }

void Core::stop_audio() const {
  s_->audio->stop.bump();
  s_->audio->cancel_prompt();
}

Status Core::decide_microphone(std::string_view prompt_id, bool approve) const {
  return s_->audio->decide(prompt_id, approve);
}

}  // namespace quillmoor
