// The core's file-pick operations: pending requests, granting the chosen
// files, and the queries that list and reopen picked files.

#include <algorithm>

#include "quillmoor/core/core.h"
#include "quillmoor/core/media_sources.h"
#include "core/requests.h"
#include "core/state.h"
#include "quillmoor/grants/picks.h"
#include "quillmoor/core/security.h"

namespace quillmoor {
namespace {

// The request exists, is still open and its origin is still paired the way
// it was when it asked.
PickRequest* pending_request(Inner& in, const std::string& request_id, MonoTime now) {
  auto it = in.pick_requests.find(request_id);
  if (it == in.pick_requests.end() || it->second.expires <= now || it->second.outcome) return nullptr;
  // Pairing again replaces the client's token hash, so a request made under the earlier token no
  // longer matches and counts as closed.
  auto client = in.store.clients.find(it->second.origin);
  if (client == in.store.clients.end() || !security::same_hash(client->second.token_hash, it->second.token_hash))
    return nullptr;
  // Points into in.pick_requests: use it only inside the with_state call that obtained it, and not
  // after the entry is erased.
  return &it->second;
}

}  // namespace

Result<std::string> Core::request_files(const std::string& origin, std::string_view token_hash) const {
  auto id = with_state([&](Inner& in) -> Result<std::string> {
    const MonoTime now = clock().now();
    // Swept first, so that expired requests neither count towards the limit nor block their origin
    // below.
    std::erase_if(in.pick_requests, [&](const auto& entry) { return entry.second.expires <= now; });
    auto client = in.store.clients.find(origin);
    if (client == in.store.clients.end() || !security::same_hash(client->second.token_hash, token_hash))
      return fail(Error::access_denied());
    // Counts the whole map, including answered requests that no page has collected yet.
    if (in.pick_requests.size() >= picks::kMaxRequests) return fail(Error::busy());
    // An answered request waits only for its page to collect it: the origin may ask again.
    for (const auto& [_, request] : in.pick_requests)
      if (request.origin == origin && !request.outcome) return fail(Error::busy());
    std::string request_id = security::secret();
    in.pick_requests.emplace(request_id, PickRequest{origin, std::string(token_hash),
                                                     now + picks::kRequestLifetime, std::nullopt});
    return request_id;
  });
  if (id) bump();
  return id;
}

// Tests only that the request is open. Whether its origin is still paired as it was when it asked
// is checked by finish_file_request.
Result<std::string> Core::file_request_origin(const std::string& request_id) const {
  return with_state([&](Inner& in) -> Result<std::string> {
    auto it = in.pick_requests.find(request_id);
    if (it == in.pick_requests.end() || it->second.expires <= clock().now() || it->second.outcome)
      return fail(Error::access_denied());
    return it->second.origin;
  });
}

void withdraw_file_request(const Core& core, const std::string& request_id, std::string_view origin,
                           std::string_view token_hash) {
  // The hash is compared with the one stored in the request, not with the client's, so this does
  // not depend on the origin still being paired.
  const bool removed = CoreAccess::with_state(core, [&](Inner& in) {
    auto it = in.pick_requests.find(request_id);
    if (it == in.pick_requests.end() || it->second.origin != origin ||
        !security::same_hash(it->second.token_hash, token_hash))
      return false;
    in.pick_requests.erase(it);
    return true;
  });
  if (removed) core.bump();
}

// Gives nullopt while the request is open and leaves it in place. An answer, or a cancelled
// outcome after the expiry, is returned once: the entry is erased with it, and a second call gets
// access denied.
Result<std::optional<nlohmann::json>> Core::take_file_outcome(const std::string& request_id, std::string_view origin,
                                                              std::string_view token_hash) const {
  if (!authorized_hash(origin, token_hash)) return fail(Error::access_denied());
  return with_state([&](Inner& in) -> Result<std::optional<nlohmann::json>> {
    auto it = in.pick_requests.find(request_id);
    // Gone: its origin was revoked while it waited.
    if (it == in.pick_requests.end() || it->second.origin != origin ||
        !security::same_hash(it->second.token_hash, token_hash))
      return fail(Error::access_denied());
    std::optional<nlohmann::json> outcome;
    // An answer given in time counts even when the page looks after the
    // expiry: the files were granted.
    if (it->second.outcome) {
      // Moving out of the entry is fine because it is erased just below.
      outcome = std::move(*it->second.outcome);
    } else if (it->second.expires <= clock().now()) {
      outcome = picks::cancelled_outcome();
    } else {
      return std::nullopt;
    }
    in.pick_requests.erase(it);
    return outcome;
  });
}

// Works in two state sections with the disk work between them: the first checks the request, the
// second checks it again and commits. No `paths` means the user cancelled, while an empty list is
// a valid answer that ends with "count" 0 and "ok" true.
Status Core::finish_file_request(const std::string& request_id,
                                 const std::optional<std::vector<std::filesystem::path>>& paths) const {
  // First look: the request must still be open before any disk work starts.
  auto origin = with_state([&](Inner& in) -> Result<std::string> {
    PickRequest* request = pending_request(in, request_id, clock().now());
    if (request == nullptr) return fail(Error::access_denied());
    if (!paths) {
      // The cancellation is complete here. The empty string only marks success; the code after the
      // lambda tells this case apart by `paths`, not by the origin.
      request->outcome = picks::cancelled_outcome();
      return std::string();
    }
    // The outcome stays unset on this error, so the request remains open and can be answered
    // again.
    if (paths->size() > picks::kMaxPaths) return fail(Error::invalid("Too many selected files"));
    return request->origin;
  });
  if (!origin) return fail(origin.error());
  if (!paths) {
    bump();
    return {};
  }

  // Resolving and opening the chosen files may wait on a slow disk, so it
  // runs without the state mutex; the first failing path decides the error.
  std::vector<picks::Chosen> chosen;
  chosen.reserve(paths->size());
  // A failing path returns before anything is stored: none of the chosen files is granted and the
  // request stays open.
  for (const auto& path : *paths) {
    auto one = picks::resolve_choice(path, *origin);
    if (!one) return fail(one.error());
    chosen.push_back(std::move(*one));
  }

  auto committed = with_state([&](Inner& in) -> Status {
    // The request may have been answered, expired or revoked meanwhile.
    PickRequest* request = pending_request(in, request_id, clock().now());
    if (request == nullptr || request->origin != *origin) return fail(Error::access_denied());
    // All edits go to a copy of the store, so a later error return leaves the stored records and
    // picks as they were.
    Store next = in.store;
    nlohmann::json added = nlohmann::json::array();
    std::vector<std::pair<std::string, FileGrant>> granted;
    for (auto& choice : chosen) {
      // Searches the copy that this loop is filling, so it finds records from earlier answers as
      // well as files added a moment ago. If the same path is chosen twice, the second round takes
      // over the id from the first and one record remains.
      auto same = std::find_if(next.files.begin(), next.files.end(), [&](const FileRecord& r) {
        return r.origin == *origin && r.path == choice.canonical;
      });
      const std::string id = same != next.files.end() ? same->id : security::secret();
      FileGrant grant = choice.grant;
      grant.id = id;
      const std::string name = picks::pick_name(id, choice.file_name);
      // The old record goes before the new one is appended, which keeps ids unique in the list; a
      // file chosen again moves to the end.
      std::erase_if(next.files, [&](const FileRecord& r) { return r.id == id; });
      next.files.push_back(grant.record());
      // pending_request has already found this client, so the lookup does not create a new one.
      next.clients[*origin].picks[name] = id;
      granted.emplace_back(id, std::move(grant));
      added.push_back({{"absPath", choice.canonical.string()}, {"name", name}});
    }
    // Checked after the merge and over the records of all origins together. With a full list,
    // choosing a file again that the origin already has still fits, while one new file is refused.
    if (next.files.size() > picks::kMaxRecords) return fail(Error::busy());
    if (auto saved = commit_store(in, std::move(next)); !saved) return saved;
    // Live grants follow only after the commit succeeded, so a failed one does not leave a usable
    // grant without a stored record.
    for (auto& [id, grant] : granted) in.file_grants.insert_or_assign(id, std::move(grant));
    // Read before `added` is moved into the outcome, since the initialiser below moves it first.
    const std::size_t count = added.size();
    request->outcome = nlohmann::json{{"added", std::move(added)}, {"count", count}, {"ok", true}};
    return {};
  });
  if (!committed) return committed;
  bump();
  return {};
}

// A pick whose id has no live grant is skipped, so the result can be shorter than the client's
// list of picks.
std::vector<std::pair<std::string, FileGrant>> Core::pick_grants(std::string_view origin) const {
  return read_state([&](const Inner& in) {
    std::vector<std::pair<std::string, FileGrant>> out;
    auto client = in.store.clients.find(origin);
    if (client == in.store.clients.end()) return out;
    for (const auto& [name, id] : client->second.picks)
      if (auto grant = in.file_grants.find(id); grant != in.file_grants.end()) out.emplace_back(name, grant->second);
    return out;
  });
}

// Returns the stored ids without asking whether their grants are live. An unknown origin gets an
// empty selection, not an error.
SourceSelection Core::source_selection(std::string_view origin) const {
  return with_state([&](Inner& in) {
    auto client = in.store.clients.find(origin);
    if (client == in.store.clients.end()) return SourceSelection{};
    return SourceSelection{client->second.active_grant, client->second.picks};
  });
}

Result<confined::File> Core::source_for_grant(std::string_view origin, std::string_view grant_id,
                                        std::string_view name) const {
  return with_state([&](Inner& in) -> Result<confined::File> {
    const std::string id(grant_id);
    // File grants are tried first, and `name` plays no part for them, since the grant stands for
    // one file. For a folder grant below, `name` is the path to open. Both branches require the
    // grant to belong to `origin`, so knowing an id is not enough.
    if (auto f = in.file_grants.find(id); f != in.file_grants.end() && f->second.origin == origin)
      return f->second.read();
    if (auto g = in.grants.find(id); g != in.grants.end() && g->second.origin() == origin)
      return g->second.open_read(std::filesystem::path(std::string(name)));
    return fail(Error::access_denied());
  });
}

// Everything is read in one state section, so the selection and the live grants belong to the same
// moment. The selection names every stored pick, while `picks` holds only those with a live grant.
MediaSources Core::media_sources(std::string_view origin) const {
  return read_state([&](const Inner& in) {
    MediaSources s;
    auto client = in.store.clients.find(origin);
    if (client == in.store.clients.end()) return s;
    s.selection = SourceSelection{client->second.active_grant, client->second.picks};
    if (client->second.active_grant)
      if (auto g = in.grants.find(*client->second.active_grant); g != in.grants.end()) s.grant = g->second;
    for (const auto& [name, id] : client->second.picks)
      if (auto f = in.file_grants.find(id); f != in.file_grants.end()) s.picks.emplace_back(name, f->second);
    return s;
  });
}

nlohmann::json Core::file_snapshot() const {
  return with_state([&](Inner& in) {
    std::erase_if(in.pick_requests, [&](const auto& entry) { return entry.second.expires <= clock().now(); });
    nlohmann::json grants = nlohmann::json::array();
    // Walks the stored records rather than the live grants: a file without a live grant is still
    // listed, with "available" false.
    for (const auto& r : in.store.files)
      grants.push_back({{"available", in.file_grants.contains(r.id)},
                        {"id", r.id},
                        {"kind", "file"},
                        {"origin", r.origin},
                        {"path", r.path.string()},
                        {"writable", false}});
    nlohmann::json requests = nlohmann::json::array();
    // Answered requests stay in the map until they are collected or swept, but there is nothing
    // left to decide, so they are not listed.
    for (const auto& [id, request] : in.pick_requests)
      if (!request.outcome) requests.push_back({{"id", id}, {"origin", request.origin}});
    return nlohmann::json{{"grants", std::move(grants)}, {"requests", std::move(requests)}};
  });
}

}  // namespace quillmoor
