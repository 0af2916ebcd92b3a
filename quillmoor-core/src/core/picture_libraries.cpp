// Picture libraries: the links in "state.json" to folder grants of an origin.

#include <algorithm>

#include "core/state.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "quillmoor/pictures/library.h"

namespace quillmoor {

// The stored link alone is not enough: the id must also name a live grant that belongs to the same
// origin. The grant is returned by value, so the caller can use it after the state is released.
Result<Grant> Core::picture_grant(std::string_view origin, std::string_view library_id) const {
  return with_state([&](Inner& in) -> Result<Grant> {
    auto libraries = in.store.picture_libraries.find(std::string(origin));
    if (libraries == in.store.picture_libraries.end() ||
        std::find(libraries->second.begin(), libraries->second.end(), library_id) == libraries->second.end())
      return fail(Error::access_denied());
    auto grant = in.grants.find(std::string(library_id));
    if (grant == in.grants.end() || grant->second.origin() != origin) return fail(Error::access_denied());
    return grant->second;
  });
}

Result<nlohmann::json> Core::link_picture(const std::string& origin, std::string_view token_hash,
                                          std::string_view dir) const {
  return with_state([&](Inner& in) -> Result<nlohmann::json> {
    auto client = in.store.clients.find(origin);
    if (client == in.store.clients.end() || !security::same_hash(client->second.token_hash, token_hash))
      return fail(Error::access_denied());
    // Live grants are ordered by id: the first match has the smallest.
    auto grant = std::find_if(in.grants.begin(), in.grants.end(), [&](const auto& entry) {
      // Compares the text of the path as it stands: a grant at "/a/b" is not found by "/a/b/".
      return entry.second.origin() == origin && entry.second.path().native() == dir;
    });
    if (grant == in.grants.end()) return fail(Error::access_denied());
    Store next = in.store;
    auto& ids = next.picture_libraries[origin];
    // Linking the same folder again adds no second entry, and the call still succeeds.
    if (std::find(ids.begin(), ids.end(), grant->first) == ids.end()) ids.push_back(grant->first);
    // The link was added to a copy, so a failed commit leaves the current links unchanged.
    if (auto saved = commit_store(in, std::move(next)); !saved) return fail(saved.error());
    return pictures::library(grant->second);
  });
}

std::vector<Grant> Core::picture_libraries(std::string_view origin) const {
  return read_state([&](const Inner& in) {
    std::vector<Grant> live;
    auto ids = in.store.picture_libraries.find(std::string(origin));
    if (ids == in.store.picture_libraries.end()) return live;
    // Keeps the order in which the folders were linked. Ids without a live grant are passed over
    // but stay in the store.
    for (const auto& id : ids->second)
      if (auto grant = in.grants.find(id); grant != in.grants.end()) live.push_back(grant->second);
    return live;
  });
}

// Needs no library link. A read-only grant on the same folder does not end the search, so a
// writable one with a later id is still found.
std::optional<Grant> Core::writable_grant_at(std::string_view origin, std::string_view dir) const {
  return read_state([&](const Inner& in) -> std::optional<Grant> {
    for (const auto& [id, grant] : in.grants)
      if (grant.origin() == origin && grant.writable() && grant.path().native() == dir) return grant;
    return std::nullopt;
  });
}

}  // namespace quillmoor
