#pragma once

// Core's members are all defined in src/core/, beside the state they guard:
//   open, services, limits, access queries, writes, bump   core.cpp
//   pairing                                                pairing.cpp
//   status, write_status, configure                        status.cpp
//   snapshot                                               snapshot.cpp
//   folder requests, folder grants, revocation             folder_access.cpp
//   drum_grant, link_drums                                 drums.cpp
//   picked files, media_sources                            pick_requests.cpp
//   open_media, open_local_media                           open_media.cpp
//   tag_key, tags, edit_tags                               clip_tags.cpp
//   picture libraries                                      picture_libraries.cpp
// The services' own operations take a Core and use only what is public here.
// The seams that Core::open takes are in core/seams.h; the guarded state
// (src/core/state.h) is seen by src/core/ alone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "quillmoor/base/error.h"
#include "quillmoor/runtime/semaphore.h"

namespace quillmoor {

// Core is a handle on shared state: the types its members name need no
// definition here, only their callers include them.
class Analysis;
class Audio;
class Clock;
class Grant;
class MediaTools;
class Pictures;
class Player;
class Proxies;
class StagedCommit;
struct Config;
struct CoreSeams;
struct FileGrant;
struct MediaSources;  // core/media_sources.h
struct Inner;  // the mutex-guarded state (src/core/state.h)
struct OpenedMedia;
struct Store;
namespace confined {
class File;
}
namespace render {
class Renders;
}
namespace runtime {
class Revision;
}
namespace tags {
struct Edit;
}

// Which kind of folder a parked folder request asks for.
enum class FolderKind { drum, picture, export_destination };

// An origin's sources for the media listing: its active folder grant and its picks map.
struct SourceSelection {
  std::optional<std::string> active_grant;
  std::map<std::string, std::string> picks;
};

// What must still hold, under the state mutex, for a staged file to take its
// name in a folder grant: the origin's token, and `grant_id` live and
// writable; with `active`, the origin's active grant as well; with
// `source_id`, that grant (where the bytes came from) still live too.
struct WriteCheck {
  std::string_view origin;
  std::string_view token_hash;
  std::string_view grant_id;
  bool active = false;
  std::optional<std::string_view> source_id{};
};

// The key of one clip's tags and the grant through which the clip was reached.
struct TagKey {
  std::string key;
  std::string grant_id;
};
// Takes a permit of an admission limit without waiting; a full limit is
// 429 "busy" "Too many requests".
inline Result<runtime::Permit> try_permit(const runtime::Semaphore& limit) {
  auto permit = limit.try_acquire();
  if (!permit) return fail(Error::busy());
  return std::move(*permit);
}

// Which companion programs are installed now: the status members that
// depend on them all come from one look-up of each.
struct ProgramFacts {
  bool player = false;    // the player executable names a regular file
  bool pictures = false;  // so does the pictures helper
  bool tools = false;     // ffmpeg, then ffprobe, in the tools folder
};

// The one service handle of the app. Copies are cheap and share everything:
// the configuration, the state, the change counter, the limits, the services.
class Core {
 public:
  static constexpr std::uint16_t kApiPort = 3466;
  static constexpr std::uint16_t kPlayerPort = 3467;
  static constexpr std::string_view kVersion = "0.2.1";
  static constexpr auto kFolderRequestLifetime = std::chrono::seconds(120);

  static Result<Core> open(Config config);
  static Result<Core> open(Config config, CoreSeams seams);

  // The same core through a handle that does not keep it alive, nor do its
  // copies: for a thread that the core joins before it goes (the audio
  // workers), which then never holds its last handle.
  Core unowned() const { return Core(std::shared_ptr<Shared>(std::shared_ptr<void>(), s_.get())); }

  const Config& config() const;
  const Clock& clock() const;
  MediaTools& media_tools() const;
  Proxies& proxies() const;
  Pictures& pictures() const;
  Audio& audio() const;
  Player& player() const;
  render::Renders& renders() const;
  Analysis& analysis() const;

  // The change counter; waiters take their own subscription.
  const runtime::Revision& changes() const;
  // The five admission limits; users only try them.
  const runtime::Semaphore& request_permits() const;
  const runtime::Semaphore& heavy_permits() const;
  const runtime::Semaphore& socket_permits() const;
  const runtime::Semaphore& stream_permits() const;
  const runtime::Semaphore& upload_permits() const;

  // Access queries: never fail, change nothing.
  bool authenticated(std::string_view origin, std::string_view token) const;
  // The token's hash when `authenticated` holds, hashed once for both.
  std::optional<std::string> authenticated_hash(std::string_view origin, std::string_view token) const;
  bool authorized_hash(std::string_view origin, std::string_view token_hash) const;
  bool media_authorized(std::string_view origin, std::string_view token_hash, std::string_view grant_id) const;
  std::optional<Grant> active_grant(std::string_view origin) const;
  // `grant` itself, or, when its folder was removed since it was opened and
  // the same path is a folder again, the grant reopened there (as a restart
  // would), which then takes the removed one's place among the live grants.
  // Blocking: it may reopen the folder.
  Grant renewed(const Grant& grant) const;

  // Pairing of web origins.
  Result<nlohmann::json> request_pairing(const std::string& origin) const;
  Result<nlohmann::json> pairing_result(std::string_view origin, const std::string& request_id,
                                        std::string_view poll_secret) const;
  Status decide_pairing(const std::string& request_id, bool approve) const;

  // Folder requests.
  Result<std::string> request_folder(const std::string& origin, const std::string& token_hash) const;
  Status mark_folder_request(const std::string& request_id, FolderKind kind) const;
  // One look at a parked request: the answer, or nothing while it is pending.
  // Removes the request when it answers. Callers subscribe to `changes()`
  // before the first look and look again at every bump and every second.
  Result<std::optional<nlohmann::json>> look_folder(const std::string& request_id, std::string_view origin,
                                                    std::string_view token_hash) const;
  Result<std::string> folder_request_origin(const std::string& request_id) const;
  Status finish_folder_request(const std::string& request_id) const;
  Status finish_folder_request_with_access(const std::string& request_id,
                                           const std::optional<std::filesystem::path>& folder,
                                           bool writable) const;

  // The origin's drum library: its live grant, or 403.
  Result<Grant> drum_grant(std::string_view origin) const;
  // Makes the origin's grant of exactly `folder` (as the page saw its path)
  // its drum library; never grants anything itself.
  Result<nlohmann::json> link_drums(std::string_view origin, std::string_view token_hash,
                                    std::string_view folder) const;

  // Whether `check` holds now.
  bool write_allowed(const WriteCheck& check) const;
  // Runs `commit` (which links a staged file to its name) only while `check`
  // holds, under the state mutex, so that no revocation comes between; 403
  // when it does not hold.
  Status commit_write(const WriteCheck& check, const std::function<Status()>& commit) const;

  // Folder grants and revocation.
  Result<std::string> grant_folder(const std::string& origin, const std::filesystem::path& folder,
                                   bool writable) const;
  Status revoke_grant(const std::string& grant_id) const;
  Status revoke_origin(const std::string& origin) const;

  // Picture libraries: folder grants of an origin that it linked as libraries.
  // The live grant of one of the origin's libraries, or 403.
  Result<Grant> picture_grant(std::string_view origin, std::string_view library_id) const;
  // Links the origin's grant of exactly the folder text `dir` (the smallest
  // id when several match) and gives its library object; writes "state.json"
  // first, and moves no change counter.
  Result<nlohmann::json> link_picture(const std::string& origin, std::string_view token_hash,
                                      std::string_view dir) const;
  // The origin's linked libraries whose grants are live, in the order linked.
  std::vector<Grant> picture_libraries(std::string_view origin) const;
  // The origin's writable live grant whose stored path is exactly `dir`.
  std::optional<Grant> writable_grant_at(std::string_view origin, std::string_view dir) const;

  // Status and client configuration.
  nlohmann::json status(std::string_view origin) const;
  // The same status as JSON text, appended to `out`: what status(origin).dump()
  // gives, with bytes of the folder path that are not UTF-8 replaced.
  void write_status(std::string_view origin, std::string& out) const;
  // The same with the programs as `programs` found them, looked up after
  // the request for this answer arrived.
  void write_status(std::string_view origin, std::string& out, const ProgramFacts& programs) const;
  // Looks the companion programs up afresh.
  ProgramFacts look_up_programs() const;
  Result<nlohmann::json> configure(const std::string& origin, std::string_view token_hash,
                                   const nlohmann::ordered_json& body) const;

  // Picked files.
  Result<std::string> request_files(const std::string& origin, std::string_view token_hash) const;
  Result<std::string> file_request_origin(const std::string& request_id) const;
  // The user's answer: the chosen absolute paths, or none when cancelled.
  Status finish_file_request(const std::string& request_id,
                             const std::optional<std::vector<std::filesystem::path>>& paths) const;
  // One look for the waiting route: the outcome once set (or the cancelled
  // one once expired), removing the request; nothing while pending; 403 when
  // the request is gone (its origin was revoked) or the caller's token is not
  // the one that asked.
  Result<std::optional<nlohmann::json>> take_file_outcome(const std::string& request_id, std::string_view origin,
                                                          std::string_view token_hash) const;
  std::vector<std::pair<std::string, FileGrant>> pick_grants(std::string_view origin) const;
  SourceSelection source_selection(std::string_view origin) const;
  MediaSources media_sources(std::string_view origin) const;
  Result<confined::File> source_for_grant(std::string_view origin, std::string_view grant_id, std::string_view name) const;
  // {"grants": the "fileGrants" entries, "requests": the "fileRequests" entries}.
  nlohmann::json file_snapshot() const;

  // Media names: the one resolver (proxy name, pick name, grant path).
  Result<OpenedMedia> open_media(std::string_view origin, std::string_view name) const;
  // The same open where it waits for nothing but this machine's own disks,
  // so that a serving loop may run it; nothing for a proxy name (the proxy
  // cache's lock is held across its writes) and for a folder on a network
  // or FUSE file system, whose opens belong on the blocking pool.
  std::optional<Result<OpenedMedia>> open_local_media(std::string_view origin, std::string_view name) const;

  // Clip tags.
  Result<TagKey> tag_key(std::string_view origin, std::string_view name) const;
  Result<nlohmann::json> tags(std::string_view origin, std::string_view token_hash, std::string_view name) const;
  Result<nlohmann::json> edit_tags(std::string_view origin, std::string_view token_hash,
                                   const tags::Edit& edit) const;

  // The window's view of everything; drops expired requests first.
  nlohmann::json snapshot() const;

  void stop_player() const;
  void stop_audio() const;
  Status decide_microphone(std::string_view prompt_id, bool approve) const;

  // Moves the change counter; call after the mutex is released.
  void bump() const;

  // How long a parked wait goes before it looks again without a change.
  std::chrono::milliseconds recheck_interval() const;

 private:
  struct Shared;
  friend struct CoreAccess;  // src/core/state.h
  explicit Core(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  // Runs `f(Inner&)` under the state mutex. Never wait, call the network or
  // run a child inside it.
  template <class F>
  decltype(auto) with_state(F&& f) const;
  // Runs `f(const Inner&)` under the state mutex shared with other readers:
  // for the lookups every request makes, which then never queue behind
  // each other.
  template <class F>
  decltype(auto) read_state(F&& f) const;

  // The write-ahead step, for a caller that holds the state mutex: saves
  // `next` and only then swaps it in as the live store. A failed save leaves
  // the live state exactly as it was.
  Status commit_store(Inner& inner, Store next) const;
  Result<std::string> grant_folder_locked(Inner& inner, const std::string& origin,
                                          const std::filesystem::path& folder, bool writable) const;

  std::shared_mutex& state_mutex() const;
  Inner& inner() const;
  std::shared_ptr<Shared> s_;
};

template <class F>
decltype(auto) Core::with_state(F&& f) const {
  std::lock_guard lock(state_mutex());
  return std::forward<F>(f)(inner());
}

template <class F>
decltype(auto) Core::read_state(F&& f) const {
  std::shared_lock lock(state_mutex());
  return std::forward<F>(f)(static_cast<const Inner&>(inner()));
}

}  // namespace quillmoor
