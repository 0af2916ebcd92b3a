// Folder requests, folder grants and the revocations of the core.

#include <algorithm>

#include "quillmoor/audio_service/service.h"
#include "quillmoor/core/core.h"
#include "core/requests.h"
#include "core/state.h"
#include "quillmoor/core/security.h"
#include "quillmoor/runtime/watched.h"
#include "strandel/text/encoding.h"

namespace quillmoor {
namespace {

// Counts the requests of all origins together, including answered ones that no page has collected
// yet.
constexpr std::size_t kMaxFolderRequests = 16;

nlohmann::json no_folder() { return nlohmann::json{{"ok", false}, {"path", nullptr}}; }

// Resolves links and dots, so one folder reached by two paths is compared and stored as one. A
// folder that does not exist gives nothing.
std::optional<std::filesystem::path> canonicalize(const std::filesystem::path& folder) {
  std::error_code ec;
  auto real = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  return real;
}

// A grant that is opened but not yet in force: `live` enters the grant map only after the store
// naming `id` is saved.
struct PreparedGrant {
  std::string id;
  Grant live;
};

// The checks and the folder opening of a grant, applied to `next` (a copy of
// the store). The caller saves `next` and then enters `live`.
Result<PreparedGrant> prepare_grant(const Inner& in, Store& next, const std::string& origin,
                                    const std::filesystem::path& folder, bool writable) {
  // The origin is looked up in the current store, and `next` must be a copy of it, or the at()
  // further down would throw.
  if (!in.store.clients.contains(origin)) return fail(Error::access_denied());
  auto real = canonicalize(folder);
  if (!real) return fail(Error::access_denied());
  // A folder granted before keeps its id, so the drum and picture links that name it still hold.
  // Only a new folder gets a fresh one.
  std::string id = grants::existing_id(in.store.grants, origin, *real).value_or("");
  if (id.empty()) id = security::secret();
  GrantRecord record{id, origin, *real, writable};
  auto live = Grant::open(record);
  if (!live) return std::unexpected(live.error());
  grants::put(next.grants, std::move(record));
  // A new grant becomes the active folder by default; for library and export folders
  // finish_folder_request_with_access puts the earlier one back.
  next.clients.at(origin).active_grant = id;
  return PreparedGrant{std::move(id), std::move(*live)};
}

}  // namespace

// Starts a request that stays pending until finish_folder_request_with_access answers it. The page
// then collects the answer once through look_folder; a request that is not collected ends with its
// lifetime.
Result<std::string> Core::request_folder(const std::string& origin, const std::string& token_hash) const {
  auto id = with_state([&](Inner& in) -> Result<std::string> {
    const MonoTime now = clock().now();
    // Expired requests go first, so they neither fill the limit nor keep their origin busy.
    std::erase_if(in.folder_requests, [&](const auto& entry) { return entry.second.expires <= now; });
    auto client = in.store.clients.find(origin);
    if (client == in.store.clients.end() || !security::same_hash(client->second.token_hash, token_hash))
      return fail(Error::access_denied());
    if (in.folder_requests.size() >= kMaxFolderRequests) return fail(Error::busy());
    // An answered request waits only for its page to collect it: the origin may ask again.
    for (const auto& [id, request] : in.folder_requests)
      if (request.origin == origin && request.outcome == FolderRequest::Outcome::pending) return fail(Error::busy());
    std::string request_id = security::secret();
    FolderRequest request;
    request.origin = origin;
    request.token_hash = token_hash;
    request.expires = now + kFolderRequestLifetime;
    in.folder_requests.insert_or_assign(request_id, std::move(request));
    return request_id;
  });
  // Announced after the state is released, and only when there is a new request to show.
  if (id) bump();
  return id;
}

// The kind is read when the request is answered, so it has to be marked before that. Marks add up:
// a second kind does not clear the first.
Status Core::mark_folder_request(const std::string& request_id, FolderKind kind) const {
  return with_state([&](Inner& in) -> Status {
    auto it = in.folder_requests.find(request_id);
    if (it == in.folder_requests.end()) return fail(Error::access_denied());
    switch (kind) {
      case FolderKind::drum: it->second.drum = true; break;
      case FolderKind::picture: it->second.picture = true; break;
      case FolderKind::export_destination: it->second.export_destination = true; break;
    }
    return {};
  });
}

// Has three outcomes: an error when the request is not this client's, an empty value while it is
// pending, and otherwise the final answer. A final answer erases the request, so a second look is
// denied.
Result<std::optional<nlohmann::json>> Core::look_folder(const std::string& request_id, std::string_view origin,
                                                        std::string_view token_hash) const {
  if (!authorized_hash(origin, token_hash)) return fail(Error::access_denied());
  return with_state([&](Inner& in) -> Result<std::optional<nlohmann::json>> {
    auto it = in.folder_requests.find(request_id);
    if (it == in.folder_requests.end() || it->second.origin != origin ||
        !security::same_hash(it->second.token_hash, token_hash))
      return fail(Error::access_denied());
    // Expiry comes before the outcome: even a request answered with a folder reads as "no folder"
    // when it is collected too late, though the grant itself stays.
    if (it->second.expires <= clock().now()) {
      in.folder_requests.erase(it);
      return no_folder();
    }
    switch (it->second.outcome) {
      case FolderRequest::Outcome::pending: return std::nullopt;
      case FolderRequest::Outcome::no_folder: in.folder_requests.erase(it); return no_folder();
      case FolderRequest::Outcome::folder: break;
    }
    // The path is copied into the answer before the erase destroys the request.
    nlohmann::json answer{{"ok", true}, {"path", it->second.path}};
    in.folder_requests.erase(it);
    return answer;
  });
}

// Only the client that made the request can withdraw it. An unknown or foreign id is ignored
// without an announcement.
void withdraw_folder_request(const Core& core, const std::string& request_id, std::string_view origin,
                             std::string_view token_hash) {
  const bool removed = CoreAccess::with_state(core, [&](Inner& in) {
    auto it = in.folder_requests.find(request_id);
    if (it == in.folder_requests.end() || it->second.origin != origin ||
        !security::same_hash(it->second.token_hash, token_hash))
      return false;
    in.folder_requests.erase(it);
    return true;
  });
  if (removed) core.bump();
}

// Names the origin only while the request can still be answered, by the same test that
// finish_folder_request_with_access applies.
Result<std::string> Core::folder_request_origin(const std::string& request_id) const {
  return with_state([&](Inner& in) -> Result<std::string> {
    auto it = in.folder_requests.find(request_id);
    if (it == in.folder_requests.end() || it->second.expires <= clock().now() ||
        it->second.outcome != FolderRequest::Outcome::pending)
      return fail(Error::access_denied());
    return it->second.origin;
  });
}

Status Core::finish_folder_request(const std::string& request_id) const {
  return finish_folder_request_with_access(request_id, std::nullopt, false);
}

// Answers a pending request, with a folder or without one. The client is checked again because it
// may have been revoked or given a new token since it asked.
Status Core::finish_folder_request_with_access(const std::string& request_id,
                                               const std::optional<std::filesystem::path>& folder,
                                               bool writable) const {
  auto finished = with_state([&](Inner& in) -> Status {
    auto it = in.folder_requests.find(request_id);
    if (it == in.folder_requests.end() || it->second.expires <= clock().now() ||
        it->second.outcome != FolderRequest::Outcome::pending)
      return fail(Error::access_denied());
    FolderRequest& request = it->second;
    auto client = in.store.clients.find(request.origin);
    if (client == in.store.clients.end() || !security::same_hash(client->second.token_hash, request.token_hash))
      return fail(Error::access_denied());
    // Copied now because prepare_grant makes the chosen folder the active one.
    const std::optional<std::string> previous_active = client->second.active_grant;

    // Declining changes no stored data, so nothing is saved; the request stays for the page to
    // collect.
    if (!folder) {
      request.outcome = FolderRequest::Outcome::no_folder;
      return {};
    }
    if (request.drum || request.picture) {
      // A library folder is never given write access by this answer; it keeps
      // the write access the origin already holds for it.
      auto real = canonicalize(*folder);
      if (!real) return fail(Error::access_denied());
      // Replaces the caller's value, so `writable` has no effect for drum and picture folders.
      writable = grants::held_writable(in.store.grants, request.origin, *real);
    }
    // The grant, the library link and the restored active folder are one
    // change in one save: either all of it is kept or none.
    Store next = in.store;
    auto prepared = prepare_grant(in, next, request.origin, *folder, writable);
    if (!prepared) return std::unexpected(prepared.error());
    if (request.drum || request.picture || request.export_destination) {
      if (request.drum) next.drums.insert_or_assign(request.origin, prepared->id);
      // Choosing the same folder again yields the same id, which is listed only once.
      if (request.picture) {
        auto& libraries = next.picture_libraries[request.origin];
        if (std::find(libraries.begin(), libraries.end(), prepared->id) == libraries.end())
          libraries.push_back(prepared->id);
      }
      // Choosing a library or export folder does not move the client: with grant A active, picking
      // folder B for drums leaves A active.
      next.clients.at(request.origin).active_grant = previous_active;
    }
    if (auto saved = commit_store(in, std::move(next)); !saved) return saved;
    const std::string path_text = strandel::text::utf8_lossy(prepared->live.path().native());
    in.grants.insert_or_assign(prepared->id, std::move(prepared->live));
    // Set only after the save, so a request whose save failed is still pending and can be answered
    // again until it expires.
    request.outcome = FolderRequest::Outcome::folder;
    request.path = path_text;
    return {};
  });
  if (finished) bump();
  return finished;
}

// For callers already inside with_state, which pass its Inner and call bump() themselves once they
// have left it.
Result<std::string> Core::grant_folder_locked(Inner& inner, const std::string& origin,
                                              const std::filesystem::path& folder, bool writable) const {
  Store next = inner.store;
  auto prepared = prepare_grant(inner, next, origin, folder, writable);
  if (!prepared) return std::unexpected(prepared.error());
  if (auto saved = commit_store(inner, std::move(next)); !saved) return std::unexpected(saved.error());
  inner.grants.insert_or_assign(prepared->id, std::move(prepared->live));
  return prepared->id;
}

Result<std::string> Core::grant_folder(const std::string& origin, const std::filesystem::path& folder,
                                       bool writable) const {
  auto id = with_state([&](Inner& in) { return grant_folder_locked(in, origin, folder, writable); });
  if (id) bump();
  return id;
}

// The id may name a folder or a file grant, so both kinds are removed, along with the drum links,
// picture libraries, picks and active folders that refer to it. Otherwise stored links would point
// at nothing.
Status Core::revoke_grant(const std::string& grant_id) const {
  auto revoked = with_state([&](Inner& in) -> Status {
    Store next = in.store;
    grants::remove_id(next.grants, grant_id);
    std::erase_if(next.files, [&](const FileRecord& r) { return r.id == grant_id; });
    std::erase_if(next.drums, [&](const auto& entry) { return entry.second == grant_id; });
    for (auto& [origin, ids] : next.picture_libraries) std::erase(ids, grant_id);
    for (auto& [origin, client] : next.clients) {
      std::erase_if(client.picks, [&](const auto& entry) { return entry.second == grant_id; });
      if (client.active_grant == grant_id) client.active_grant.reset();
    }
    if (auto saved = commit_store(in, std::move(next)); !saved) return saved;
    // The live handles go only after the save: if it fails, the grant stays in force both on disk
    // and in memory.
    in.grants.erase(grant_id);
    in.file_grants.erase(grant_id);
    return {};
  });
  if (revoked) bump();
  return revoked;
}

// Forgets a client altogether: its stored records first, then its live grants and open requests.
Status Core::revoke_origin(const std::string& origin) const {
  auto revoked = with_state([&](Inner& in) -> Status {
    Store next = in.store;
    next.clients.erase(origin);
    next.drums.erase(origin);
    next.picture_libraries.erase(origin);
    grants::remove_origin(next.grants, origin);
    std::erase_if(next.files, [&](const FileRecord& r) { return r.origin == origin; });
    if (auto saved = commit_store(in, std::move(next)); !saved) return saved;
    // Pairings and requests live only in memory, so they are cleared here, after the save, rather
    // than in `next`.
    auto of_origin = [&](const auto& entry) { return entry.second.origin == origin; };
    grants::remove_origin(in.grants, origin);
    std::erase_if(in.pairings, of_origin);
    std::erase_if(in.folder_requests, of_origin);
    std::erase_if(in.pick_requests, of_origin);
    std::erase_if(in.file_grants, of_origin);
    return {};
  });
  // When the save failed the origin still exists, so its audio files are kept and no change is
  // announced.
  if (!revoked) return revoked;
  // The audio store has its own lock; never take it under the state mutex here.
  audio().files.revoke(origin);
  bump();
  return {};
}

}  // namespace quillmoor
