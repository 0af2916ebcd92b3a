// Picture libraries: the links in "state.json" and the objects pages see.

#include <algorithm>

#include "core/state.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "quillmoor/grants/picture_ext.h"
#include "quillmoor/pictures/library.h"
#include "strandel/text/encoding.h"

namespace quillmoor {

namespace pictures {

nlohmann::json library(const Grant& grant) {
  const std::string last = grant.path().filename().native();
  return {{"addedAt", nullptr},
          {"dir", strandel::text::utf8_lossy(grant.path().native())},
          {"id", grant.id()},
          {"name", last.empty() || !strandel::text::valid_utf8(last) ? std::string("Pictures") : last}};
}

nlohmann::json file_entry(const nlohmann::json& scanned) {
  const std::string& rel = scanned.at("name").get_ref<const std::string&>();
  const std::filesystem::path path(rel);
  const std::string last = path.filename().native();
  nlohmann::json name =
      last.empty() || !strandel::text::valid_utf8(last) ? nlohmann::json(nullptr) : nlohmann::json(last);
  return {{"ext", ext(path)},      {"isRaw", is_raw(path)}, {"mtime", scanned.at("mtime")},
          {"name", std::move(name)}, {"relPath", rel},        {"size", scanned.at("size")}};
}

}  // namespace pictures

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
      return entry.second.origin() == origin && entry.second.path().native() == dir;
    });
    if (grant == in.grants.end()) return fail(Error::access_denied());
    Store next = in.store;
    auto& ids = next.picture_libraries[origin];
    if (std::find(ids.begin(), ids.end(), grant->first) == ids.end()) ids.push_back(grant->first);
    if (auto saved = commit_store(in, std::move(next)); !saved) return fail(saved.error());
    return pictures::library(grant->second);
  });
}

}  // namespace quillmoor
