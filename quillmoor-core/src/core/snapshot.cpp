/*
 * Builds one JSON view of the core: open pairings and requests, clients, grants, and the status of
 * the audio service, player and tools. The file part comes from file_snapshot; the rest is
 * gathered in a single state section, so those lists agree with each other. Taking a snapshot also
 * removes expired pairings and requests.
 */
#include <nlohmann/json.hpp>

#include "quillmoor/audio_service/service.h"
#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "quillmoor/media/tools.h"
#include "quillmoor/player/state.h"
#include "core/state.h"

namespace quillmoor {

nlohmann::json Core::snapshot() const {
  // file_snapshot enters with_state itself, so it is called before the section below and not
  // inside it. The file part can therefore be slightly older than the rest.
  nlohmann::json files = file_snapshot();
  return with_state([&](Inner& in) {
    const MonoTime now = clock().now();
    // Swept before the lists are built, so they show no entry that has already expired.
    std::erase_if(in.pairings, [&](const auto& entry) { return entry.second.expires <= now; });
    std::erase_if(in.folder_requests, [&](const auto& entry) { return entry.second.expires <= now; });

    nlohmann::json pairings = nlohmann::json::array();
    for (const auto& [id, p] : in.pairings)
      if (p.state == Pairing::State::pending)
        pairings.push_back({{"id", id}, {"origin", p.origin}, {"code", p.code}, {"expiresAt", p.expires_at}});
    nlohmann::json clients = nlohmann::json::array();
    // Only the origin leaves the store here; the client's token hash is not included.
    for (const auto& [origin, client] : in.store.clients) clients.push_back(origin);
    nlohmann::json grants = grants::snapshot(in.store.grants, in.grants);
    nlohmann::json folder_requests = nlohmann::json::array();
    for (const auto& [id, r] : in.folder_requests)
      if (r.outcome == FolderRequest::Outcome::pending)
        folder_requests.push_back({{"id", id},
                                   {"origin", r.origin},
                                   {"drum", r.drum},
                                   {"picture", r.picture},
                                   {"export", r.export_destination}});
    // Gives null for a missing key, where the non-const operator[] would insert it.
    auto member = [&](const char* name) { return files.contains(name) ? files[name] : nlohmann::json(nullptr); };
    // The audio service's locks are taken while the state mutex is held: the
    // state mutex always comes first.
    return nlohmann::json{
        {"version", kVersion},
        {"apiPort", kApiPort},
        {"playerPort", kPlayerPort},
        {"dev", config().dev},
        {"pairings", std::move(pairings)},
        {"clients", std::move(clients)},
        {"grants", std::move(grants)},
        {"fileGrants", member("grants")},
        {"fileRequests", member("requests")},
        {"folderRequests", std::move(folder_requests)},
        {"audio", audio().snapshot()},
        {"player", player().status()},
        {"updater", false},
        {"ffmpeg", media_tools().executable("ffmpeg") && media_tools().executable("ffprobe")},
    };
  });
}

}  // namespace quillmoor
