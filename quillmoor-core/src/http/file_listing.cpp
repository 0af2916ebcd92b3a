#include "http/file_listing.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "http/route_support.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/media_sources.h"
#include "quillmoor/media/proxy.h"
#include "quillmoor/media/tools.h"

namespace quillmoor::http::file_listing {
namespace {

using Json = nlohmann::json;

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

// What a probe said of an entry: its summary merged, or why it has none. A
// busy moment says nothing of the file, so the entry stays pending.
void describe(Json& entry, const Result<Json>& outcome) {
  if (outcome) {
    for (const auto& [key, value] : outcome->items()) entry[key] = value;
    return;
  }
  if (outcome.error() == Error::busy()) return;
  entry["metadataPending"] = false;
  entry["metadataError"] = true;
  entry["metadataMessage"] = std::string(outcome.error().message);
}

// Fills in the entries at `which` that the probe cache knows; gives those it
// does not. Blocking.
std::vector<std::size_t> from_cache(const Core& core, const std::string& origin, std::vector<Json>& entries,
                                    const std::vector<std::size_t>& which) {
  std::vector<std::size_t> unknown;
  for (std::size_t i : which) {
    if (auto cached = core.media_tools().cached_probe(core, origin, name_of(entries[i])))
      describe(entries[i], *cached);
    else
      unknown.push_back(i);
  }
  return unknown;
}

struct Scanned {
  std::vector<Json> entries;
  std::vector<std::size_t> unprobed;  // indexes of entries the probe cache does not know yet
};

// The origin's proxy jobs by media name. The cache's table lock may be held
// across a file write, so the look runs on the blocking pool.
asio::awaitable<Result<Json>> proxy_jobs(const Router& router, const Request& request, const Core& core,
                                         const std::string& origin) {
  auto looking = run_blocking(router, request, [core, origin]() -> Result<Json> {
    Json files = core.proxies().status(core, origin)["files"];
    return files.is_object() ? files : Json::object();
  });
  co_return co_await std::move(looking);
}

}  // namespace

asio::awaitable<Response> files(const Router& router, Request& request, const Identity& identity,
                                std::string_view) {
  const auto began = std::chrono::steady_clock::now();
  const Core& core = router.core;
  const std::string& origin = identity.origin;
  const std::string hash = identity.token_hash.value_or("");
  auto permit = try_permit(core.heavy_permits());
  if (!permit) co_return Response::error(permit.error());
  // One look, so that the grant, the selection and the picks agree.
  const MediaSources sources = core.media_sources(origin);
  const bool probing = core.media_tools().available();

  // The permit goes with the scan and is released when it ends.
  auto held = std::make_shared<runtime::Permit>(std::move(*permit));
  auto scanning = run_blocking(router, request, [core, origin, probing, grant = sources.grant, picks = sources.picks,
                                                 held]() mutable -> Result<Scanned> {
    auto permit_of_scan = std::move(held);
    // A folder removed and made again is reopened under the same id, so the
    // selection read with it still agrees.
    if (grant) grant = core.renewed(*grant);
    auto found = scan(grant, picks);
    if (!found) return fail(found.error());
    permit_of_scan.reset();
    Scanned s{std::move(*found), {}};
    if (!probing) return s;
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < s.entries.size(); ++i)
      // An entry the scan already marked cannot be probed.
      if (!s.entries[i].contains("metadataError")) all.push_back(i);
    s.unprobed = from_cache(core, origin, s.entries, all);
    return s;
  });
  auto scanned = co_await std::move(scanning);
  if (!scanned) co_return Response::error(scanned.error());
  std::vector<Json>& entries = scanned->entries;

  // What the cache does not know is probed in the background, in entry
  // order; the answer waits for it only a short while, so that a folder of
  // any size is listed at once and the page's next listing finds the rest.
  if (!scanned->unprobed.empty()) {
    std::vector<std::string> names;
    names.reserve(scanned->unprobed.size());
    for (std::size_t i : scanned->unprobed) names.push_back(name_of(entries[i]));
    auto queue = core.media_tools().probe_in_background(core, origin, hash, std::move(names),
                                                        co_await asio::this_coro::executor);
    auto waiting = queue->wait_idle(began + router.seams.listing_wait);
    co_await std::move(waiting);
    auto looking = run_blocking(router, request, [core, origin, entries = std::move(entries),
                                                  unprobed = scanned->unprobed]() mutable -> Result<Scanned> {
      auto unknown = from_cache(core, origin, entries, unprobed);
      return Scanned{std::move(entries), std::move(unknown)};
    });
    auto looked = co_await std::move(looking);
    if (!looked) co_return Response::error(looked.error());
    *scanned = std::move(*looked);
    for (std::size_t i : scanned->unprobed) {
      auto failed = queue->failure(name_of(entries[i]));
      if (!failed) continue;  // still to probe
      if (failed->status == 403) co_return Response::error(*failed);
      describe(entries[i], fail(*failed));
    }
  }

  auto looking = proxy_jobs(router, request, core, origin);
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
