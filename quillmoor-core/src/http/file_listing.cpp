#include "http/file_listing.h"

#include <sys/stat.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "core/state.h"
#include "http/route_support.h"
#include "quillmoor/core/core.h"
#include "quillmoor/media/proxy.h"
#include "quillmoor/media/tools.h"

namespace quillmoor::http::file_listing {
namespace {

using Json = nlohmann::json;

// What the listing reads of the caller's sources, taken in one look so that
// the grant, the selection and the picks agree with each other.
struct Sources {
  std::optional<Grant> grant;
  SourceSelection selection;
  std::vector<std::pair<std::string, FileGrant>> picks;
};

Sources sources_of(const Core& core, const std::string& origin) {
  return core.with_state([&](Inner& in) {
    Sources s;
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

bool same(const SourceSelection& a, const SourceSelection& b) {
  return a.active_grant == b.active_grant && a.picks == b.picks;
}

Json picked_entry(const std::string& name, std::uint64_t size) {
  return Json{{"audioCodec", nullptr},   {"browserCompatible", false}, {"codec", "unknown"},
              {"duration", 0},           {"height", 0},                {"metadataPending", true},
              {"name", name},            {"proxy", nullptr},           {"sidecar", nullptr},
              {"size", size},            {"videoCodec", "unknown"},    {"width", 0}};
}

// The folder's files, then the picked ones. Blocking.
Result<std::vector<Json>> scan(const std::optional<Grant>& grant,
                               const std::vector<std::pair<std::string, FileGrant>>& picks) {
  std::vector<Json> entries;
  if (grant) {
    auto scanned = grant->scan();
    if (!scanned) return fail(scanned.error());
    entries = std::move(*scanned);
  }
  for (const auto& [name, pick] : picks) {
    auto file = pick.read();
    if (!file) return fail(file.error());
    struct stat st{};
    if (::fstat(file->fd(), &st) != 0) return fail(Error::access_denied());
    entries.push_back(picked_entry(name, static_cast<std::uint64_t>(st.st_size)));
  }
  return entries;
}

std::string name_of(const Json& entry) {
  auto name = entry.find("name");
  return name != entry.end() && name->is_string() ? name->get<std::string>() : std::string();
}

// Adds each entry's probe summary; a refused probe ends the listing. Busy
// tools say nothing of the file: its entry stays pending, and the page asks
// again.
asio::awaitable<Status> describe(const Core& core, const std::string& origin, const std::string& hash,
                                 std::vector<Json>& entries) {
  const MediaTools& tools = core.media_tools();
  if (!tools.available()) co_return Status{};
  for (Json& entry : entries) {
    if (entry.contains("metadataError")) continue;  // the scan already said why it cannot be used
    auto probing = tools.probe(core, origin, hash, name_of(entry));
    auto summary = co_await std::move(probing);
    if (!summary) {
      if (summary.error().status == 403) co_return fail(summary.error());
      if (summary.error() == Error::busy()) continue;
      entry["metadataPending"] = false;
      entry["metadataError"] = true;
      entry["metadataMessage"] = std::string(summary.error().message);
      continue;
    }
    for (const auto& [key, value] : summary->items()) entry[key] = value;
  }
  co_return Status{};
}

// The origin's proxy jobs by media name. The cache's table lock may be held
// across a file write, so the look runs on the blocking pool.
asio::awaitable<Result<Json>> proxy_jobs(const Server& server, const Request& request, const Core& core,
                                         const std::string& origin) {
  auto looking = run_blocking(server, request, [core, origin]() -> Result<Json> {
    Json files = core.proxies().status(core, origin)["files"];
    return files.is_object() ? files : Json::object();
  });
  co_return co_await std::move(looking);
}

}  // namespace

asio::awaitable<Response> files(const Server& server, Request& request, const Identity& identity,
                                std::string_view) {
  const Core& core = server.core;
  const std::string& origin = identity.origin;
  const std::string hash = identity.token_hash.value_or("");
  auto permit = try_permit(core.heavy_permits());
  if (!permit) co_return Response::error(permit.error());
  const Sources sources = sources_of(core, origin);

  // The permit goes with the scan and is released when it ends.
  auto held = std::make_shared<runtime::Permit>(std::move(*permit));
  auto scanning = run_blocking(server, request, [core, grant = sources.grant, picks = sources.picks, held]() mutable {
    auto permit_of_scan = std::move(held);
    // A folder removed and made again is reopened under the same id, so the
    // selection read with it still agrees.
    if (grant) grant = core.renewed(*grant);
    return scan(grant, picks);
  });
  auto scanned = co_await std::move(scanning);
  if (!scanned) co_return Response::error(scanned.error());
  std::vector<Json>& entries = *scanned;

  auto describing = describe(core, origin, hash, entries);
  if (auto described = co_await std::move(describing); !described) co_return Response::error(described.error());
  auto looking = proxy_jobs(server, request, core, origin);
  auto looked = co_await std::move(looking);
  if (!looked) co_return Response::error(looked.error());
  const Json& jobs = *looked;
  if (!core.authorized_hash(origin, hash) || !same(core.source_selection(origin), sources.selection))
    co_return Response::error(Error::access_denied());
  for (Json& entry : entries) {
    const std::string name = name_of(entry);
    if (entry.contains("metadataError") && !grants::validate_relative(name)) {
      // Listed only to say that its name cannot be used: it has no tags.
      entry["sidecar"] = nullptr;
      entry["sidecarRevision"] = 0;
      continue;
    }
    auto tags = core.tags(origin, hash, name);
    if (!tags) co_return Response::error(tags.error());
    entry["sidecar"] = tags->value("data", Json());
    entry["sidecarRevision"] = tags->value("revision", Json());
    if (auto job = jobs.find(name); job != jobs.end()) entry["proxy"] = *job;
  }
  co_return answer(Result<Json>(Json(std::move(entries))));
}

}  // namespace quillmoor::http::file_listing
