// The parts of picked-file access that the core itself reads; the file-pick
// service replaces this file with its own.

#include "quillmoor/core.h"
#include "quillmoor/core_state.h"

namespace quillmoor {

// Pairs the name of each pick of one origin with its grant. An unknown origin gives an empty list,
// and a pick whose id has no entry in file_grants is left out.
std::vector<std::pair<std::string, FileGrant>> Core::pick_grants(std::string_view origin) const {
  return with_state([&](Inner& in) {
    std::vector<std::pair<std::string, FileGrant>> out;
    auto client = in.store.clients.find(std::string(origin));
    if (client == in.store.clients.end()) return out;
    for (const auto& [name, id] : client->second.picks)
      if (auto grant = in.file_grants.find(id); grant != in.file_grants.end()) out.emplace_back(name, grant->second);
    return out;
  });
}

nlohmann::json Core::file_snapshot() const {
  return with_state([&](Inner& in) {
    const MonoTime now = clock().now();
    // Expired requests are erased before the listing, so this const call changes the state; one
    // that expires exactly now is already gone.
    std::erase_if(in.pick_requests, [&](const auto& entry) { return entry.second.expires <= now; });
    nlohmann::json grants = nlohmann::json::array();
    // Files in the store are listed even without a grant, with available false.
    for (const auto& r : in.store.files)
      grants.push_back({{"id", r.id},
                        {"origin", r.origin},
                        {"path", r.path.string()},
                        {"writable", false},
                        {"kind", "file"},
                        {"available", in.file_grants.contains(r.id)}});
    // Requests that already have an outcome stay in the map but are not listed.
    nlohmann::json requests = nlohmann::json::array();
    for (const auto& [id, request] : in.pick_requests)
      if (!request.outcome) requests.push_back({{"id", id}, {"origin", request.origin}});
    return nlohmann::json{{"grants", std::move(grants)}, {"requests", std::move(requests)}};
  });
}

}  // namespace quillmoor
