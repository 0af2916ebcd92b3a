// The drum library of an origin: one of its folder grants, named in "drums".

#include "core/state.h"
#include "quillmoor/core/security.h"
#include "strandel/text/encoding.h"

namespace quillmoor {

// The folder's last part is the library's name, with "Drums" in its place when that part is empty,
// as for "/", or is not valid UTF-8. The lossy text in "dir" is the form link_drums compares with,
// so both must be made the same way.
nlohmann::json drum_library(const std::filesystem::path& folder) {
  const std::string last = folder.filename().native();
  return {{"library",
           {{"addedAt", 0},
            {"dir", strandel::text::utf8_lossy(folder.native())},
            {"name", last.empty() || !strandel::text::valid_utf8(last) ? std::string("Drums") : last}}},
          {"ok", true}};
}

// Follows the stored link to a live grant. A link whose folder did not open, or whose grant
// belongs to another origin, gives no access.
Result<Grant> Core::drum_grant(std::string_view origin) const {
  return with_state([&](Inner& in) -> Result<Grant> {
    auto link = in.store.drums.find(std::string(origin));
    if (link == in.store.drums.end()) return fail(Error::access_denied());
    auto grant = in.grants.find(link->second);
    if (grant == in.grants.end() || grant->second.origin() != origin) return fail(Error::access_denied());
    return grant->second;
  });
}

// Gives no new access: the folder must already be a live grant of this origin, and only the link
// to it is saved.
Result<nlohmann::json> Core::link_drums(std::string_view origin, std::string_view token_hash,
                                        std::string_view folder) const {
  return with_state([&](Inner& in) -> Result<nlohmann::json> {
    auto client = in.store.clients.find(origin);
    if (client == in.store.clients.end() || !security::same_hash(client->second.token_hash, token_hash))
      return fail(Error::access_denied());
    // Paths need not be UTF-8: the page only ever saw their lossy form.
    for (const auto& [id, grant] : in.grants) {
      if (grant.origin() != origin || strandel::text::utf8_lossy(grant.path().native()) != folder) continue;
      Store next = in.store;
      next.drums.insert_or_assign(std::string(origin), id);
      if (auto saved = commit_store(in, std::move(next)); !saved) return fail(saved.error());
      return drum_library(grant.path());
    }
    return fail(Error::access_denied());
  });
}

}  // namespace quillmoor
